#pragma once

#include <cstdint>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// The reference-counted part of every stream object. All interfaces inherit it
// virtually, so an object has one count however many interfaces lead to it.
class BASALT_EXPORT IRefCountable {
 public:
  virtual ~IRefCountable() {}

  // Takes one reference; returns the new count (read by nobody).
  virtual std::int32_t AddRef() const = 0;
  virtual std::int32_t GetRefCount() const = 0;
  // Gives up one reference and returns the count left. At 0 the object has
  // destroyed itself; the caller must not touch it again.
  virtual std::int32_t Release() const = 0;
};

// The hooks of boost::intrusive_ptr, found by argument-dependent lookup.
BASALT_EXPORT void intrusive_ptr_add_ref(const IRefCountable* object);
BASALT_EXPORT void intrusive_ptr_release(const IRefCountable* object);

}  // namespace Ostrel
