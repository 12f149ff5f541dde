// The shared-memory frame link (FrameLink.h) between two processes, against
// a plain copy, raw socket messages, the channel over a Unix socket and a
// Boost.Interprocess message queue.
//
// FrameLinkCopy<size>: the peer sends with the copy path, Send(bytes, size),
//   one copy into a free slot; the timed side receives each frame and
//   releases it unread. Baseline: one memcpy of the same size between two
//   warm buffers, in this process alone.
// FrameLinkLoan<size>: the peer loans a slot, writes the frame's number and
//   the time into its first 16 bytes and sends the slot; the timed side
//   receives, checks the number and releases. No other byte is touched, so
//   the size matters to the pool alone. Baseline: the same announcement and
//   release as raw messages on a Unix socket pair, one blocking send and
//   recv a side, at most 4 frames out: what any slot protocol between two
//   processes costs at least.
// FrameLinkCopy1MiB/slots16, FrameLinkLoan1MiB/slots16: the same with 16
//   slots: what 4 slots cost in waits for the slots' round trip.
// FrameLinkVsChannel8MiB: the copy path against CommunicationChannel over a
//   Unix socket, whose timed side reads each message into a buffer of its own
//   (as SocketBench's UnixThroughput8MiB/ostrel).
// FrameLinkVsMessageQueue8MiB: against a Boost.Interprocess message_queue of
//   4 messages of 8 MiB: a copy in, a copy out.
// FrameLinkDeadReceiver, FrameLinkDeadSender: SIGKILL of the peer while it
//   holds every slot (the receiver, 4 views out) or has lent every slot (the
//   sender, waiting in Loan); timed until the sender has loaned all 4 slots
//   back, or until the receiver's Receive returns empty. Baseline: until recv
//   on a Unix socket pair sees the killed peer's end: the kernel alone.
//   Pools of 4 slots of 8 MiB; "pool128MiB" rows of 4 of 32 MiB.
//
// Pools hold 4 slots of the frame's size unless said otherwise: the sender
// runs up to 4 frames ahead. The timed side is the receiver but in FrameLinkDeadReceiver.
// Counters, per frame unless said otherwise, "peer_" ones the forked peer's,
// the others the timed process's (all its threads):
//   us                 wall time per frame; Dead*: the run's median event
//   us_max             Dead*: the run's longest event
//   cpu_per_iteration  CPU seconds of both processes
//   faults             minor page faults (ru_minflt)
//   switches           voluntary context switches (ru_nvcsw): each is a
//                      thread that slept and was woken
//   peer_send_us, peer_loan_us, receive_us, release_us
//                      wall time in Send, Loan, Receive, Release
//   peer_send_cpu_us   Copy rows: the producer thread's CPU time in Send:
//                      the copy, and the announcement's write (about as
//                      long as peer_send_us in the Loan rows)
//   copy_share         peer_send_cpu_us over us
//   hop_us             Loan rows: from just before Send to Receive's return
//   kernel_us          Dead*: the run's median time until a socket of the
//                      killed peer's own shows its end: the kernel's share

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <glog/logging.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/FrameLink.h>
#include <Ostrel/SocketListener.h>

#include "BenchBuffer.h"
#include "ChannelLoops.h"
#include "PeerProcess.h"

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;
using namespace Ostrel::Bench;
namespace ipc = boost::interprocess;

typedef std::chrono::steady_clock Clock;

constexpr ioSize kMiB = ioSize{1} << 20;
constexpr std::uint32_t kSlots = 4;
// Taken before the timing starts: the first frames wait for the peer's start.
constexpr int kWarmFrames = 2 * kSlots;
// How long a side waits for its peer before the run is called failed.
constexpr std::chrono::milliseconds kPatience(5000);
// bench/ratios runs each row 15 times (5 rounds, 3 layouts): shorter than
// the usual second keeps the program's whole run under three minutes.
constexpr double kMinSeconds = 0.2;
constexpr int kDeathEvents = 20;
// The killed process unmaps its pool before its sockets close: the pool's
// size counts in how soon its death shows.
constexpr ioSize kDeathSlotSize = 8 * kMiB;
constexpr ioSize kBigDeathSlotSize = 32 * kMiB;
constexpr int kBigDeathEvents = 8;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds of the calling thread: a copy is CPU time, a wait for a slot
// is not.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Nanoseconds on the clock both processes read alike (CLOCK_MONOTONIC).
std::uint64_t StampNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A name of its own in the abstract namespace for each run: nothing on disk.
SocketAddress UniqueAddress(const char* scheme) {
  static int next = 0;
  return SocketAddress::Parse(std::string(scheme) + "@ostrel-bench-" + std::to_string(getpid()) + "-" +
                              std::to_string(next++));
}

