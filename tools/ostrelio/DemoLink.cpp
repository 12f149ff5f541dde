// The links between the demo and its peer.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Commands.h"
#include "Demo.h"
#include "Errors.h"
#include "TrialKeys.h"
#include "Watchdog.h"

namespace ostrelio {
namespace demo {
namespace {

using namespace Ostrel::Core;

// Two FIFOs, one each way.
class FifoLink : public Link {
 public:
  explicit FifoLink(Watchdog& watchdog) : toPeer_(GeneratePipeName()), fromPeer_(GeneratePipeName()) {
    for (const std::string* fifo : {&toPeer_, &fromPeer_}) {
      if (mkfifo(fifo->c_str(), 0600) != 0) {
        const int error = errno;
        watchdog.RemoveFilesNow();
        throw Failure("cannot create the FIFO " + *fifo + ": " + std::strerror(error));
      }
      // Registered as made, so that a failure removes what was made.
      watchdog.RemoveAtEnd(*fifo);
    }
  }

  std::string Title() const override { return "two FIFOs"; }
  std::string Details() const override {
    return "  to the peer    " + toPeer_ + "\n  from the peer  " + fromPeer_ + "\n";
  }
  std::vector<std::string> EchoArguments() const override { return {"--in", toPeer_, "--out", fromPeer_}; }
  std::string Removed() const override { return "FIFOs removed"; }

  // The same order as the peer's.
  Ends Open() override { return OpenFifos({toPeer_, ""}, {fromPeer_, ""}, true, false, nullptr); }

 private:
  std::string toPeer_, fromPeer_;
};

// A listener the peer connects to; the channel runs both ways over the one
// socket it accepts.
class SocketLink : public Link {
 public:
  // `peerArguments` follow the address in the peer's arguments.
  SocketLink(const std::string& title, const std::string& address, std::string removed, Watchdog& watchdog,
             const SocketOptions& options = SocketOptions(), std::vector<std::string> peerArguments = {})
      : title_(title),
        removed_(std::move(removed)),
        listening_("", SocketAddress::Parse(address), watchdog, options),
        peerArguments_(std::move(peerArguments)) {}

  std::string Title() const override { return title_; }
  std::string Details() const override { return "  address        " + listening_.Name() + "\n"; }
  std::vector<std::string> EchoArguments() const override {
    std::vector<std::string> arguments = {"--connect", listening_.Name()};
    arguments.insert(arguments.end(), peerArguments_.begin(), peerArguments_.end());
    return arguments;
  }
  std::string Removed() const override { return removed_; }

  // One peer only: the socket file goes as the listener does.
  Ends Open() override { return listening_.AcceptOne(); }

 private:
  std::string title_;
  std::string removed_;
  Listening listening_;
  std::vector<std::string> peerArguments_;
};

}  // namespace

// Where no one else can reach what it holds.
std::string MakePrivateFolder(const std::string& what, Watchdog& watchdog) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  std::string folder = base + "/ostrelio-demo-XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) {
    throw Failure("cannot create a folder for " + what + " in " + base + ": " + std::strerror(errno));
  }
  watchdog.RemoveAtEnd(folder);
  return folder;
}

