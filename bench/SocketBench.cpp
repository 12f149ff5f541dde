// The channel between two processes over one stream socket, Unix or TCP
// loopback, against the same framed bytes moved with plain send and recv, and
// against ZeroMQ PAIR sockets over ipc://.
//
// <Transport>PingPong: round trips of an 8-byte message; the peer echoes.
// <Transport>Throughput<size>: the peer streams messages of one size; the
// timed side takes one whole message per iteration.
//
//   ostrel      a channel on each side, over the library's socket
//   unthreaded  the same, read with ReadHeader and Read on the calling thread:
//               set beside "ostrel" it shows what the reader thread costs
//   baseline    the same connected socket driven by hand: one send of the
//               whole frame (length and payload), recv until the whole frame
//               of the known size is in
//   sleepAtOnce, alwaysLook (Unix only)
//               "ostrel" with the channel's waiters never looking for what
//               they wait for, or always: the two ends of the trade the
//               default (adaptive) waiting makes
//
// UnixChannelVsZmq<case>: the channel over a Unix socket ("ostrel") against a
// ZeroMQ PAIR socket over ipc:// ("baseline"), one zmq_send and one zmq_recv
// per message, the high-water marks holding about 4 MiB.
//
// INFO records are below glog's minimum severity, as in production. Rates are
// over wall-clock time; each row also reports the CPU time of both processes
// per iteration.

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/MessageFraming.h>
#include <Ostrel/SocketListener.h>

#ifdef OSTREL_BENCH_ZMQ
#include <zmq.h>
#endif

#include "ChannelLoops.h"
#include "PeerProcess.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;
using namespace Ostrel::Bench;

constexpr ioSize kPingSize = 8;

// A fresh folder for a socket file, removed with what is left in it.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/ostrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    unlink((path_ + "/socket").c_str());
    rmdir(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string Socket() const { return path_ + "/socket"; }

 private:
  std::string path_;
};

enum class Transport { kUnix, kTcp };

// A listener made before the peer is forked, so that the peer can connect
// at once; the timed side accepts.
class Listener {
 public:
  explicit Listener(Transport transport)
      : listener_(SocketListener::Create(transport == Transport::kUnix ? "unix:" + folder_.Socket()
                                                                          : "tcp://127.0.0.1:0")) {}

  boost::intrusive_ptr<IByteDataInputOutput> Connect() const {
    return DataInputOutputSocket::Connect(listener_->GetAddress());
  }
  boost::intrusive_ptr<IByteDataInputOutput> Accept() const { return listener_->Accept(); }

 private:
  const TempFolder folder_;
  const boost::intrusive_ptr<SocketListener> listener_;
};

int Descriptor(const boost::intrusive_ptr<IByteDataInputOutput>& socket) {
  return dynamic_cast<DataInputOutputSocket&>(*socket).GetSocketHandle();
}

// --- the channel ---

typedef CommunicationChannel::Waiting Waiting;

// A channel on both directions of `socket`, its waiters waiting as `waiting`.
boost::intrusive_ptr<IDataChannel> Channel(const boost::intrusive_ptr<IByteDataInputOutput>& socket, bool threaded,
                                           Waiting waiting) {
  return CommunicationChannel::Create(socket, socket, threaded, nullptr, std::numeric_limits<ioSize>::max(),
                                      waiting);
}

void ChannelRoundTrips(benchmark::State& state, Transport transport, bool threaded,
                       Waiting waiting = Waiting::kAdaptive) {
  const CpuMeter cpu;
  const Listener listener(transport);
  PeerProcess peer([&listener, threaded, waiting] {
    const auto socket = listener.Connect();
    EchoMessages(*Channel(socket, threaded, waiting), threaded, kPingSize);
  });
  {
    const auto socket = listener.Accept();
    TimeRoundTrips(state, *Channel(socket, threaded, waiting), threaded, kPingSize);
  }
  cpu.Report(state, peer);
}

