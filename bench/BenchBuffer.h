#pragma once

// Buffers whose place in memory is fixed, so both sides of a pair copy
// between the same relative addresses. Copies between addresses a few bytes
// apart modulo 4096 run at half speed or worse on the machines measured (4K
// aliasing, and short-distance rep movsb); where the heap happened to put
// each side's buffer would otherwise decide the figures.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Bench {

class ApartBuffer {
 public:
  // `size` bytes of `fill`, starting half a page away, modulo 4096, from
  // `partner`; without a partner, half-way into a page, away from the
  // page-aligned pages of the kernel's page cache.
  explicit ApartBuffer(std::size_t size, byte fill = 0, const void* partner = nullptr)
      : base_(static_cast<byte*>(std::aligned_alloc(kPage, (size + 2 * kPage - 1) / kPage * kPage))) {
    if (base_ == nullptr) std::abort();
    const std::uintptr_t offset = (reinterpret_cast<std::uintptr_t>(partner) + kPage / 2) % kPage;
    data_ = base_ + offset;
    std::memset(data_, fill, size);
  }
  ~ApartBuffer() { std::free(base_); }
  ApartBuffer(const ApartBuffer&) = delete;
  ApartBuffer& operator=(const ApartBuffer&) = delete;

  byte* data() const { return data_; }

 private:
  static constexpr std::size_t kPage = 4096;
  byte* base_;
  byte* data_;
};

}  // namespace Bench
}  // namespace Ostrel
