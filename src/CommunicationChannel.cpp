#include <Ostrel/CommunicationChannel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <stdexcept>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <glog/logging.h>

#include <Ostrel/Exceptions.h>
#include <Ostrel/MessageFraming.h>

namespace Ostrel {
namespace Core {

namespace {

// One Read of the 8 bytes; anything short of them counts as the end marker.
ioSize ReadLength(IByteDataInput& input) {
  byte header[kMessageLengthSize] = {};
  if (input.Read(header, kMessageLengthSize) != kMessageLengthSize) {
    return 0;
  }
  return DecodeMessageLength(header);
}

// The reader thread's buffer, and the current message. It grows without being
// cleared: a payload is handed on only once every byte of it has been read,
// so an announced length costs address space, not memory, until its bytes
// arrive. The allocation does not throw, so that a sanitizer's allocator can
// refuse an absurd length the way the plain one does.
class GrowingBuffer {
 public:
  // Room for `size` bytes; the old bytes are not kept. Throws std::bad_alloc
  // when it cannot be had.
  byte* Reserve(ioSize size) {
    if (size > capacity_) {
      if (size > static_cast<ioSize>(std::numeric_limits<std::ptrdiff_t>::max())) {
        throw std::bad_alloc();
      }
      bytes_.reset();  // the old bytes are not needed: keep the peak down
      capacity_ = 0;
      bytes_.reset(new (std::nothrow) byte[static_cast<std::size_t>(size)]);
      if (!bytes_) {
        throw std::bad_alloc();
      }
      capacity_ = size;
    }
    return bytes_.get();
  }

  byte* data() const { return bytes_.get(); }
  void Swap(GrowingBuffer& other) noexcept {
    bytes_.swap(other.bytes_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<byte[]> bytes_;
  ioSize capacity_ = 0;
};

// Waking a sleeping thread costs tens of microseconds, more than a message
// hop between two processes; a waiter that looks for a while first is usually
// served without sleeping. But a look holds a core, and where cores are
// scarce it is the very core the thread it waits for needs: then the look
// only delays what it waits for, and sleeps in the end anyway.
enum class LookEnd { kFound, kRanOut, kLostCore };

// A gap this long between two glances at the clock, which come well under a
// microsecond apart, means the thread was off its core: another thread, of
// this process or any other, wanted it.
constexpr std::chrono::microseconds kLostCoreGap(10);

// Looks until `ready` holds, the budget runs out or the thread loses its
// core. `ready` reads atomics only; the waiter re-checks under the lock.
template <class Ready>
LookEnd LookFor(std::chrono::microseconds budget, Ready ready) {
  auto glance = std::chrono::steady_clock::now();
  const auto until = glance + budget;
  for (unsigned round = 1; !ready(); ++round) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (round % 16 == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - glance > kLostCoreGap) {
        return ready() ? LookEnd::kFound : LookEnd::kLostCore;
      }
      if (now >= until) {
        return LookEnd::kRanOut;
      }
      glance = now;
    }
  }
  return LookEnd::kFound;
}

// Decides, wait by wait, whether to look first. A look pays when it finds
// what it waits for within its budget without losing its core; one that runs
// out or loses its core has the next waits sleep at once, a run four times
// the last one (kBackOff at first, at most kLongestBackOff), followed by one
// look to learn whether looking pays again. A look that pays halves the run
// the next failure starts from. So looks go on where at least about two in
// three pay: on free cores, where a round trip keeps looking; a peer that
// needs this very core, or writes now and then, soon has the waiters sleep.
// A failure costs a whole budget and a success saves one wake-up, hence the
// lopsided steps. Shared by concurrent waiters without a lock: a lost update
// costs one look, or one sleep.
class LookOrSleep {
 public:
  explicit LookOrSleep(CommunicationChannel::Waiting waiting) : waiting_(waiting) {}

