#pragma once

#include <algorithm>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

// The loop of the Default protocols. `endpoint` is the protocol's field, read
// again before every call: the endpoint bound at that moment is the one used.
template <class Endpoint, class Buffer>
ioSize UntilComplete(Endpoint* const& endpoint, bool (Endpoint::*raw)(Buffer, ioSize, ioSize*), Buffer buffer,
                     ioSize size) {
  ioSize total = 0;
  ioSize remaining = size;
  do {
    if (endpoint == nullptr) {
      break;
    }
    ioSize count = 0;
    if (!(endpoint->*raw)(buffer + total, remaining, &count)) {
      return total;
    }
    // A count beyond the request would send the next call past the caller's
    // buffer, and a success that moves nothing would be repeated forever.
    const ioSize moved = std::min(count, remaining);
    total += moved;
    remaining -= moved;
    if (moved == 0) {
      break;
    }
  } while (remaining != 0);
  return total;
}

}  // namespace Core
}  // namespace Ostrel
