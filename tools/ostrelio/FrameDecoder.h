#pragma once

// Decodes a captured channel byte stream: messages of an 8-byte little-endian
// length and that many payload bytes; length 0 is the end marker. Bytes come
// in pieces of any size; an announced length is never allocated.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <Ostrel/MessageFraming.h>

namespace ostrelio {

struct Frame {
  std::uint64_t offset = 0;        // of the length field in the stream
  std::uint64_t length = 0;        // 0: the end marker
  std::vector<std::uint8_t> head;  // the first payload bytes, up to the decoder's limit
};

struct DecodeSummary {
  enum class Truncation { kNone, kHeader, kPayload };

  std::uint64_t messages = 0;
  std::uint64_t payloadBytes = 0;
  bool endMarker = false;
  std::uint64_t trailingBytes = 0;  // after the end marker: a peer never reads them
  Truncation truncation = Truncation::kNone;
  std::uint64_t truncatedOffset = 0;  // of the length field of the cut message
  std::uint64_t present = 0;          // bytes of the cut header or payload present
  std::uint64_t wanted = 0;           // 8, or the announced length
};

class FrameDecoder {
 public:
  typedef std::function<void(const Frame&)> Sink;

  // `sink` is called once per message and once for the end marker, as soon as
  // the frame is complete (the header alone for the end marker).
  explicit FrameDecoder(Sink sink, std::size_t headLimit = 16);

  void Feed(const std::uint8_t* data, std::size_t size);
  // Call at the end of the input.
  DecodeSummary Finish() const;

 private:
  enum class State { kHeader, kPayload, kEnded };

  Sink sink_;
  std::size_t headLimit_;
  State state_ = State::kHeader;
  std::uint64_t offset_ = 0;  // bytes consumed so far
  std::uint8_t header_[Ostrel::Core::kMessageLengthSize] = {};
  std::size_t headerHave_ = 0;
  Frame current_;
  std::uint64_t payloadHave_ = 0;
  DecodeSummary summary_;
};

}  // namespace ostrelio
