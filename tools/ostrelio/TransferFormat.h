#pragma once

// The stream that send writes and recv reads: channel messages (the library's
// framing: an 8-byte little-endian length, then the payload), each payload
// starting with one kind byte. Integers are little-endian.
//
//   begin  'B' "ostrxfer" version(1) flags(1) size(8) id(16)        35 bytes
//          flags bit 0: size is the sender's size; without it the size
//          was unknown when the transfer began and size is 0
//   data   'D' bytes...                                             any count
//   end    'E' size(8) digest(16) id(16)                            41 bytes
//          size: the data bytes sent; digest: XXH3-128 of them,
//          canonical (big-endian) form
//   the channel's end marker (length 0)
//
// The reply, from recv back to send on the reply path, then the end marker:
//   reply  'R' status(1) id(16) text...
//          status 0: the file is written and synced; 1: recv failed, and
//          the text says why
//
// The id, random per transfer, ties the end message and the reply to the
// begin message, so that two senders sharing a FIFO are not taken for one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrelio {

enum class TransferKind : std::uint8_t { kBegin = 'B', kData = 'D', kEnd = 'E', kReply = 'R' };

typedef std::array<std::uint8_t, 16> TransferId;
typedef std::array<std::uint8_t, 16> TransferDigest;

constexpr std::size_t kBeginLength = 35;
constexpr std::size_t kEndLength = 41;
constexpr std::size_t kReplyHeadLength = 18;
// The longest reply text recv sends and send accepts.
constexpr std::size_t kReplyTextLimit = 4096;

struct TransferBegin {
  bool sizeKnown = false;
  std::uint64_t size = 0;
  TransferId id{};
};

struct TransferEnd {
  std::uint64_t size = 0;
  TransferDigest digest{};
  TransferId id{};
};

struct TransferReply {
  bool written = false;
  TransferId id{};
  std::string text;
};

std::vector<std::uint8_t> EncodeBegin(const TransferBegin& begin);
std::vector<std::uint8_t> EncodeEnd(const TransferEnd& end);
std::vector<std::uint8_t> EncodeReply(const TransferReply& reply);

// Each decodes a whole payload, kind byte included, and returns an empty
// string, or the reason it is not such a message and leaves the struct as it
// was. Any bytes may come: a peer, unauthenticated over TCP, chose them.
// DecodeBegin ignores the flag bits it does not know, and passes the size
// field on even when bit 0 is clear. DecodeReply refuses a text past
// kReplyTextLimit (EncodeReply would cut it) and takes the text as bytes,
// UTF-8 or not: the caller escapes it before printing.
std::string DecodeBegin(const std::uint8_t* payload, std::size_t length, TransferBegin* begin);
std::string DecodeEnd(const std::uint8_t* payload, std::size_t length, TransferEnd* end);
std::string DecodeReply(const std::uint8_t* payload, std::size_t length, TransferReply* reply);

// The kind's name for a message whose payload starts with `head`, or null for
// none of the kinds. `first` tells the first message of a capture: only a
// begin or a reply with their full lead-in is taken for one there.
const char* TransferKindName(const std::vector<std::uint8_t>& head, std::uint64_t length, bool first);

TransferId NewTransferId();

// XXH3-128 over the data bytes, fed in pieces.
class TransferHash {
 public:
  TransferHash();
  ~TransferHash();
  TransferHash(const TransferHash&) = delete;
  TransferHash& operator=(const TransferHash&) = delete;

  void Update(const std::uint8_t* data, std::size_t size);
  TransferDigest Digest() const;

 private:
  void* state_;
};

}  // namespace ostrelio