  // True when `ready` held before this returned; false: go and sleep.
  template <class Ready>
  bool Look(std::chrono::microseconds budget, Ready ready) {
    if (ready()) {
      return true;
    }
    switch (waiting_) {
      case CommunicationChannel::Waiting::kSleepAtOnce:
        return false;
      case CommunicationChannel::Waiting::kAlwaysLook:
        return LookFor(budget, ready) == LookEnd::kFound;
      case CommunicationChannel::Waiting::kAdaptive:
        break;
    }
    const unsigned skip = skip_.load(std::memory_order_relaxed);
    if (skip > 0) {
      skip_.store(skip - 1, std::memory_order_relaxed);
      return false;
    }
    const LookEnd look = LookFor(budget, ready);
    const unsigned backOff = backOff_.load(std::memory_order_relaxed);
    if (look == LookEnd::kFound) {
      if (backOff != 0) {
        backOff_.store(backOff / 2, std::memory_order_relaxed);
      }
      return true;
    }
    const unsigned next = backOff == 0 ? kBackOff : std::min(4 * backOff, kLongestBackOff);
    backOff_.store(next, std::memory_order_relaxed);
    skip_.store(next, std::memory_order_relaxed);
    return ready();
  }

 private:
  static constexpr unsigned kBackOff = 1;
  static constexpr unsigned kLongestBackOff = 64;
  const CommunicationChannel::Waiting waiting_;
  std::atomic<unsigned> backOff_{0};  // the last run of sleeps; 0 while looks pay
  std::atomic<unsigned> skip_{0};     // sleeps left before the next look
};

// A round trip through both reader threads takes up to about this long on a
// virtual machine, over sockets too; a Read that starts waiting right after a
// Write spans it.
constexpr std::chrono::microseconds kReaderLook(100);
// The consumer takes a held message in one or a few copies, which for a large
// message last longer than a wake-up: the reader thread looks for as long as
// copying it takes here (about 32 us a MiB), within a bound.
constexpr std::chrono::microseconds kThreadLook(10);
constexpr ioSize kCopiedPerMicrosecond = 8 << 10;
constexpr std::chrono::microseconds kLongestThreadLook(260);

std::chrono::microseconds ThreadLookFor(ioSize length) {
  const ioSize longestCopy = static_cast<ioSize>((kLongestThreadLook - kThreadLook).count());
  return kThreadLook + std::chrono::microseconds(std::min(length / kCopiedPerMicrosecond, longestCopy));
}

constexpr ioSize kNoLimit = std::numeric_limits<ioSize>::max();

}  // namespace

struct CommunicationChannel::State {
  explicit State(Waiting waiting) : readerLook(waiting) {}

  // Guards everything below.
  boost::mutex lock;
  // The reader thread waits here until the current message is consumed.
  boost::condition_variable threadCondition;
  // Read waits here until a message is held or none can come.
  boost::condition_variable readerCondition;

  // Trades places with the reader thread's buffer instead of being copied
  // into: writing over bytes the consumer's core has just read costs about
  // as much as moving them through the pipe.
  GrowingBuffer message;
  ioSize messageLength = 0;
  ioSize readPosition = 0;  // 0 while dataAvailable is false
  IDataAvailableHandler* handler = nullptr;
  // Whether Read looks for a message before it sleeps.
  LookOrSleep readerLook;
  // Written under the lock; atomic so that a spinning waiter may peek, and on
  // a cache line of their own, so that the peeking does not slow the writer
  // of the fields above.
  alignas(64) std::atomic<bool> dataAvailable{false};
  std::atomic<bool> threadEnded{false};  // no message will come any more
  std::atomic<bool> stopping{false};     // the destructor is stopping the thread

