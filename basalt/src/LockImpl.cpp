#include <Ostrel/Basalt/LockImpl.h>

namespace Ostrel {

void LockImpl::Lock_Impl() { mutex_.lock(); }

bool LockImpl::TryLock_Impl() { return mutex_.try_lock(); }

void LockImpl::Unlock_Impl() { mutex_.unlock(); }

}  // namespace Ostrel
