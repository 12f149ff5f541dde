#pragma once

#include <string>

namespace Ostrel {
namespace Core {

// The C library's message for an errno value (strerror's text), safe to call
// from any thread.
std::string ErrnoText(int error);

}  // namespace Core
}  // namespace Ostrel
