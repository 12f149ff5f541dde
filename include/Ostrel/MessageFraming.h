#pragma once

// The channel's wire format, in one place for the library, its tools and its
// tests: each message is an 8-byte little-endian length, then that many
// payload bytes; a length of 0 is the end marker and carries no payload.

#include <cstddef>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

// Bytes of the length field in front of every message.
constexpr std::size_t kMessageLengthSize = 8;

// Writes `length` into out[0..kMessageLengthSize), least significant byte first.
inline void EncodeMessageLength(ioSize length, byte* out) {
  for (std::size_t i = 0; i < kMessageLengthSize; ++i) {
    out[i] = static_cast<byte>(length >> (8 * i));
  }
}

// Reads the length field at in[0..kMessageLengthSize).
inline ioSize DecodeMessageLength(const byte* in) {
  ioSize length = 0;
  for (std::size_t i = 0; i < kMessageLengthSize; ++i) {
    length |= static_cast<ioSize>(in[i]) << (8 * i);
  }
  return length;
}

}  // namespace Core
}  // namespace Ostrel