FramePoolOptions Pool(ioSize slotSize, std::uint32_t slots = kSlots) {
  FramePoolOptions pool;
  pool.slotSize = slotSize;
  pool.slotCount = slots;
  return pool;
}

SocketOptions SameUser() {
  SocketOptions options;
  options.requireSameUser = true;
  return options;
}

// Minor page faults and voluntary context switches of this process so far.
struct Usage {
  long faults = 0;
  long switches = 0;

  static Usage Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Usage{usage.ru_minflt, usage.ru_nvcsw};
  }
  Usage operator-(const Usage& before) const { return Usage{faults - before.faults, switches - before.switches}; }
};

// A stretch of the timed loop: its wall time and what the process did in it.
class Window {
 public:
  Window() : usage_(Usage::Now()), start_(Clock::now()) {}
  void Close() {
    seconds_ = Since(start_);
    usage_ = Usage::Now() - usage_;
  }
  double seconds() const { return seconds_; }
  const Usage& usage() const { return usage_; }

 private:
  Usage usage_;
  Clock::time_point start_;
  double seconds_ = 0;
};

// What the peer measured of itself, in a page shared across the fork; read
// once the peer has ended.
struct PeerCounts {
  std::uint64_t frames = 0;
  Usage usage;
  double loanSeconds = 0;  // over all frames
  double sendSeconds = 0;
  double sendCpuSeconds = 0;
};