  bool ShouldAwakeReaderPredicate() const { return dataAvailable || threadEnded || stopping; }
  // On the reader thread only.
  bool ShouldAwakeThreadPredicate() const {
    return !dataAvailable || boost::this_thread::interruption_requested();
  }
};

boost::intrusive_ptr<IDataChannel> CommunicationChannel::Create(boost::intrusive_ptr<IByteDataInput> input,
                                                                boost::intrusive_ptr<IByteDataOutput> output,
                                                                bool threaded) {
  return MakeObject<IDataChannel, CommunicationChannel>(std::move(input), std::move(output), threaded);
}

boost::intrusive_ptr<IDataChannel> CommunicationChannel::Create(boost::intrusive_ptr<IByteDataInput> input,
                                                                boost::intrusive_ptr<IByteDataOutput> output,
                                                                bool threaded, IDataAvailableHandler* handler) {
  return MakeObject<IDataChannel, CommunicationChannel>(std::move(input), std::move(output), threaded, handler,
                                                        kNoLimit);
}

boost::intrusive_ptr<IDataChannel> CommunicationChannel::Create(boost::intrusive_ptr<IByteDataInput> input,
                                                                boost::intrusive_ptr<IByteDataOutput> output,
                                                                bool threaded, IDataAvailableHandler* handler,
                                                                ioSize largestMessage) {
  return MakeObject<IDataChannel, CommunicationChannel>(std::move(input), std::move(output), threaded, handler,
                                                        largestMessage);
}

boost::intrusive_ptr<IDataChannel> CommunicationChannel::Create(boost::intrusive_ptr<IByteDataInput> input,
                                                                boost::intrusive_ptr<IByteDataOutput> output,
                                                                bool threaded, IDataAvailableHandler* handler,
                                                                ioSize largestMessage, Waiting waiting) {
  return MakeObject<IDataChannel, CommunicationChannel>(std::move(input), std::move(output), threaded, handler,
                                                        largestMessage, waiting);
}

CommunicationChannel::CommunicationChannel(boost::intrusive_ptr<IByteDataInput> input,
                                           boost::intrusive_ptr<IByteDataOutput> output, bool threaded)
    : CommunicationChannel(std::move(input), std::move(output), threaded, nullptr, kNoLimit) {}

CommunicationChannel::CommunicationChannel(boost::intrusive_ptr<IByteDataInput> input,
                                           boost::intrusive_ptr<IByteDataOutput> output, bool threaded,
                                           IDataAvailableHandler* handler, ioSize largestMessage)
    : CommunicationChannel(std::move(input), std::move(output), threaded, handler, largestMessage,
                           Waiting::kAdaptive) {}

CommunicationChannel::CommunicationChannel(boost::intrusive_ptr<IByteDataInput> input,
                                           boost::intrusive_ptr<IByteDataOutput> output, bool threaded,
                                           IDataAvailableHandler* handler, ioSize largestMessage,
                                           Waiting waiting)
    : threaded_(threaded),
      largestMessage_(largestMessage),
      waiting_(waiting),
      input_(std::move(input)),
      output_(std::move(output)),
      // The one place the output's side for two pieces is looked for: an
      // interface, never a concrete class.
      pieces_(dynamic_cast<IByteDataOutputPieces*>(output_.get())),
      state_(std::make_shared<State>(waiting)) {
  if (!input_) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("input stream is null")));
  }
  if (!output_) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("output stream is null")));
  }
  // Before the thread starts: no message may slip past unannounced.
  state_->handler = handler;
  if (threaded_) {
    thread_.reset(new boost::thread(&CommunicationChannel::RunReader, this, state_));
  }
}

CommunicationChannel::~CommunicationChannel() {
  if (!thread_) {
    return;
  }
  thread_->interrupt();
  try {
    input_->Cancel();
  } catch (...) {
    // Nobody to tell: a destructor lets nothing out, and the join below still
    // ends the thread once its Read returns.
  }
  if (thread_->get_id() == boost::this_thread::get_id()) {
    // Dropped by a handler on the reader thread, which cannot join itself.
    // It holds the state and the input on its own and ends at its next
    // interruption point, right after the handler returns. The lock may be
    // held by this very thread, and nobody else can reach the state: leave it.
    thread_->detach();
    return;
  }
  {
    boost::lock_guard<boost::mutex> hold(state_->lock);
    state_->stopping = true;
  }
  state_->readerCondition.notify_all();
  state_->threadCondition.notify_one();
  // A destroying thread that is itself interrupted must still wait: the reader
  // thread may not yet have taken its own references.
  boost::this_thread::disable_interruption keepWaiting;
  try {
    thread_->join();
  } catch (...) {
    // join throws only for a thread joining itself, excluded above.
  }
  thread_.reset();
}

