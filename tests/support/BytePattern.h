#pragma once

// The bytes the tests move: byte j of message i of a stream tagged `seed`.
// Its period of 251 divides no chunk size, so a shifted, cut, repeated or
// zero-filled stretch does not match.

#include <cstddef>
#include <vector>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Testing {

inline byte PayloadByte(unsigned seed, std::size_t i, std::size_t j) {
  return static_cast<byte>((j * 131 + i * 17 + seed) % 251);
}

inline std::vector<byte> Payload(unsigned seed, std::size_t i, ioSize size) {
  std::vector<byte> bytes(size);
  for (std::size_t j = 0; j < size; ++j) bytes[j] = PayloadByte(seed, i, j);
  return bytes;
}

}  // namespace Testing
}  // namespace Ostrel
