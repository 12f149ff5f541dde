#include "SystemError.h"

#include <string.h>

namespace Ostrel {
namespace Core {

std::string ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r: returns either `buffer` or a static string.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace Core
}  // namespace Ostrel