class SharedCounts {
 public:
  SharedCounts()
      : page_(mmap(nullptr, sizeof(PeerCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    if (page_ == MAP_FAILED) std::abort();
    counts_ = new (page_) PeerCounts();
  }
  ~SharedCounts() { munmap(page_, sizeof(PeerCounts)); }
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;

  PeerCounts* operator->() const { return counts_; }

 private:
  void* page_;
  PeerCounts* counts_;
};

// The per-frame counters of a timed loop over `window`, and of the peer.
void ReportWindow(benchmark::State& state, const Window& window, const PeerCounts* peer = nullptr) {
  const double frames = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["us"] = window.seconds() / frames * 1e6;
  state.counters["faults"] = static_cast<double>(window.usage().faults) / frames;
  state.counters["switches"] = static_cast<double>(window.usage().switches) / frames;
  if (peer == nullptr || peer->frames == 0) return;
  const double sent = static_cast<double>(peer->frames);
  state.counters["peer_faults"] = static_cast<double>(peer->usage.faults) / sent;
  state.counters["peer_switches"] = static_cast<double>(peer->usage.switches) / sent;
  state.counters["peer_send_us"] = peer->sendSeconds / sent * 1e6;
  if (peer->loanSeconds > 0) state.counters["peer_loan_us"] = peer->loanSeconds / sent * 1e6;
  if (peer->sendCpuSeconds > 0) {
    state.counters["peer_send_cpu_us"] = peer->sendCpuSeconds / sent * 1e6;
    state.counters["copy_share"] = state.counters["peer_send_cpu_us"] / state.counters["us"];
  }
}

// --- the frame link ---

// Takes `count` frames and lets each go; false when the link ended first.
bool Drain(FrameReceiver& receiver, int count) {
  for (int i = 0; i < count; ++i) {
    if (!receiver.Receive(kPatience)) return false;
  }
  return true;
}

// The copy path: the peer sends until the link has ended.
void StreamCopies(const SocketAddress& address, ioSize size, std::uint32_t slots, PeerCounts* counts) {
  const ApartBuffer source(size, 0x5a);
  const auto sender = FrameSender::Connect(address, Pool(size, slots), SameUser());
  const Usage before = Usage::Now();
  for (;;) {
    const Clock::time_point start = Clock::now();
    const double cpu = ThreadCpuSeconds();
    if (!sender->Send(source.data(), size)) break;
    counts->sendCpuSeconds += ThreadCpuSeconds() - cpu;
    counts->sendSeconds += Since(start);
    ++counts->frames;
  }
  counts->usage = Usage::Now() - before;
}

// The loan path: each frame's number and the time it went in its first
// bytes, nothing else.
void StreamLoans(const SocketAddress& address, ioSize size, std::uint32_t slots, PeerCounts* counts) {
  const auto sender = FrameSender::Connect(address, Pool(size, slots), SameUser());
  const Usage before = Usage::Now();
  for (std::uint64_t sequence = 0;; ++sequence) {
    const Clock::time_point start = Clock::now();
    FrameSlot slot = sender->Loan();
    const Clock::time_point loaned = Clock::now();
    if (!slot) break;
    const std::uint64_t stamp[2] = {sequence, StampNow()};
    std::memcpy(slot.data(), stamp, sizeof stamp);
    if (!sender->Send(std::move(slot), size)) break;
    counts->loanSeconds += std::chrono::duration<double>(loaned - start).count();
    counts->sendSeconds += Since(loaned);
    ++counts->frames;
  }
  counts->usage = Usage::Now() - before;
}

void LinkCopy(benchmark::State& state, ioSize size, std::uint32_t slots = kSlots) {
  const CpuMeter cpu;
  const SharedCounts counts;
  const SocketAddress address = UniqueAddress("shm:");
  const auto listener = FrameListener::Create(address);
  PeerProcess peer([&] { StreamCopies(address, size, slots, counts.operator->()); });
  Window window;
  {
    // Its end ends the link: the peer's next Send fails.
    const auto receiver = listener->Accept(kPatience);
    if (!receiver || !Drain(*receiver, kWarmFrames)) {
      state.SkipWithError("no frames came");
      peer.Stop();
      return;
    }
    window = Window();
    for (auto _ : state) {
      if (!receiver->Receive()) {
        state.SkipWithError("the sender went away");
        break;
      }
    }
    window.Close();
  }
  cpu.Report(state, peer);
  ReportWindow(state, window, counts.operator->());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void LinkLoan(benchmark::State& state, ioSize size, std::uint32_t slots = kSlots) {
  const CpuMeter cpu;
  const SharedCounts counts;
  const SocketAddress address = UniqueAddress("shm:");
  const auto listener = FrameListener::Create(address);
  PeerProcess peer([&] { StreamLoans(address, size, slots, counts.operator->()); });
  Window window;
  double receiving = 0, releasing = 0, hops = 0;
  {
    const auto receiver = listener->Accept(kPatience);
    if (!receiver || !Drain(*receiver, kWarmFrames)) {
      state.SkipWithError("no frames came");
      peer.Stop();
      return;
    }
    window = Window();
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      FrameView frame = receiver->Receive();
      const Clock::time_point received = Clock::now();
      std::uint64_t stamp[2] = {~std::uint64_t{0}, 0};
      if (frame) std::memcpy(stamp, frame.data(), sizeof stamp);
      if (!frame || stamp[0] != frame.sequence()) {
        state.SkipWithError(frame ? "a frame's bytes were not the sender's" : "the sender went away");
        break;
      }
      hops += static_cast<double>(StampNow() - stamp[1]) * 1e-9;
      frame.Release();
      receiving += std::chrono::duration<double>(received - start).count();
      releasing += Since(received);
    }
    window.Close();
  }
  cpu.Report(state, peer);
  ReportWindow(state, window, counts.operator->());
  const double frames = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["receive_us"] = receiving / frames * 1e6;
  state.counters["release_us"] = releasing / frames * 1e6;
  state.counters["hop_us"] = hops / frames * 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// --- the baselines ---

void Memcpy(benchmark::State& state, ioSize size) {
  const ApartBuffer source(size, 0x5a);
  const ApartBuffer target(size, 0, source.data());
  for (int i = 0; i < 2; ++i) std::memcpy(target.data(), source.data(), static_cast<std::size_t>(size));
  const double cpuBefore = CpuSeconds(RUSAGE_SELF);
  Window window;
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), static_cast<std::size_t>(size));
    benchmark::ClobberMemory();
  }
  window.Close();
  ReportWindow(state, window);
  state.counters["cpu_per_iteration"] =
      benchmark::Counter(CpuSeconds(RUSAGE_SELF) - cpuBefore, benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

bool SendAll(int fd, const void* data, std::size_t size) {
  const byte* at = static_cast<const byte*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, void* data, std::size_t size) {
  byte* at = static_cast<byte*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connected Unix socket pair, each end closed once.
class SocketPair {
 public:
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) std::abort();
  }
  ~SocketPair() {
    Close(0);
    Close(1);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int operator[](int end) const { return ends_[end]; }
  void Close(int end) {
    if (ends_[end] >= 0) close(ends_[end]);
    ends_[end] = -1;
  }

 private:
  int ends_[2];
};

// The raw form of an announcement: "frame N is in slot S, L bytes".
struct Announcement {
  std::uint64_t sequence;
  std::uint64_t size;
  std::uint32_t slot;
  std::uint32_t unused;
};

constexpr std::size_t kPage = 4096;

void RawLoan(benchmark::State& state, ioSize size) {
  const CpuMeter cpu;
  const SharedCounts counts;
  // A page a slot, shared across the fork: the frame's number goes there.
  void* const shared = mmap(nullptr, kSlots * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) std::abort();
  byte* const pages = static_cast<byte*>(shared);
  SocketPair sockets;
  PeerProcess peer([&] {
    sockets.Close(0);
    std::vector<std::uint32_t> free;
    for (std::uint32_t slot = 0; slot < kSlots; ++slot) free.push_back(slot);
    const Usage before = Usage::Now();
    for (std::uint64_t sequence = 0;; ++sequence) {
      const Clock::time_point start = Clock::now();
      if (free.empty()) {
        std::uint32_t released = 0;
        if (!RecvAll(sockets[1], &released, sizeof released) || released >= kSlots) break;
        free.push_back(released);
      }
      const Clock::time_point loaned = Clock::now();
      const std::uint32_t slot = free.back();
      free.pop_back();
      std::memcpy(pages + slot * kPage, &sequence, sizeof sequence);
      const Announcement announcement{sequence, size, slot, 0};
      if (!SendAll(sockets[1], &announcement, sizeof announcement)) break;
      counts->loanSeconds += std::chrono::duration<double>(loaned - start).count();
      counts->sendSeconds += Since(loaned);
      ++counts->frames;
    }
    counts->usage = Usage::Now() - before;
  });
  sockets.Close(1);
  Window window;
  const auto take = [&] {
    Announcement announcement{};
    if (!RecvAll(sockets[0], &announcement, sizeof announcement) || announcement.slot >= kSlots) return false;
    std::uint64_t written = 0;
    std::memcpy(&written, pages + announcement.slot * kPage, sizeof written);
    return written == announcement.sequence && SendAll(sockets[0], &announcement.slot, sizeof announcement.slot);
  };
  bool ok = true;
  for (int i = 0; i < kWarmFrames && ok; ++i) ok = take();
  window = Window();
  for (auto _ : state) {
    if (!ok || !take()) {
      state.SkipWithError("the sender went away");
      break;
    }
  }
  window.Close();
  sockets.Close(0);  // the peer's next recv or send fails
  cpu.Report(state, peer);
  munmap(shared, kSlots * kPage);
  ReportWindow(state, window, counts.operator->());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void ChannelCopy(benchmark::State& state, ioSize size) {
  const CpuMeter cpu;
  const SocketAddress address = UniqueAddress("unix:");
  const auto listener = SocketListener::Create(address);
  PeerProcess peer([&] {
    const auto socket = DataInputOutputSocket::Connect(address);
    StreamMessages(*CommunicationChannel::Create(socket, socket, false), size);
  });
  Window window;
  {
    // Its end closes the socket: the peer's next Write fails.
    const auto socket = listener->Accept(kPatience);
    if (!socket) {
      state.SkipWithError("the sender did not come");
      peer.Stop();
      return;
    }
    const auto channel = CommunicationChannel::Create(socket, socket, true);
    const ApartBuffer message(size);
    bool ok = true;
    for (int i = 0; i < kWarmFrames && ok; ++i) ok = ReadMessage(*channel, true, message.data(), size);
    window = Window();
    for (auto _ : state) {
      if (!ok || !ReadMessage(*channel, true, message.data(), size)) {
        state.SkipWithError("the sender went away");
        break;
      }
    }
    window.Close();
  }
  cpu.Report(state, peer);
  ReportWindow(state, window);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A message queue's name of its own, removed before and after: a run leaves
// nothing in /dev/shm.
class QueueName {
 public:
  QueueName() : name_("ostrel-bench-" + std::to_string(getpid()) + "-" + std::to_string(next_++)) {
    ipc::message_queue::remove(name_.c_str());
  }
  ~QueueName() { ipc::message_queue::remove(name_.c_str()); }
  QueueName(const QueueName&) = delete;
  QueueName& operator=(const QueueName&) = delete;

  const char* c_str() const { return name_.c_str(); }

 private:
  static int next_;
  const std::string name_;
};

int QueueName::next_ = 0;

void QueueCopy(benchmark::State& state, ioSize size) {
  const CpuMeter cpu;
  const QueueName name;
  ipc::message_queue queue(ipc::create_only, name.c_str(), kSlots, static_cast<std::size_t>(size));
  // A queue tells nobody of its peer's end: the peer is stopped by a signal.
  PeerProcess peer([&] {
    ipc::message_queue theirs(ipc::open_only, name.c_str());
    const ApartBuffer message(size, 0x5a);
    for (;;) theirs.send(message.data(), static_cast<std::size_t>(size), 0);
  });
  const ApartBuffer message(size);
  const auto take = [&] {
    ipc::message_queue::size_type got = 0;
    unsigned int priority = 0;
    return queue.timed_receive(message.data(), static_cast<std::size_t>(size), got, priority,
                               boost::posix_time::microsec_clock::universal_time() +
                                   boost::posix_time::milliseconds(kPatience.count())) &&
           got == size;
  };
  bool ok = true;
  for (int i = 0; i < kWarmFrames && ok; ++i) ok = take();
  Window window;
  for (auto _ : state) {
    if (!ok || !take()) {
      state.SkipWithError("the sender went away");
      break;
    }
  }
  window.Close();
  peer.Stop();
  cpu.Report(state, peer);
  ReportWindow(state, window);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// --- a dead peer ---

double Median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// The run's median and longest event, and the median of the kernel's share.
void ReportEvents(benchmark::State& state, const std::vector<double>& seconds, const std::vector<double>& kernel) {
  if (seconds.empty()) return;
  state.counters["us"] = Median(seconds) * 1e6;
  state.counters["us_max"] = *std::max_element(seconds.begin(), seconds.end()) * 1e6;
  if (!kernel.empty()) state.counters["kernel_us"] = Median(kernel) * 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One end of a socket pair left with the peer, the other watched by a
// thread of ours: its end shows once the kernel has closed the killed
// peer's descriptors, the link's socket among them. Made before the fork,
// watched after it.
class TellTale {
 public:
  TellTale() = default;
  ~TellTale() {
    if (watcher_.joinable()) watcher_.join();
  }
  TellTale(const TellTale&) = delete;
  TellTale& operator=(const TellTale&) = delete;

  void Watch() {
    sockets_.Close(1);
    watcher_ = std::thread([this] {
      byte none = 0;
      while (recv(sockets_[0], &none, 1, 0) > 0) {
      }
      seen_ = Clock::now();
    });
  }
  // Seconds from `start` until the end showed.
  double SecondsFrom(Clock::time_point start) {
    watcher_.join();
    return std::chrono::duration<double>(seen_ - start).count();
  }

 private:
  SocketPair sockets_;
  std::thread watcher_;
  Clock::time_point seen_;
};

// The peer receives every slot's frame, keeps the views, says so, and waits
// for a frame that never comes.
void HoldEveryFrame(FrameListener& listener) {
  const auto receiver = listener.Accept(kPatience);
  if (!receiver) return;
  std::vector<FrameView> held;
  for (std::uint32_t i = 0; i < kSlots; ++i) held.push_back(receiver->Receive(kPatience));
  const byte ready = 1;
  receiver->Write(&ready, 1);
  receiver->Receive();
}

// Sends a 1-byte frame in every slot.
bool LendEverySlot(FrameSender& sender) {
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    std::optional<FrameSlot> slot = sender.Loan(kPatience);
    if (!slot) return false;
    slot->data()[0] = 1;
    if (!sender.Send(std::move(*slot), 1)) return false;
  }
  return true;
}

void DeadReceiver(benchmark::State& state, ioSize slotSize) {
  const SocketAddress address = UniqueAddress("shm:");
  const auto listener = FrameListener::Create(address);
  std::vector<double> events, kernel;
  for (auto _ : state) {
    TellTale tellTale;
    // Forked before this iteration's threads: the last one's are joined.
    PeerProcess peer([&] { HoldEveryFrame(*listener); });
    tellTale.Watch();
    const auto sender = FrameSender::Connect(address, Pool(slotSize), SameUser());
    byte ready = 0;
    if (!LendEverySlot(*sender) || sender->Read(&ready, 1) != 1) {
      state.SkipWithError("the receiver did not take every frame");
      peer.Stop();
      break;
    }
    const Clock::time_point start = Clock::now();
    peer.Kill();
    std::vector<FrameSlot> back;
    while (back.size() < kSlots) {
      std::optional<FrameSlot> slot = sender->Loan(kPatience);
      if (!slot) break;
      back.push_back(std::move(*slot));
    }
    const double seconds = Since(start);
    if (back.size() < kSlots || !sender->HasEnded()) {
      state.SkipWithError("the sender did not get its slots back");
      break;
    }
    state.SetIterationTime(seconds);
    events.push_back(seconds);
    kernel.push_back(tellTale.SecondsFrom(start));
  }
  ReportEvents(state, events, kernel);
}

void DeadSender(benchmark::State& state, ioSize slotSize) {
  const SocketAddress address = UniqueAddress("shm:");
  const auto listener = FrameListener::Create(address);
  std::vector<double> events, kernel;
  for (auto _ : state) {
    TellTale tellTale;
    PeerProcess peer([&] {
      const auto sender = FrameSender::Connect(address, Pool(slotSize), SameUser());
      if (LendEverySlot(*sender)) sender->Loan();  // every slot is lent: waits to be killed
    });
    tellTale.Watch();
    const auto receiver = listener->Accept(kPatience);
    std::vector<FrameView> held;
    for (std::uint32_t i = 0; receiver && i < kSlots; ++i) {
      FrameView frame = receiver->Receive(kPatience);
      if (!frame) break;
      held.push_back(std::move(frame));
    }
    if (held.size() < kSlots) {
      state.SkipWithError("the sender did not send every slot");
      peer.Stop();
      break;
    }
    const Clock::time_point start = Clock::now();
    peer.Kill();
    const FrameView after = receiver->Receive(kPatience);
    const double seconds = Since(start);
    if (after || !receiver->HasEnded()) {
      state.SkipWithError("the receiver did not see the end");
      break;
    }
    state.SetIterationTime(seconds);
    events.push_back(seconds);
    kernel.push_back(tellTale.SecondsFrom(start));
  }
  ReportEvents(state, events, kernel);
}

void RawDeadPeer(benchmark::State& state) {
  std::vector<double> events;
  for (auto _ : state) {
    SocketPair sockets;
    PeerProcess peer([&] {
      sockets.Close(0);
      const byte ready = 1;
      byte none = 0;
      if (SendAll(sockets[1], &ready, 1)) recv(sockets[1], &none, 1, 0);
    });
    sockets.Close(1);
    byte ready = 0;
    if (!RecvAll(sockets[0], &ready, 1)) {
      state.SkipWithError("the peer did not start");
      break;
    }
    const Clock::time_point start = Clock::now();
    peer.Kill();
    const bool ended = recv(sockets[0], &ready, 1, 0) == 0;
    const double seconds = Since(start);
    if (!ended) {
      state.SkipWithError("the socket did not end");
      break;
    }
    state.SetIterationTime(seconds);
    events.push_back(seconds);
  }
  ReportEvents(state, events, {});
}

// `frames` 0: as many as take kMinSeconds. A count of its own spares a big
// pool's making and filling in each of the library's trial runs.
void Register(const std::string& name, const std::function<void(benchmark::State&)>& run, int frames = 0) {
  benchmark::internal::Benchmark* row = benchmark::RegisterBenchmark(name.c_str(), run)->UseRealTime();
  if (frames > 0) {
    row->Iterations(frames);
  } else {
    row->MinTime(kMinSeconds);
  }
}

void RegisterEvents(const std::string& name, const std::function<void(benchmark::State&)>& run,
                    int events = kDeathEvents) {
  benchmark::RegisterBenchmark(name.c_str(), run)->UseManualTime()->Iterations(events);
}

}  // namespace

int main(int argc, char** argv) {
  // Each run ends by dropping a link or cancelling a channel's reader.
  FLAGS_minloglevel = google::GLOG_ERROR;
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);

  // The frames of a fixed count take about kMinSeconds here.
  const struct {
    ioSize size;
    const char* name;
    int copies, loans;
  } kSizes[] = {{kMiB, "1MiB", 0, 0}, {8 * kMiB, "8MiB", 0, 0}, {32 * kMiB, "32MiB", 150, 8000}};
  for (const auto& size : kSizes) {
    const ioSize bytes = size.size;
    Register(std::string("FrameLinkCopy") + size.name + "/ostrel", [=](benchmark::State& s) { LinkCopy(s, bytes); },
             size.copies);
    Register(std::string("FrameLinkCopy") + size.name + "/baseline", [=](benchmark::State& s) { Memcpy(s, bytes); });
    Register(std::string("FrameLinkLoan") + size.name + "/ostrel", [=](benchmark::State& s) { LinkLoan(s, bytes); },
             size.loans);
    Register(std::string("FrameLinkLoan") + size.name + "/baseline", [=](benchmark::State& s) { RawLoan(s, bytes); });
  }
  // With 16 slots: how much of a frame's time is the slots' round trip.
  Register("FrameLinkCopy1MiB/slots16", [=](benchmark::State& s) { LinkCopy(s, kMiB, 16); });
  Register("FrameLinkLoan1MiB/slots16", [=](benchmark::State& s) { LinkLoan(s, kMiB, 16); });
  const ioSize eight = 8 * kMiB;
  Register("FrameLinkVsChannel8MiB/ostrel", [=](benchmark::State& s) { LinkCopy(s, eight); });
  Register("FrameLinkVsChannel8MiB/baseline", [=](benchmark::State& s) { ChannelCopy(s, eight); });
  Register("FrameLinkVsMessageQueue8MiB/ostrel", [=](benchmark::State& s) { LinkCopy(s, eight); });
  Register("FrameLinkVsMessageQueue8MiB/baseline", [=](benchmark::State& s) { QueueCopy(s, eight); });
  RegisterEvents("FrameLinkDeadReceiver/ostrel", [](benchmark::State& s) { DeadReceiver(s, kDeathSlotSize); });
  RegisterEvents("FrameLinkDeadReceiver/pool128MiB", [](benchmark::State& s) { DeadReceiver(s, kBigDeathSlotSize); },
                 kBigDeathEvents);
  RegisterEvents("FrameLinkDeadReceiver/baseline", RawDeadPeer);
  RegisterEvents("FrameLinkDeadSender/ostrel", [](benchmark::State& s) { DeadSender(s, kDeathSlotSize); });
  RegisterEvents("FrameLinkDeadSender/pool128MiB", [](benchmark::State& s) { DeadSender(s, kBigDeathSlotSize); },
                 kBigDeathEvents);
  RegisterEvents("FrameLinkDeadSender/baseline", RawDeadPeer);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
