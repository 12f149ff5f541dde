/*
 * Builds and parses the fixed-layout messages that frame a transfer: a begin, an end, and a reply
 * that carries a status and a short text. Encoders and decoders share one set of byte offsets,
 * with the kind in byte 0, so a layout change made there reaches both sides. A decoder returns an
 * empty string on success and otherwise the reason for refusing, and it fills its output only
 * after its checks have passed. TransferKindName classifies a message from its leading bytes,
 * while TransferHash computes an XXH3 128-bit digest over data fed in pieces.
 */
#include "TransferFormat.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include <Ostrel/MessageFraming.h>

namespace ostrelio {
namespace {

using Ostrel::Core::kMessageLengthSize;

// Eight characters with no terminating null, so sizeof gives exactly the bytes that are copied and
// compared.
constexpr char kMagic[8] = {'o', 's', 't', 'r', 'x', 'f', 'e', 'r'};
constexpr std::uint8_t kVersion = 1;
// A bit mask within the flags byte, not a value for the whole byte.
constexpr std::uint8_t kSizeKnown = 1;

// Where each field sits, for the encoder and the decoder alike.
constexpr std::size_t kKindAt = 0;
// The magic fills bytes 1 to 8, which puts the version at 9, the flags at 10 and the size at 11.
// The id follows the size.
constexpr std::size_t kBeginMagicAt = 1;
constexpr std::size_t kBeginVersionAt = kBeginMagicAt + sizeof kMagic;
constexpr std::size_t kBeginFlagsAt = kBeginVersionAt + 1;
constexpr std::size_t kBeginSizeAt = kBeginFlagsAt + 1;
constexpr std::size_t kBeginIdAt = kBeginSizeAt + kMessageLengthSize;
static_assert(kBeginIdAt + sizeof(TransferId) == kBeginLength, "the begin's fields fill it");

constexpr std::size_t kEndSizeAt = 1;
constexpr std::size_t kEndDigestAt = kEndSizeAt + kMessageLengthSize;
constexpr std::size_t kEndIdAt = kEndDigestAt + sizeof(TransferDigest);
static_assert(kEndIdAt + sizeof(TransferId) == kEndLength, "the end's fields fill it");

constexpr std::size_t kReplyStatusAt = 1;
constexpr std::size_t kReplyIdAt = kReplyStatusAt + 1;
static_assert(kReplyIdAt + sizeof(TransferId) == kReplyHeadLength, "the reply's text follows its id");

// The stream's sizes are 8-byte little-endian, laid out as the channel's own
// message length: one codec for both.
void PutSize(std::uint8_t* out, std::uint64_t size) { Ostrel::Core::EncodeMessageLength(size, out); }
std::uint64_t GetSize(const std::uint8_t* in) { return Ostrel::Core::DecodeMessageLength(in); }

// N comes from the array type, so the caller must have N bytes of room at `out`.
template <std::size_t N>
void PutBytes(std::uint8_t* out, const std::array<std::uint8_t, N>& bytes) {
  std::copy(bytes.begin(), bytes.end(), out);
}

template <std::size_t N>
void GetBytes(const std::uint8_t* in, std::array<std::uint8_t, N>* bytes) {
  std::copy(in, in + N, bytes->begin());
}

// A zeroed message of `length` bytes with its kind byte set.
std::vector<std::uint8_t> Start(TransferKind kind, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  out[kKindAt] = static_cast<std::uint8_t>(kind);
  return out;
}

std::string WrongLength(const char* what, std::size_t length, std::size_t wanted) {
  return std::string("a ") + what + " message of " + std::to_string(length) + " bytes (" + std::to_string(wanted) +
         " expected)";
}

std::string KindText(std::uint8_t kind) {
  // Room for "0x", two hex digits and the terminating null: kind 7 gives "0x07".
  char text[5];
  std::snprintf(text, sizeof text, "0x%02x", kind);
  return text;
}

}  // namespace

std::vector<std::uint8_t> EncodeBegin(const TransferBegin& begin) {
  std::vector<std::uint8_t> out = Start(TransferKind::kBegin, kBeginLength);
  std::copy(kMagic, kMagic + sizeof kMagic, out.begin() + kBeginMagicAt);
  out[kBeginVersionAt] = kVersion;
  out[kBeginFlagsAt] = begin.sizeKnown ? kSizeKnown : 0;
  // An unknown size goes out as 0, whatever begin.size holds.
  PutSize(&out[kBeginSizeAt], begin.sizeKnown ? begin.size : 0);
  PutBytes(&out[kBeginIdAt], begin.id);
  return out;
}

std::vector<std::uint8_t> EncodeEnd(const TransferEnd& end) {
  std::vector<std::uint8_t> out = Start(TransferKind::kEnd, kEndLength);
  PutSize(&out[kEndSizeAt], end.size);
  PutBytes(&out[kEndDigestAt], end.digest);
  PutBytes(&out[kEndIdAt], end.id);
  return out;
}

std::vector<std::uint8_t> EncodeReply(const TransferReply& reply) {
  // The limit counts bytes, not characters. A longer text is cut without an error.
  const std::size_t text = std::min(reply.text.size(), kReplyTextLimit);
  std::vector<std::uint8_t> out = Start(TransferKind::kReply, kReplyHeadLength + text);
  out[kReplyStatusAt] = reply.written ? 0 : 1;
  PutBytes(&out[kReplyIdAt], reply.id);
  std::copy(reply.text.begin(), reply.text.begin() + static_cast<std::ptrdiff_t>(text), out.begin() + kReplyHeadLength);
  return out;
}

std::string DecodeBegin(const std::uint8_t* payload, std::size_t length, TransferBegin* begin) {
  // Below 9 bytes the magic is incomplete; testing the length first keeps the later reads within
  // the payload.
  if (length < kBeginVersionAt || payload[kKindAt] != static_cast<std::uint8_t>(TransferKind::kBegin) ||
      std::memcmp(payload + kBeginMagicAt, kMagic, sizeof kMagic) != 0) {
    return "its first message is no begin message";
  }
  // The version is judged before the full length, so a message of another version is reported as
  // such even when its length differs too. A message of exactly 9 bytes ends after the magic and
  // shows "?" as its version.
  if (length <= kBeginVersionAt || payload[kBeginVersionAt] != kVersion) {
    return "it carries a transfer of format version " +
           (length <= kBeginVersionAt ? std::string("?") : std::to_string(payload[kBeginVersionAt])) +
           ", this ostrelio reads version " + std::to_string(kVersion);
  }
  // From here the length is exact, so the fixed offsets below stay within the payload.
  if (length != kBeginLength) return WrongLength("begin", length, kBeginLength);
  // The other flag bits are a later version's: this one ignores them.
  begin->sizeKnown = (payload[kBeginFlagsAt] & kSizeKnown) != 0;
  // Copied even when the flag is clear, so callers must look at sizeKnown before using size.
  begin->size = GetSize(payload + kBeginSizeAt);
  GetBytes(payload + kBeginIdAt, &begin->id);
  return "";
}

std::string DecodeEnd(const std::uint8_t* payload, std::size_t length, TransferEnd* end) {
  // Checked before the kind byte is read, which also covers an empty payload.
  if (length != kEndLength) return WrongLength("final", length, kEndLength);
  // recv dispatches on the kind first; a caller that does not still gets no
  // other message taken for an end.
  if (payload[kKindAt] != static_cast<std::uint8_t>(TransferKind::kEnd)) {
    return "a final message of kind " + KindText(payload[kKindAt]) + " (" +
           KindText(static_cast<std::uint8_t>(TransferKind::kEnd)) + " expected)";
  }
  end->size = GetSize(payload + kEndSizeAt);
  GetBytes(payload + kEndDigestAt, &end->digest);
  GetBytes(payload + kEndIdAt, &end->id);
  return "";
}

std::string DecodeReply(const std::uint8_t* payload, std::size_t length, TransferReply* reply) {
  // send refuses such a length before it reads the reply; the same words here
  // keep a longer text from decoding into one EncodeReply would cut.
  if (length > kReplyHeadLength + kReplyTextLimit) {
    return "a reply of " + std::to_string(length) + " bytes, more than a reply can be";
  }
  // Exactly kReplyHeadLength bytes is a valid reply with an empty text. Status is 0 for written
  // and 1 for not written; higher values are refused.
  if (length < kReplyHeadLength || payload[kKindAt] != static_cast<std::uint8_t>(TransferKind::kReply) ||
      payload[kReplyStatusAt] > 1) {
    return "the reply is not one that ostrelio recv sends";
  }
  reply->written = payload[kReplyStatusAt] == 0;
  GetBytes(payload + kReplyIdAt, &reply->id);
  // The text is bytes, not checked as UTF-8: a path's last component may be
  // any bytes. Whoever prints it escapes it.
  reply->text.assign(reinterpret_cast<const char*>(payload) + kReplyHeadLength, length - kReplyHeadLength);
  return "";
}

// `head` holds the message's leading bytes and `length` is its full length, so the two are tested
// separately. Returns null when the message cannot be one of the known kinds at this position.
const char* TransferKindName(const std::vector<std::uint8_t>& head, std::uint64_t length, bool first) {
  if (head.empty()) return nullptr;
  switch (static_cast<TransferKind>(head[kKindAt])) {
    case TransferKind::kBegin:
      // The version is not looked at, so a begin of another version is still named "begin" and
      // DecodeBegin can report the mismatch.
      if (head.size() < kBeginVersionAt || std::memcmp(&head[kBeginMagicAt], kMagic, sizeof kMagic) != 0) {
        return nullptr;
      }
      return "begin";
    case TransferKind::kReply:
      if (length < kReplyHeadLength || head.size() <= kReplyStatusAt || head[kReplyStatusAt] > 1) return nullptr;
      return "reply";
    case TransferKind::kData:
      // Data has no further marks to check; it is only ruled out as the first message.
      return first ? nullptr : "data";
    case TransferKind::kEnd:
      return first || length != kEndLength ? nullptr : "end";
  }
  return nullptr;
}

TransferId NewTransferId() {
  std::random_device device;
  TransferId id;
  // One draw from the device per byte, keeping its low 8 bits.
  for (std::uint8_t& b : id) b = static_cast<std::uint8_t>(device());
  return id;
}

// The state must be reset before the first Update. If allocation fails, the constructor throws and
// the destructor does not run.
TransferHash::TransferHash() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

TransferHash::~TransferHash() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

// How the data is split between calls does not affect the digest, only the order of the bytes
// does.
void TransferHash::Update(const std::uint8_t* data, std::size_t size) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

// Leaves the state unchanged, so Update may continue afterwards.
TransferDigest TransferHash::Digest() const {
  XXH128_canonical_t canonical;
  // The canonical form has a fixed byte order, so hosts of different endianness produce the same
  // digest bytes.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_)));
  TransferDigest digest;
  std::memcpy(digest.data(), canonical.digest, digest.size());
  return digest;
}

}  // namespace ostrelio
