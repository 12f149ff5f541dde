/*
 * Reference counts and autorelease pools of the Foundation objects. An object starts with one
 * reference and is deleted by the release that drops the last; autorelease leaves that release to
 * the thread's innermost pool, which makes it when drained. The pools of a thread form a chain
 * through outer_, and immortal objects take no part in counts or pools.
 */
#include <Ostrel/Platform/Foundation.h>

#include <cstdio>

#include "Internal.h"

namespace Ostrel {
namespace Platform {
namespace {

std::atomic<long> liveObjects{0};

// The innermost pool of each thread.
thread_local NSAutoreleasePool* innermostPool = nullptr;

}  // namespace

NSObject::NSObject() : retainCount_(1), immortal_(false) { liveObjects.fetch_add(1, std::memory_order_relaxed); }

NSObject::NSObject(Immortal) : retainCount_(1), immortal_(true) {}

NSObject::~NSObject() {
  if (!immortal_) {
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
  }
}

const NSObject* NSObject::retain() const {
  if (!immortal_) {
    retainCount_.fetch_add(1, std::memory_order_relaxed);
  }
  return this;
}

void NSObject::release() const {
  // fetch_sub returns the old count, so 1 means the last reference is gone. The acquire-release
  // order makes what other threads did to the object before their releases visible to the delete.
  if (!immortal_ && retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

const NSObject* NSObject::autorelease() const {
  if (!immortal_ && !NSAutoreleasePool::addObject(this)) {
    std::fprintf(stderr, "Ostrel platform: object %p was autoreleased on a thread without a pool; it leaks\n",
                 static_cast<const void*>(this));
  }
  return this;
}

NSUInteger NSObject::retainCount() const {
  return immortal_ ? NSNotFound : static_cast<NSUInteger>(retainCount_.load(std::memory_order_relaxed));
}

NSString* NSObject::description() const { return NSString::stringWithUTF8String("<NSObject>"); }

NSAutoreleasePool::NSAutoreleasePool() : outer_(innermostPool) { innermostPool = this; }

NSAutoreleasePool::~NSAutoreleasePool() { drain(); }

void NSAutoreleasePool::drain() {
  if (drained_) {
    return;
  }
  // Pools drain innermost first: one left open inside this one goes too.
  while (innermostPool != nullptr && innermostPool != this) {
    // Each drain sets innermostPool to that pool's outer_, so the loop steps outwards until it
    // reaches this pool.
    innermostPool->drain();
  }
  // A release may autorelease further objects into this same pool.
  while (!objects_.empty()) {
    std::vector<const NSObject*> batch;
    // Swapped out first: a release that autoreleases would otherwise grow objects_ while it is
    // being walked.
    batch.swap(objects_);
    for (const NSObject* object : batch) {
      object->release();
    }
  }
  // Only after the last batch, so that objects autoreleased during the releases above still land
  // in this pool.
  innermostPool = outer_;
  drained_ = true;
}

bool NSAutoreleasePool::addObject(const NSObject* object) {
  if (innermostPool == nullptr) {
    return false;
  }
  innermostPool->objects_.push_back(object);
  return true;
}

namespace Internal {

long LiveObjectCount() { return liveObjects.load(std::memory_order_relaxed); }

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
