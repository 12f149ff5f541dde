#include <Ostrel/Basalt/LockImpl.h>

#include <cstdlib>

namespace Ostrel {

LockImpl::LockImpl() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

LockImpl::~LockImpl() { pthread_mutex_destroy(&mutex_); }

// As std::recursive_mutex: a failure here is a broken invariant (an Unlock
// without its Lock, say), not something to report.
void LockImpl::Lock_Impl() {
  if (pthread_mutex_lock(&mutex_) != 0) {
    std::abort();
  }
}

bool LockImpl::TryLock_Impl() { return pthread_mutex_trylock(&mutex_) == 0; }

void LockImpl::Unlock_Impl() { pthread_mutex_unlock(&mutex_); }

}  // namespace Ostrel
