#pragma once

#include <cstdint>

namespace Ostrel {

// One byte of data; buffers are byte* (to fill) or const byte* (to send).
typedef std::uint8_t byte;
// A count of bytes, or a position in bytes from the start of the data.
typedef std::uint64_t ioSize;

}  // namespace Ostrel
