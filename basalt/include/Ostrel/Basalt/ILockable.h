#pragma once

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// A lock for the callers of an object, to bracket sequences of calls.
class BASALT_EXPORT ILockable {
 public:
  virtual ~ILockable() {}

  virtual void Lock() = 0;
  // Takes the lock without waiting; true when taken.
  virtual bool TryLock() = 0;
  virtual void Unlock() = 0;
};

}  // namespace Ostrel
