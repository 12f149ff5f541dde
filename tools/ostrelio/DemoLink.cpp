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

  ChannelEnds Open() override {
    // The same order as the peer: each open waits for the other end.
    ChannelEnds ends;
    ends.output = DataOutputPipe::Create(toPeer_, false);
    ends.input = DataInputPipe::Create(fromPeer_, false);
    return ends;
  }

 private:
  std::string toPeer_, fromPeer_;
};

// A listener the peer connects to; the channel runs both ways over the one
// socket it accepts.
class SocketLink : public Link {
 public:
  SocketLink(const std::string& title, const std::string& address, std::string removed)
      : title_(title), removed_(std::move(removed)) {
    listener_ = SocketListener::Create(address);
    address_ = listener_->GetAddress();
  }

  std::string Title() const override { return title_; }
  std::string Details() const override { return "  address        " + address_ + "\n"; }
  std::vector<std::string> EchoArguments() const override { return {"--connect", address_}; }
  std::string Removed() const override { return removed_; }

  ChannelEnds Open() override {
    boost::intrusive_ptr<IByteDataInputOutput> socket = listener_->Accept();
    if (!socket) throw Failure("no peer connected to " + address_);
    // One peer only: the socket file goes as the listener does.
    listener_.reset();
    return {socket, socket};
  }

 private:
  std::string title_;
  std::string removed_;
  std::string address_;
  boost::intrusive_ptr<SocketListener> listener_;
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
  // The listener's lock file beside the socket too, before the folder.
  for (const std::string& path : {socket, socket + ".lock", folder}) watchdog.RemoveAtEnd(path);
  try {
    return std::make_unique<SocketLink>("a Unix socket", "unix:" + socket, "socket removed");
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
    return std::make_unique<SocketLink>("a TCP connection on the loopback", "tcp://127.0.0.1:0", "");
  }
  throw Failure("unknown transport " + transport);
}

ChannelEnds OpenEchoEnds(const EchoOptions& options) {
  if (!options.connect.empty()) {
    // The demo listens before it starts the peer: a connect that takes long
    // has no demo behind it.
    boost::intrusive_ptr<IByteDataInputOutput> socket =
        DataInputOutputSocket::Connect(options.connect, std::chrono::seconds(30));
    return {socket, socket};
  }
  if (options.in.empty() || options.out.empty()) throw Failure("echo needs --connect, or --in and --out");
  ChannelEnds ends;
  ends.input = DataInputPipe::Create(options.in, false);
  ends.output = DataOutputPipe::Create(options.out, false);
  return ends;
}

}  // namespace demo
}  // namespace ostrelio