void CommunicationChannel::RunReader(CommunicationChannel* channel, std::shared_ptr<State> state) {
  try {
    channel->Thread();
  } catch (const boost::thread_interrupted&) {
    // Stopped by the destructor.
  } catch (...) {
    // The input, the handler or an allocation failed: the thread ends as at
    // the end marker, and the process goes on.
  }
  // `channel` may be gone by now; only the state is used.
  {
    boost::lock_guard<boost::mutex> hold(state->lock);
    state->threadEnded = true;
  }
  state->readerCondition.notify_all();
}

void CommunicationChannel::Thread() {
  // A handler may destroy the channel: after the first handler call nothing
  // is reached through `this`.
  const std::shared_ptr<State> state = state_;
  const boost::intrusive_ptr<IByteDataInput> input = input_;
  const ioSize largest = largestMessage_;
  LookOrSleep threadLook(waiting_);
  GrowingBuffer buffer;
  for (;;) {
    boost::this_thread::interruption_point();
    const ioSize length = ReadLength(*input);
    if (length == 0) {
      return;
    }
    if (length > largest) {
      LOG(WARNING) << "Channel message of " << length << " bytes announced, above the largest accepted ("
                   << largest << "): no more messages are read";
      return;
    }
    byte* payload = buffer.Reserve(length);
    if (input->Read(payload, length) != length) {
      return;  // the peer went away mid-message
    }
    boost::this_thread::interruption_point();
    {
      boost::unique_lock<boost::mutex> hold(state->lock);
      state->message.Swap(buffer);
      state->messageLength = length;
      state->dataAvailable = true;
      if (state->handler != nullptr) {
        state->handler->OnDataAvailable(length);
      }
    }
    // Woken after the unlock, the reader does not run into the held lock.
    state->readerCondition.notify_one();
    boost::this_thread::interruption_point();
    threadLook.Look(ThreadLookFor(length), [&state] { return !state->dataAvailable; });
    // Only this thread sets the flag: once seen clear it stays clear.
    if (state->dataAvailable) {
      boost::unique_lock<boost::mutex> hold(state->lock);
      while (!state->ShouldAwakeThreadPredicate()) {
        state->threadCondition.wait(hold);
      }
    }
    boost::this_thread::interruption_point();
  }
}

ioSize CommunicationChannel::Read(byte* buffer, ioSize size) {
  if (!threaded_) {
    return input_->Read(buffer, size);
  }
  // Our own reference: a destruction that wakes this Read must not pull the
  // lock from under it.
  const std::shared_ptr<State> state = state_;
  state->readerLook.Look(kReaderLook, [&state] { return state->ShouldAwakeReaderPredicate(); });
  boost::unique_lock<boost::mutex> hold(state->lock);
  while (!state->ShouldAwakeReaderPredicate()) {
    state->readerCondition.wait(hold);
  }
  if (!state->dataAvailable) {
    return 0;
  }
  const ioSize rest = state->messageLength - state->readPosition;
  const ioSize count = std::min(size, rest);
  if (count > 0) {
    std::memcpy(buffer, state->message.data() + state->readPosition, static_cast<std::size_t>(count));
  }
  state->readPosition += count;
  if (state->readPosition == state->messageLength) {
    state->dataAvailable = false;
    state->readPosition = 0;
    hold.unlock();
    state->threadCondition.notify_one();
  }
  return count;
}

void CommunicationChannel::SetDataAvailableHandler(IDataAvailableHandler* handler) {
  boost::lock_guard<boost::mutex> hold(state_->lock);
  state_->handler = handler;
}

bool CommunicationChannel::IsDataAvaliable() const {
  boost::lock_guard<boost::mutex> hold(state_->lock);
  return state_->dataAvailable;
}

ioSize CommunicationChannel::ReadHeader() { return ReadLength(*input_); }

ioSize CommunicationChannel::Write(const byte* data, ioSize size) {
  byte header[kMessageLengthSize];
  EncodeMessageLength(size, header);
  if (pieces_ != nullptr) {
    return pieces_->WritePieces(header, kMessageLengthSize, data, size);
  }
  output_->Write(header, kMessageLengthSize);
  return output_->Write(data, size);
}

}  // namespace Core
}  // namespace Ostrel
