// Arbitrary bytes through the tool's frame decoder, fed in pieces whose sizes
// the input itself chooses. What it reports must match a plain parse of the
// whole buffer: the same frames, the same summary, and no announced length
// ever allocated.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FrameDecoder.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "FramesFuzz: %s\n", what);
    std::abort();
  }
}

std::string Describe(const ostrelio::Frame& f) {
  return std::to_string(f.offset) + ":" + std::to_string(f.length) + ":" +
         std::string(f.head.begin(), f.head.end()) + ";";
}

// The reference: one pass over the whole buffer.
std::string Parse(const std::uint8_t* data, std::size_t size, ostrelio::DecodeSummary* summary) {
  std::string frames;
  std::size_t at = 0;
  while (at < size) {
    if (size - at < 8) {
      summary->truncation = ostrelio::DecodeSummary::Truncation::kHeader;
      summary->truncatedOffset = at;
      summary->present = size - at;
      return frames;
    }
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | data[at + i];
    ostrelio::Frame f;
    f.offset = at;
    f.length = length;
    at += 8;
    if (length == 0) {
      summary->endMarker = true;
      summary->trailingBytes = size - at;
      return frames + Describe(f);
    }
    if (length > size - at) {
      summary->truncation = ostrelio::DecodeSummary::Truncation::kPayload;
      summary->truncatedOffset = f.offset;
      summary->present = size - at;
      return frames;
    }
    f.head.assign(data + at, data + at + std::min<std::uint64_t>(length, 16));
    frames += Describe(f);
    ++summary->messages;
    summary->payloadBytes += length;
    at += length;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes; the rest is the stream.
  const unsigned pieceSeed = data[0];
  ++data;
  --size;

  std::string frames;
  ostrelio::FrameDecoder decoder([&](const ostrelio::Frame& f) { frames += Describe(f); });
  std::size_t at = 0;
  unsigned piece = pieceSeed;
  while (at < size) {
    const std::size_t take = std::min<std::size_t>(size - at, 1 + piece % 29);
    decoder.Feed(data + at, take);
    at += take;
    piece = piece * 37 + 11;
  }
  const ostrelio::DecodeSummary got = decoder.Finish();

  ostrelio::DecodeSummary want;
  const std::string expected = Parse(data, size, &want);
  Require(frames == expected, "frames differ from a plain parse");
  Require(got.messages == want.messages && got.payloadBytes == want.payloadBytes, "counts differ");
  Require(got.endMarker == want.endMarker && got.trailingBytes == want.trailingBytes, "end marker differs");
  Require(got.truncation == want.truncation, "truncation differs");
  if (got.truncation != ostrelio::DecodeSummary::Truncation::kNone) {
    Require(got.truncatedOffset == want.truncatedOffset && got.present == want.present, "truncation place differs");
  }
  return 0;
}
