// Arbitrary bytes, as any peer may send them, through each of the transfer
// stream's decoders and TransferKindName. What decodes must encode back to the
// same bytes, less what the decoder ignores (unknown flag bits, the size field
// of a begin without flag bit 0), and must agree with the kind frames names.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TransferFormat.h"

namespace {

using namespace ostrelio;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "TransferFormatFuzz: %s\n", what);
    std::abort();
  }
}

bool Is(const char* kind, const char* name) { return kind != nullptr && std::strcmp(kind, name) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes: ASan then sees any read past the payload.
  const std::vector<std::uint8_t> payload(data, data + size);
  // frames keeps the first 128 bytes of a payload and knows its length.
  const std::vector<std::uint8_t> head(payload.begin(), payload.begin() + std::min<std::size_t>(size, 128));
  const char* firstKind = TransferKindName(head, size, true);
  const char* laterKind = TransferKindName(head, size, false);
  for (const char* kind : {firstKind, laterKind}) {
    Require(kind == nullptr || Is(kind, "begin") || Is(kind, "data") || Is(kind, "end") || Is(kind, "reply"),
            "a kind with no name");
  }
  Require(!Is(firstKind, "data") && !Is(firstKind, "end"), "a capture taken to start with data or an end");

  TransferBegin begin;
  if (DecodeBegin(payload.data(), size, &begin).empty()) {
    // The flags at offset 10, the size at 11 to 18 (doc/transfer-format.md).
    std::vector<std::uint8_t> expected = payload;
    expected[10] &= 1;
    if (expected[10] == 0) std::fill(expected.begin() + 11, expected.begin() + 19, 0);
    Require(EncodeBegin(begin) == expected, "a begin does not encode back to its bytes");
    Require(Is(firstKind, "begin") && Is(laterKind, "begin"), "a begin not named one");
  }

  TransferEnd end;
  if (DecodeEnd(payload.data(), size, &end).empty()) {
    Require(EncodeEnd(end) == payload, "an end does not encode back to its bytes");
    Require(Is(laterKind, "end"), "an end not named one");
  }

  TransferReply reply;
  if (DecodeReply(payload.data(), size, &reply).empty()) {
    Require(EncodeReply(reply) == payload, "a reply does not encode back to its bytes");
    Require(Is(firstKind, "reply") && Is(laterKind, "reply"), "a reply not named one");
  }
  return 0;
}