namespace {

// TLS 1.3 on the loopback: an authority made for this run signs both sides'
// certificates, in a private folder, so that the demo shows the mutual
// handshake the tool uses between hosts.
std::unique_ptr<Link> MakeTlsLink(Watchdog& watchdog) {
  const std::string folder = MakePrivateFolder("the trial keys", watchdog);
  try {
    const std::string at = folder + "/";
    for (const char* file : {"ca.pem", "listener.pem", "listener-key.pem", "client.pem", "client-key.pem"}) {
      watchdog.RemoveAtEnd(at + file);
    }
    LeafRequest listener;
    listener.commonName = "ostrelio demo";
    listener.ipAddresses = {"127.0.0.1"};
    listener.usage = LeafRequest::Usage::kServer;
    LeafRequest client;
    client.commonName = "ostrelio demo peer";
    client.usage = LeafRequest::Usage::kClient;
    try {
      TrialAuthority authority("ostrelio demo authority");
      authority.WriteCertificate(at + "ca.pem");
      authority.Issue(listener, at + "listener.pem", at + "listener-key.pem");
      authority.Issue(client, at + "client.pem", at + "client-key.pem");
    } catch (const std::runtime_error& e) {
      throw Failure(e.what());
    }
    TlsChoice tls;
    tls.certificate = at + "listener.pem";
    tls.key = at + "listener-key.pem";
    tls.authority = at + "ca.pem";
    return std::make_unique<SocketLink>(
        "TLS 1.3 on the loopback, both sides with trial certificates", "tls://127.0.0.1:0", "trial keys removed",
        watchdog, SocketOptionsFor(tls),
        std::vector<std::string>{"--tls-cert", at + "client.pem", "--tls-key", at + "client-key.pem", "--tls-ca",
                                 at + "ca.pem"});
  } catch (...) {
    watchdog.RemoveFilesNow();
    throw;
  }
}

// TLS 1.3 on the loopback with the user's own files, which both sides
// present and trust: a check that they work together.
std::unique_ptr<Link> MakeGivenTlsLink(const TlsChoice& tls, Watchdog& watchdog) {
  std::vector<std::string> peer = {"--tls-cert", tls.certificate, "--tls-key", tls.key};
  if (!tls.authority.empty()) peer.insert(peer.end(), {"--tls-ca", tls.authority});
  if (!tls.peerName.empty()) peer.insert(peer.end(), {"--tls-peer-name", tls.peerName});
  for (const std::string& pin : tls.pins) peer.insert(peer.end(), {"--tls-pin", pin});
  TlsChoice listener = tls;
  listener.peerName.clear();  // the client's certificate need not name the loopback
  return std::make_unique<SocketLink>("TLS 1.3 on the loopback, both sides with " + tls.certificate,
                                      "tls://127.0.0.1:0", "", watchdog, SocketOptionsFor(listener), peer);
}

// A Unix socket in a folder of its own, where no one else can reach it.
std::unique_ptr<Link> MakeUnixLink(Watchdog& watchdog) {
  const std::string folder = MakePrivateFolder("the socket", watchdog);
  const std::string socket = folder + "/socket";
  // The listener registers its files; they go before the folder.
  try {
    return std::make_unique<SocketLink>("a Unix socket", "unix:" + socket, "socket removed", watchdog);
  } catch (...) {
    watchdog.RemoveFilesNow();
    throw;
  }
}

}  // namespace

std::unique_ptr<Link> MakeLink(const std::string& transport, const TlsChoice& tls, Watchdog& watchdog) {
  if (transport == "fifo") return std::make_unique<FifoLink>(watchdog);
  if (transport == "unix") return MakeUnixLink(watchdog);
  if (transport == "tls") return tls.certificate.empty() ? MakeTlsLink(watchdog) : MakeGivenTlsLink(tls, watchdog);
  if (transport == "tcp") {
    return std::make_unique<SocketLink>("a TCP connection on the loopback", "tcp://127.0.0.1:0", "", watchdog);
  }
  throw Failure("unknown transport " + transport);
}

Ends OpenEchoEnds(const EchoOptions& options) {
  // The demo listens before it starts the peer: a connect that takes long
  // has no demo behind it.
  if (!options.connect.empty()) return ConnectSocket(options.connect, 30, nullptr, SocketOptionsFor(options.tls));
  if (options.in.empty() || options.out.empty()) throw Failure("echo needs --connect, or --in and --out");
  // The demo's order: its output, this side's input, first.
  return OpenFifos({options.out, ""}, {options.in, ""}, false, false, nullptr);
}

}  // namespace demo
}  // namespace ostrelio
