#pragma once

// Both sides' options for mutual TLS on the loopback: one trial authority
// signs a listener certificate naming 127.0.0.1 and a client certificate,
// written into a temp folder of its own.

#include <chrono>
#include <string>

#include <Ostrel/SocketOptions.h>

#include "TestSupport.h"
#include "TrialKeys.h"

namespace Ostrel {
namespace Testing {

struct MutualTls {
  TempDir dir;
  ostrelio::TrialAuthority authority;
  Core::SocketOptions listener, client;

  // `name` starts the certificates' common names; `clientRequest` says what
  // the client's certificate carries beside its common name.
  MutualTls(const std::string& name, ostrelio::LeafRequest clientRequest = ostrelio::LeafRequest())
      : authority(name + " authority") {
    const std::string authorityFile = dir.File("ca.pem");
    authority.WriteCertificate(authorityFile);
    ostrelio::LeafRequest request;
    request.commonName = name + " listener";
    request.ipAddresses = {"127.0.0.1"};
    authority.Issue(request, dir.File("listener.pem"), dir.File("listener.key"));
    clientRequest.commonName = name + " client";
    authority.Issue(clientRequest, dir.File("client.pem"), dir.File("client.key"));
    for (auto* options : {&listener, &client}) {
      const std::string side = options == &listener ? "listener" : "client";
      options->tls.certificateFile = dir.File(side + ".pem");
      options->tls.keyFile = dir.File(side + ".key");
      options->tls.authorityFile = authorityFile;
    }
    // A timed connect: its wait is a call of its own, to fail or to kill in.
    client.connectTimeout = std::chrono::seconds(10);
  }
};

}  // namespace Testing
}  // namespace Ostrel
