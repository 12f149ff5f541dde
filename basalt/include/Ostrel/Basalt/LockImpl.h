#pragma once

#include <pthread.h>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// The lock a random-access endpoint holds for its callers; the endpoint's own
// operations never take it.
//
// Recursive: a caller that brackets a sequence (SetPosition then Read) with
// Lock/Unlock may hand the endpoint to code that brackets its own calls the
// same way on the same thread; a plain mutex would deadlock there. Each Lock
// or successful TryLock must be matched by one Unlock on the same thread.
class BASALT_EXPORT LockImpl {
 public:
  LockImpl();
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;
  ~LockImpl();

  void Lock_Impl();
  // Takes the lock without waiting; true when taken.
  bool TryLock_Impl();
  void Unlock_Impl();

 private:
  // pthread's, not std::recursive_mutex: <mutex> would lengthen the parse of
  // every file that includes an SDK header.
  pthread_mutex_t mutex_;
};

}  // namespace Ostrel
