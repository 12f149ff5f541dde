#pragma once

// The reference-counted root of the stand-in's Foundation and CoreFoundation
// objects. A new object has one reference, owned by whoever made it; the
// factories of Foundation.h hand theirs to the calling thread's innermost
// NSAutoreleasePool instead.

#include <atomic>
#include <cstddef>

#include <Ostrel/Platform/Export.h>

namespace Ostrel {
namespace Platform {

typedef std::size_t NSUInteger;

class NSString;

class OSTREL_PLATFORM_EXPORT NSObject {
 public:
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // Adds a reference. Safe from any thread.
  const NSObject* retain() const;
  // Gives up a reference; the last one destroys the object.
  void release() const;
  // Moves one reference into the calling thread's innermost pool, released
  // when that pool drains. Without a pool the reference leaks, with a line on
  // standard error, as on the platform.
  const NSObject* autorelease() const;
  NSUInteger retainCount() const;

  // The text that "%@" puts in a format (autoreleased).
  virtual NSString* description() const;

 protected:
  // Constants that live as long as the process and ignore retain and release.
  struct Immortal {};

  NSObject();
  explicit NSObject(Immortal);
  virtual ~NSObject();

 private:
  mutable std::atomic<long> retainCount_;
  const bool immortal_;
};

// Hands `object`'s own reference to the calling thread's pool and returns it
// with its type.
template <class T>
T* Autoreleased(T* object) {
  object->autorelease();
  return object;
}

}  // namespace Platform
}  // namespace Ostrel
