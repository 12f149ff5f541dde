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
  SocketLink(const std::string& title, const std::string& address, std::string removed, Watchdog& watchdog)
      : title_(title), removed_(std::move(removed)), listening_("", address, watchdog) {}

  std::string Title() const override { return title_; }
  std::string Details() const override { return "  address        " + listening_.Name() + "\n"; }
  std::vector<std::string> EchoArguments() const override { return {"--connect", listening_.Name()}; }
  std::string Removed() const override { return removed_; }

  // One peer only: the socket file goes as the listener does.
  Ends Open() override { return listening_.AcceptOne(); }

 private:
  std::string title_;
  std::string removed_;
  Listening listening_;
};

// A Unix socket in a folder of its own, where no one else can reach it.
std::unique_ptr<Link> MakeUnixLink(Watchdog& watchdog) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
  std::string folder = base + "/ostrelio-demo-XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) {
    throw Failure("cannot create a folder for the socket in " + base + ": " + std::strerror(errno));
  }
  const std::string socket = folder + "/socket";
  // The listener registers its files; they go before the folder.
  watchdog.RemoveAtEnd(folder);
  try {
    return std::make_unique<SocketLink>("a Unix socket", "unix:" + socket, "socket removed", watchdog);
  } catch (...) {
    watchdog.RemoveFilesNow();
    throw;
  }
}

}  // namespace

std::unique_ptr<Link> MakeLink(const std::string& transport, Watchdog& watchdog) {
  if (transport == "fifo") return std::make_unique<FifoLink>(watchdog);
  if (transport == "unix") return MakeUnixLink(watchdog);
  if (transport == "tcp") {
    return std::make_unique<SocketLink>("a TCP connection on the loopback", "tcp://127.0.0.1:0", "", watchdog);
  }
  throw Failure("unknown transport " + transport);
}

Ends OpenEchoEnds(const EchoOptions& options) {
  // The demo listens before it starts the peer: a connect that takes long
  // has no demo behind it.
  if (!options.connect.empty()) return ConnectSocket(options.connect, 30, nullptr);
  if (options.in.empty() || options.out.empty()) throw Failure("echo needs --connect, or --in and --out");
  // The demo's order: its output, this side's input, first.
  return OpenFifos({options.out, ""}, {options.in, ""}, false, false, nullptr);
}

}  // namespace demo
}  // namespace ostrelio