void ChannelMessages(benchmark::State& state, Transport transport, bool threaded, ioSize size,
                     Waiting waiting = Waiting::kAdaptive) {
  const CpuMeter cpu;
  const Listener listener(transport);
  PeerProcess peer([&listener, size] {
    const auto socket = listener.Connect();
    StreamMessages(*CommunicationChannel::Create(socket, socket, false), size);
  });
  {
    // Its end closes the socket: the peer's next send fails.
    const auto socket = listener.Accept();
    TimeMessages(state, *Channel(socket, threaded, waiting), threaded, size);
  }
  cpu.Report(state, peer);
}

// --- the raw loop ---

bool SendAll(int fd, const byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A frame of `size` payload bytes: the length, then the payload.
class Frame {
 public:
  explicit Frame(ioSize size) : bytes_(Ostrel::Core::kMessageLengthSize + size, 0x5a) {
    EncodeMessageLength(size, bytes_.data());
  }
  bool Send(int fd) const { return SendAll(fd, bytes_.data(), bytes_.size()); }
  // The next frame, which must be one of the same size.
  bool Receive(int fd) {
    const ioSize expected = DecodeMessageLength(bytes_.data());
    return RecvAll(fd, bytes_.data(), bytes_.size()) && DecodeMessageLength(bytes_.data()) == expected;
  }

 private:
  std::vector<byte> bytes_;
};

// The socket's end stops the peer of either loop.
void RawRoundTrips(benchmark::State& state, Transport transport) {
  const CpuMeter cpu;
  const Listener listener(transport);
  PeerProcess peer([&listener] {
    const auto socket = listener.Connect();
    Frame frame(kPingSize);
    while (frame.Receive(Descriptor(socket)) && frame.Send(Descriptor(socket))) {
    }
  });
  {
    const auto socket = listener.Accept();
    Frame frame(kPingSize);
    for (auto _ : state) {
      if (!frame.Send(Descriptor(socket)) || !frame.Receive(Descriptor(socket))) {
        state.SkipWithError("the peer went away");
      }
    }
  }
  cpu.Report(state, peer);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RawMessages(benchmark::State& state, Transport transport, ioSize size) {
  const CpuMeter cpu;
  const Listener listener(transport);
  PeerProcess peer([&listener, size] {
    const auto socket = listener.Connect();
    const Frame frame(size);
    while (frame.Send(Descriptor(socket))) {
    }
  });
  {
    const auto socket = listener.Accept();
    Frame frame(size);
    for (auto _ : state) {
      if (!frame.Receive(Descriptor(socket))) state.SkipWithError("the peer went away");
    }
  }
  cpu.Report(state, peer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// --- ZeroMQ ---

#ifdef OSTREL_BENCH_ZMQ

// One PAIR socket in a context of its own. Made after the fork: a context
// runs a thread.
class ZmqPair {
 public:
  ZmqPair(const std::string& endpoint, bool bind, ioSize size)
      : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_PAIR)) {
    const int linger = 0;
    const int marks = static_cast<int>(std::clamp<ioSize>((ioSize{4} << 20) / std::max<ioSize>(size, 1), 2, 1000));
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_SNDHWM, &marks, sizeof marks);
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &marks, sizeof marks);
    if ((bind ? zmq_bind(socket_, endpoint.c_str()) : zmq_connect(socket_, endpoint.c_str())) != 0) std::abort();
  }
  ~ZmqPair() {
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  ZmqPair(const ZmqPair&) = delete;
  ZmqPair& operator=(const ZmqPair&) = delete;

  bool Send(const byte* data, ioSize size) { return zmq_send(socket_, data, size, 0) == static_cast<int>(size); }
  // One whole message of `size` bytes; false for any other.
  bool Receive(byte* data, ioSize size) { return zmq_recv(socket_, data, size, 0) == static_cast<int>(size); }

 private:
  void* const context_;
  void* const socket_;
};

void ZmqRoundTrips(benchmark::State& state) {
  const CpuMeter cpu;
  const TempFolder folder;
  const std::string endpoint = "ipc://" + folder.Socket();
  PeerProcess peer([&endpoint] {
    ZmqPair pair(endpoint, false, kPingSize);
    byte message[kPingSize];
    while (pair.Receive(message, kPingSize) && pair.Send(message, kPingSize)) {
    }
  });
  {
    ZmqPair pair(endpoint, true, kPingSize);
    byte message[kPingSize] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto _ : state) {
      if (!pair.Send(message, kPingSize) || !pair.Receive(message, kPingSize)) {
        state.SkipWithError("the peer went away");
      }
    }
    pair.Send(nullptr, 0);  // ends the peer
  }
  cpu.Report(state, peer);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ZmqMessages(benchmark::State& state, ioSize size) {
  const CpuMeter cpu;
  const TempFolder folder;
  const std::string endpoint = "ipc://" + folder.Socket();
  // A PAIR socket is not told of its peer's end: the streaming peer is
  // stopped by a signal instead.
  PeerProcess peer([&endpoint, size] {
    ZmqPair pair(endpoint, false, size);
    const std::vector<byte> message(size, 0x5a);
    while (pair.Send(message.data(), size)) {
    }
  });
  {
    ZmqPair pair(endpoint, true, size);
    std::vector<byte> message(size);
    for (auto _ : state) {
      if (!pair.Receive(message.data(), size)) state.SkipWithError("the peer went away");
    }
    peer.Stop();
  }
  cpu.Report(state, peer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

#endif

void Register(const std::string& name, const std::function<void(benchmark::State&)>& run) {
  benchmark::RegisterBenchmark(name.c_str(), run)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  // WARNING too: each run ends by cancelling the reader thread's recv.
  FLAGS_minloglevel = google::GLOG_ERROR;
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);

  const struct {
    ioSize size;
    const char* name;
  } kSizes[] = {{ioSize{4} << 10, "4KiB"}, {ioSize{1} << 20, "1MiB"}, {ioSize{8} << 20, "8MiB"}};
  const struct {
    Waiting waiting;
    const char* name;
  } kWaitings[] = {{Waiting::kSleepAtOnce, "sleepAtOnce"}, {Waiting::kAlwaysLook, "alwaysLook"}};
  for (const auto transport : {Transport::kUnix, Transport::kTcp}) {
    const std::string prefix = transport == Transport::kUnix ? "Unix" : "Tcp";
    Register(prefix + "PingPong/ostrel", [transport](benchmark::State& s) { ChannelRoundTrips(s, transport, true); });
    Register(prefix + "PingPong/unthreaded",
             [transport](benchmark::State& s) { ChannelRoundTrips(s, transport, false); });
    Register(prefix + "PingPong/baseline", [transport](benchmark::State& s) { RawRoundTrips(s, transport); });
    for (const auto& w : kWaitings) {
      if (transport != Transport::kUnix) break;
      const Waiting waiting = w.waiting;
      Register(prefix + "PingPong/" + w.name,
               [=](benchmark::State& s) { ChannelRoundTrips(s, transport, true, waiting); });
    }
    for (const auto& size : kSizes) {
      const std::string pair = prefix + "Throughput" + size.name;
      const ioSize bytes = size.size;
      Register(pair + "/ostrel", [=](benchmark::State& s) { ChannelMessages(s, transport, true, bytes); });
      Register(pair + "/unthreaded", [=](benchmark::State& s) { ChannelMessages(s, transport, false, bytes); });
      Register(pair + "/baseline", [=](benchmark::State& s) { RawMessages(s, transport, bytes); });
      for (const auto& w : kWaitings) {
        if (transport != Transport::kUnix) break;
        const Waiting waiting = w.waiting;
        Register(pair + "/" + w.name, [=](benchmark::State& s) { ChannelMessages(s, transport, true, bytes, waiting); });
      }
    }
  }
#ifdef OSTREL_BENCH_ZMQ
  Register("UnixChannelVsZmqPingPong/ostrel",
           [](benchmark::State& s) { ChannelRoundTrips(s, Transport::kUnix, true); });
  Register("UnixChannelVsZmqPingPong/baseline", ZmqRoundTrips);
  for (const auto& size : kSizes) {
    const std::string pair = std::string("UnixChannelVsZmq") + size.name;
    const ioSize bytes = size.size;
    Register(pair + "/ostrel", [=](benchmark::State& s) { ChannelMessages(s, Transport::kUnix, true, bytes); });
    Register(pair + "/baseline", [=](benchmark::State& s) { ZmqMessages(s, bytes); });
  }
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
