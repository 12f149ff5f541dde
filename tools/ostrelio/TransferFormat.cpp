#include "TransferFormat.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

namespace ostrelio {
namespace {

constexpr char kMagic[8] = {'o', 's', 't', 'r', 'x', 'f', 'e', 'r'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kSizeKnown = 1;

std::vector<std::uint8_t> Start(TransferKind kind, std::size_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(length);
  out.push_back(static_cast<std::uint8_t>(kind));
  return out;
}

void PutU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t GetU64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

template <std::size_t N>
void Put(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
void Get(const std::uint8_t* in, std::array<std::uint8_t, N>* bytes) {
  std::copy(in, in + N, bytes->begin());
}

std::string WrongLength(const char* what, std::size_t length, std::size_t wanted) {
  return std::string("a ") + what + " message of " + std::to_string(length) + " bytes (" + std::to_string(wanted) +
         " expected)";
}

}  // namespace

std::vector<std::uint8_t> EncodeBegin(const TransferBegin& begin) {
  std::vector<std::uint8_t> out = Start(TransferKind::kBegin, kBeginLength);
  out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
  out.push_back(kVersion);
  out.push_back(begin.sizeKnown ? kSizeKnown : 0);
  PutU64(out, begin.sizeKnown ? begin.size : 0);
  Put(out, begin.id);
  return out;
}

std::vector<std::uint8_t> EncodeEnd(const TransferEnd& end) {
  std::vector<std::uint8_t> out = Start(TransferKind::kEnd, kEndLength);
  PutU64(out, end.size);
  Put(out, end.digest);
  Put(out, end.id);
  return out;
}

std::vector<std::uint8_t> EncodeReply(const TransferReply& reply) {
  std::vector<std::uint8_t> out = Start(TransferKind::kReply, kReplyHeadLength + reply.text.size());
  out.push_back(reply.written ? 0 : 1);
  Put(out, reply.id);
  const std::size_t text = std::min(reply.text.size(), kReplyTextLimit);
  out.insert(out.end(), reply.text.begin(), reply.text.begin() + static_cast<std::ptrdiff_t>(text));
  return out;
}

std::string DecodeBegin(const std::uint8_t* payload, std::size_t length, TransferBegin* begin) {
  if (length < 1 + sizeof kMagic || payload[0] != static_cast<std::uint8_t>(TransferKind::kBegin) ||
      std::memcmp(payload + 1, kMagic, sizeof kMagic) != 0) {
    return "its first message is no begin message";
  }
  if (length < 10 || payload[9] != kVersion) {
    return "it carries a transfer of format version " + (length < 10 ? std::string("?") : std::to_string(payload[9])) +
           ", this ostrelio reads version " + std::to_string(kVersion);
  }
  if (length != kBeginLength) return WrongLength("begin", length, kBeginLength);
  begin->sizeKnown = (payload[10] & kSizeKnown) != 0;
  begin->size = GetU64(payload + 11);
  Get(payload + 19, &begin->id);
  return "";
}

std::string DecodeEnd(const std::uint8_t* payload, std::size_t length, TransferEnd* end) {
  if (length != kEndLength) return WrongLength("final", length, kEndLength);
  end->size = GetU64(payload + 1);
  Get(payload + 9, &end->digest);
  Get(payload + 25, &end->id);
  return "";
}

std::string DecodeReply(const std::uint8_t* payload, std::size_t length, TransferReply* reply) {
  if (length < kReplyHeadLength || payload[0] != static_cast<std::uint8_t>(TransferKind::kReply) || payload[1] > 1) {
    return "the reply is not one that ostrelio recv sends";
  }
  reply->written = payload[1] == 0;
  Get(payload + 2, &reply->id);
  reply->text.assign(reinterpret_cast<const char*>(payload) + kReplyHeadLength, length - kReplyHeadLength);
  return "";
}

const char* TransferKindName(const std::vector<std::uint8_t>& head, std::uint64_t length, bool first) {
  if (head.empty()) return nullptr;
  switch (static_cast<TransferKind>(head[0])) {
    case TransferKind::kBegin:
      if (head.size() < 1 + sizeof kMagic || std::memcmp(head.data() + 1, kMagic, sizeof kMagic) != 0) return nullptr;
      return "begin";
    case TransferKind::kReply:
      if (length < kReplyHeadLength || head.size() < 2 || head[1] > 1) return nullptr;
      return "reply";
    case TransferKind::kData:
      return first ? nullptr : "data";
    case TransferKind::kEnd:
      return first || length != kEndLength ? nullptr : "end";
  }
  return nullptr;
}

TransferId NewTransferId() {
  std::random_device device;
  TransferId id;
  for (std::size_t i = 0; i < id.size(); i += 4) {
    const unsigned value = device();
    for (std::size_t j = 0; j < 4; ++j) id[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  return id;
}

TransferHash::TransferHash() : state_(XXH3_createState()) {
  if (state_ == nullptr) throw std::bad_alloc();
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

TransferHash::~TransferHash() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void TransferHash::Update(const std::uint8_t* data, std::size_t size) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, size);
}

TransferDigest TransferHash::Digest() const {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_)));
  TransferDigest digest;
  std::memcpy(digest.data(), canonical.digest, digest.size());
  return digest;
}

}  // namespace ostrelio
