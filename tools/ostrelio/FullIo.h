#pragma once

// The tool's completion loops over one descriptor, each going on after a
// short or an interrupted call: written once for every command.

#include <cstddef>
#include <cstdint>

namespace ostrelio {

// Writes all `size` bytes. Returns 0, or the errno of the write that failed
// (EIO for one that wrote nothing); `written` (when given) counts the bytes
// written before it.
int WriteFully(int descriptor, const void* data, std::size_t size, std::uint64_t* written = nullptr);

// Reads until `size` bytes came or the end; with `untilIdle`, also stops once
// some came and the descriptor has no more ready. Returns the count, or -1
// with errno set; `ended` (when given) is set once a read returned 0.
long ReadFully(int descriptor, void* buffer, std::size_t size, bool untilIdle, bool* ended = nullptr);

}  // namespace ostrelio
