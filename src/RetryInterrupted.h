#pragma once

#include <cerrno>

namespace Ostrel {
namespace Core {

// Calls `call` until it returns anything but -1 with errno EINTR, and returns
// that; errno is the last call's. The retry is silent: a loop that logs its
// interruptions keeps its own. Never for close, which is not to be repeated.
template <class Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) {
      return result;
    }
  }
}

}  // namespace Core
}  // namespace Ostrel
