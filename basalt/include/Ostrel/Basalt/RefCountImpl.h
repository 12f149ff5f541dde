#pragma once

#include <atomic>
#include <cstdint>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// The reference counter every concrete object holds by value. It starts at 0:
// the object's Create takes the first reference. The counter never deletes
// anything; the owner deletes itself when ReleaseImpl() returns 0.
// Thread-safe: any thread may add or release references concurrently.
class BASALT_EXPORT RefCountImpl {
 public:
  RefCountImpl() noexcept = default;
  RefCountImpl(const RefCountImpl&) = delete;
  RefCountImpl& operator=(const RefCountImpl&) = delete;

  // Returns the count after adding one.
  std::int32_t AddRefImpl() const noexcept;
  // Returns the count after subtracting one; 0 means the owner must go.
  std::int32_t ReleaseImpl() const noexcept;
  // A snapshot; another thread may change it at once.
  std::int32_t GetRefCountImpl() const noexcept;

 private:
  mutable std::atomic<std::int32_t> count_{0};
};

}  // namespace Ostrel
