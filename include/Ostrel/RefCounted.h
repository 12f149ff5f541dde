#pragma once

// The one implementation of reference counting, locking and creation that
// every concrete class of the library shares.

#include <cstdint>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Basalt/LockImpl.h>
#include <Ostrel/Basalt/RefCountImpl.h>

namespace Ostrel {
namespace Core {

// Implements IRefCountable for a class whose interface is `Interface`, which it
// inherits virtually. The object is born with count 0; the Release that brings
// the count back to 0 deletes it through its virtual destructor.
template <class Interface>
class RefCounted : public virtual Interface {
 public:
  std::int32_t AddRef() const override { return refCount_.AddRefImpl(); }
  std::int32_t GetRefCount() const override { return refCount_.GetRefCountImpl(); }
  std::int32_t Release() const override {
    const std::int32_t left = refCount_.ReleaseImpl();
    if (left == 0) {
      delete this;
    }
    return left;
  }

 protected:
  RefCounted() = default;
  ~RefCounted() override = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 private:
  RefCountImpl refCount_;
};

// RefCounted plus ILockable, for the random-access endpoints: Lock, TryLock
// and Unlock forward to a LockImpl that only the object's callers take.
template <class Interface>
class LockableRefCounted : public RefCounted<Interface> {
 public:
  void Lock() override { lock_.Lock_Impl(); }
  bool TryLock() override { return lock_.TryLock_Impl(); }
  void Unlock() override { lock_.Unlock_Impl(); }

 protected:
  LockableRefCounted() = default;
  ~LockableRefCounted() override = default;

 private:
  LockImpl lock_;
};

// The creation pattern of every Create: construct the object (a throwing
// constructor frees the memory and its exception passes unchanged), then hand
// it out as `Interface`, the pointer taking the first reference.
template <class Interface, class Concrete, class... Args>
boost::intrusive_ptr<Interface> MakeObject(Args&&... args) {
  return boost::intrusive_ptr<Interface>(new Concrete(std::forward<Args>(args)...));
}

}  // namespace Core
}  // namespace Ostrel
