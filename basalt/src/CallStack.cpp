#include <Ostrel/Basalt/CallStack.h>

#include <boost/stacktrace.hpp>

namespace Ostrel {

std::string GetCallStack() {
  // Skip this function's own frame; the throw site is the first line.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

}  // namespace Ostrel
