#pragma once

#include <string>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// The calling thread's call stack, one frame a line ("#N function at file:line"
// where debug information allows, else the address and module). For
// diagnostics only: the layout may change and nobody should parse it.
BASALT_EXPORT std::string GetCallStack();

}  // namespace Ostrel
