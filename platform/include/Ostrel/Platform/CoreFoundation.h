#pragma once

// CoreFoundation stand-in: the references the IOKit calls take and give.
// CoreFoundation types are the Foundation objects themselves (toll-free
// bridged): a CFStringRef is an NSString, a CFDictionaryRef an NSDictionary.

#include <Ostrel/Platform/Export.h>
#include <Ostrel/Platform/Object.h>

namespace Ostrel {
namespace Platform {

class NSDictionary;

typedef const NSObject* CFTypeRef;
typedef const NSString* CFStringRef;
typedef const NSDictionary* CFDictionaryRef;
typedef NSDictionary* CFMutableDictionaryRef;

// Allocators are not modelled; every call takes the default.
struct CFAllocator;
typedef const CFAllocator* CFAllocatorRef;
constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// Gives up a reference that a Create or Copy call handed out.
OSTREL_PLATFORM_EXPORT void CFRelease(CFTypeRef object);

// A constant string for `text` (ASCII), made once per text and never freed:
// the stand-in of the CFSTR literal.
OSTREL_PLATFORM_EXPORT CFStringRef CFSTR(const char* text);

}  // namespace Platform
}  // namespace Ostrel
