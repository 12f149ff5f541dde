#pragma once

#include <string>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// The calling thread's call stack, one frame a line ("#N function at file:line"
// where debug information allows, else the address and module). For
// diagnostics only: the layout may change and nobody should parse it.
// Costly the first time in each thread: that reads the debug information of
// every loaded module (a large program: a few hundred milliseconds).
BASALT_EXPORT std::string GetCallStack();

// The same frames named from the modules' symbol tables, without source lines
// ("#N function in module", else the address and module). Each module's table
// is read once per process, at its first frame (about a millisecond for a
// large one); after that a frame costs microseconds. A stripped module still
// has its exported names. Same layout caveat; safe from any thread.
BASALT_EXPORT std::string GetCallStackFromSymbols();

}  // namespace Ostrel
