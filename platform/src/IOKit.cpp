/*
 * Imitates registry lookups of devices by BSD name. IOBSDNameMatching builds a dictionary,
 * IOServiceGetMatchingService consumes it and returns a counted handle, and that handle then
 * serves property and class queries until IOObjectRelease drops its last reference. The registry
 * stores only names and counts behind one mutex; facts about the device are asked of the current
 * backend.
 */
#include <Ostrel/Platform/IOKit.h>

#include <cstring>
#include <map>
#include <mutex>

#include <Ostrel/Platform/Foundation.h>

#include "Internal.h"

namespace Ostrel {
namespace Platform {
namespace {

// Relaxed ordering is enough because the counter guards no other data.
std::atomic<long> liveProperties{0};

// A property handed out by IORegistryEntryCreateCFProperty, counted so that
// tests see every one given back.
class PropertyString : public NSString {
 public:
  explicit PropertyString(std::u16string units) : NSString(std::move(units)) {
    liveProperties.fetch_add(1, std::memory_order_relaxed);
  }

 protected:
  ~PropertyString() override { liveProperties.fetch_sub(1, std::memory_order_relaxed); }
};

// references is the number of Acquire calls not yet matched by a Release; an entry is erased when
// it reaches 0.
struct RegistryEntry {
  std::string bsdName;
  long references;
};

// Handles are never reused, so a released one stays invalid.
class Registry {
 public:
  // A name has one handle while it is live. Acquiring "sr0" twice on a new registry gives 0x1003
  // both times with a count of 2; after two releases, acquiring it again gives 0x1004.
  io_object_t Acquire(const std::string& bsdName) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [handle, entry] : entries_) {
      if (entry.bsdName == bsdName) {
        ++entry.references;
        return handle;
      }
    }
    const io_object_t handle = next_++;
    entries_.emplace(handle, RegistryEntry{bsdName, 1});
    return handle;
  }

  // False means the handle was never issued or has already lost its last reference.
  bool Release(io_object_t handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = entries_.find(handle);
    if (found == entries_.end()) {
      return false;
    }
    if (--found->second.references == 0) {
      entries_.erase(found);
    }
    return true;
  }

  // The BSD name behind a live handle, or empty.
  std::string NameOf(io_object_t handle) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = entries_.find(handle);
    // Returns a copy, which stays valid if another thread releases the handle once the lock is
    // gone.
    return found == entries_.end() ? std::string() : found->second.bsdName;
  }

  // Adds up references, not entries: one device held twice and another held once give 3.
  long References() {
    std::lock_guard<std::mutex> hold(mutex_);
    long total = 0;
    for (const auto& [handle, entry] : entries_) {
      total += entry.references;
    }
    return total;
  }

 private:
  std::mutex mutex_;
  std::map<io_object_t, RegistryEntry> entries_;
  io_object_t next_ = 0x1003;
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

CFMutableDictionaryRef IOBSDNameMatching(mach_port_t /*masterPort*/, std::uint32_t /*options*/,
                                         const char* bsdName) {
  if (bsdName == nullptr) {
    return nullptr;
  }
  const NSObject* name = Internal::NewString(Internal::DecodeUTF8Lossy(bsdName));
  const NSString* key = CFSTR(kIOBSDNameKey);
  // The caller owns the dictionary, as a Create call's result.
  NSDictionary* matching = Internal::NewDictionary(&name, &key, 1);
  // The dictionary has retained the name, so dropping this reference leaves the dictionary as its
  // owner. The key comes from CFSTR's shared constants and isn't released.
  name->release();
  return matching;
}

// Takes over the caller's reference to a non-null matching dictionary, whether or not a device is
// found, so the caller must not release it afterwards.
io_service_t IOServiceGetMatchingService(mach_port_t /*masterPort*/, CFDictionaryRef matching) {
  if (matching == nullptr) {
    return IO_OBJECT_NULL;
  }
  const NSObject* value = matching->objectForKey(CFSTR(kIOBSDNameKey));
  const NSString* name = dynamic_cast<const NSString*>(value);
  // The name is copied out before CFRelease, which may destroy the dictionary and the string in
  // it. A missing or non-string value becomes an empty name and finds nothing.
  const std::string bsdName = name != nullptr ? name->UTF8String() : std::string();
  CFRelease(matching);
  if (bsdName.empty() || !Internal::CurrentBackend().DeviceExists(bsdName)) {
    return IO_OBJECT_NULL;
  }
  return TheRegistry().Acquire(bsdName);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef /*allocator*/,
                                          IOOptionBits /*options*/) {
  const std::string bsdName = TheRegistry().NameOf(entry);
  if (bsdName.empty() || key == nullptr || !key->isEqualToString(CFSTR(kIOBSDNameKey)) ||
      !Internal::CurrentBackend().HasBSDNameProperty(bsdName)) {
    return nullptr;
  }
  // The caller receives the one reference and must give it back with CFRelease, which also brings
  // PropertyCount down.
  return new PropertyString(Internal::DecodeUTF8Lossy(bsdName));
}

bool IOObjectConformsTo(io_object_t object, const char* className) {
  const std::string bsdName = TheRegistry().NameOf(object);
  if (bsdName.empty() || className == nullptr) {
    return false;
  }
  // Whether the device is DVD media is asked of the backend on each call, so the answer can change
  // while the handle is held. The base classes below hold for every live handle.
  if (std::strcmp(className, kIODVDMediaClass) == 0) {
    return Internal::CurrentBackend().HoldsDVD(bsdName);
  }
  for (const char* base : {"IOMedia", "IOStorage", "IOService", "IORegistryEntry", "OSObject"}) {
    if (std::strcmp(className, base) == 0) {
      return true;
    }
  }
  return false;
}

// Drops one reference; the handle stays usable while others remain.
kern_return_t IOObjectRelease(io_object_t object) {
  return TheRegistry().Release(object) ? kIOReturnSuccess : kIOReturnBadArgument;
}

namespace Internal {

long RegistryReferenceCount() { return TheRegistry().References(); }

long PropertyCount() { return liveProperties.load(std::memory_order_relaxed); }

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
