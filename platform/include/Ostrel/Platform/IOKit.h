#pragma once

// IOKit stand-in: the registry objects of the system's block devices, found by
// BSD name. Handles are counted references: each one handed out is the
// caller's, given up with IOObjectRelease. The same device keeps one handle
// while any reference to it is alive.

#include <cstdint>

#include <Ostrel/Platform/CoreFoundation.h>
#include <Ostrel/Platform/Export.h>

namespace Ostrel {
namespace Platform {

typedef std::uint32_t mach_port_t;
typedef int kern_return_t;
typedef std::uint32_t IOOptionBits;

typedef mach_port_t io_object_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;

constexpr io_object_t IO_OBJECT_NULL = 0;
constexpr mach_port_t kIOMasterPortDefault = 0;

constexpr kern_return_t kIOReturnSuccess = 0;
constexpr kern_return_t kIOReturnBadArgument = 1;

// The property that holds a device's BSD name.
constexpr char kIOBSDNameKey[] = "BSD Name";
// The class of DVD media.
constexpr char kIODVDMediaClass[] = "IODVDMedia";

// A matching dictionary for the device named `bsdName`, owned by the caller
// until IOServiceGetMatchingService consumes it; null for a null name.
OSTREL_PLATFORM_EXPORT CFMutableDictionaryRef IOBSDNameMatching(mach_port_t masterPort, std::uint32_t options,
                                                                const char* bsdName);

// The registry object that `matching` describes, as a new reference, or
// IO_OBJECT_NULL. Always consumes `matching`.
OSTREL_PLATFORM_EXPORT io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);

// The property `key` of `entry` as a new reference (give it up with
// CFRelease), or null. Devices have one property: kIOBSDNameKey, a string.
OSTREL_PLATFORM_EXPORT CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                                                 CFAllocatorRef allocator, IOOptionBits options);

// Whether `object`'s class is `className` or derives from it. Every device is
// "IOMedia" (and "IOStorage", "IOService", "IORegistryEntry", "OSObject"); a
// drive holding a DVD is also kIODVDMediaClass. False for an unknown handle.
OSTREL_PLATFORM_EXPORT bool IOObjectConformsTo(io_object_t object, const char* className);

// Gives up one reference; kIOReturnBadArgument for a handle with none left.
OSTREL_PLATFORM_EXPORT kern_return_t IOObjectRelease(io_object_t object);

}  // namespace Platform
}  // namespace Ostrel
