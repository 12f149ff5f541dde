/*
 * Lets boost::intrusive_ptr drive an object's own count through virtual AddRef and Release.
 */
#include <Ostrel/Basalt/IRefCountable.h>

namespace Ostrel {

void intrusive_ptr_add_ref(const IRefCountable* object) { object->AddRef(); }

void intrusive_ptr_release(const IRefCountable* object) { object->Release(); }

}  // namespace Ostrel
