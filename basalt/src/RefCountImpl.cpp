#include <Ostrel/Basalt/RefCountImpl.h>

namespace Ostrel {

std::int32_t RefCountImpl::AddRefImpl() const noexcept {
  // Taking a reference needs no ordering: the caller already holds one.
  return count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int32_t RefCountImpl::ReleaseImpl() const noexcept {
  // acq_rel: the thread that sees 0 must see every write made through the
  // other references before it destroys the object.
  return count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

std::int32_t RefCountImpl::GetRefCountImpl() const noexcept {
  return count_.load(std::memory_order_acquire);
}

}  // namespace Ostrel
