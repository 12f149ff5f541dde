#pragma once

// How a pipe or a socket holds its transfer protocols: installing one on a
// new endpoint, and passing Read and Write through the one installed.

#include <memory>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

// The last step of every pipe Create: bind the protocol to the new pipe, then
// install it. A null protocol leaves the pipe without one.
template <class Interface, class Pipe, class Protocol, class Endpoint>
boost::intrusive_ptr<Interface> InstallProtocol(boost::intrusive_ptr<Pipe> pipe, std::unique_ptr<Protocol> protocol,
                                                void (Protocol::*bind)(Endpoint*)) {
  if (protocol != nullptr) {
    ((*protocol).*bind)(pipe.get());
  }
  pipe->SetProtocol(std::move(protocol));
  return pipe;
}

// Read or Write of a pipe or socket: the installed protocol's; without one,
// logs "Protocol not defined." at ERROR and moves nothing.
template <class Protocol, class Buffer>
ioSize ThroughProtocol(const std::unique_ptr<Protocol>& protocol, ioSize (Protocol::*call)(Buffer, ioSize),
                       Buffer buffer, ioSize size) {
  if (protocol == nullptr) {
    LOG(ERROR) << "Protocol not defined.";
    return 0;
  }
  return ((*protocol).*call)(buffer, size);
}

}  // namespace Core
}  // namespace Ostrel
