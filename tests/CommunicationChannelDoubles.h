#pragma once

// Streams and handlers for the channel tests: an in-memory pipe whose Read
// blocks like a FIFO's, an output that records each Write, a recording
// handler, and an alarm-based watchdog (no thread, so forking stays safe).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/MessageFraming.h>
#include <Ostrel/RefCounted.h>

// Payload and PayloadByte, the messages these tests send.
#include "BytePattern.h"

namespace Ostrel {
namespace Testing {

using Core::IByteDataInput;
using Core::IByteDataOutput;
using Core::IDataAvailableHandler;

// Ends the process with exit code 124 and a note when a test hangs. alarm()
// is per process and not inherited by fork children.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds) {
    signal(SIGALRM, [](int) {
      const char note[] = "watchdog: the test hung\n";
      (void)!write(2, note, sizeof note - 1);
      _exit(124);
    });
    alarm(seconds);
  }
  ~Watchdog() { alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

inline std::string LengthOnly(std::uint64_t length) {
  Ostrel::byte field[Ostrel::Core::kMessageLengthSize];
  Ostrel::Core::EncodeMessageLength(length, field);
  return std::string(reinterpret_cast<const char*>(field), sizeof field);
}

inline std::string Frame(const std::string& payload) { return LengthOnly(payload.size()) + payload; }

// Bytes written are read in order. Read blocks until `size` bytes are there
// or the writing side is closed, then moves what it can: a short count means
// the end, as with a named pipe read through its Default protocol. Thread-safe.
class MemoryPipe : public Core::RefCounted<Core::IByteDataInputOutput> {
 public:
  enum class OnCancel { kNothing, kClose, kThrow };

  explicit MemoryPipe(OnCancel onCancel = OnCancel::kNothing, std::function<void()> onDestroy = nullptr)
      : onCancel_(onCancel), onDestroy_(std::move(onDestroy)) {}

  ioSize Read(byte* buffer, ioSize size) override {
    std::unique_lock<std::mutex> hold(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return failReads_ || closed_ || data_.size() - position_ >= size; });
    if (failReads_) throw std::runtime_error("input failed");
    const ioSize count = std::min<ioSize>(size, data_.size() - position_);
    if (count > 0) std::memcpy(buffer, data_.data() + position_, count);
    position_ += count;
    changed_.notify_all();
    return count;
  }

  ioSize Write(const byte* buffer, ioSize size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return 0;
    data_.append(reinterpret_cast<const char*>(buffer), size);
    changed_.notify_all();
    return size;
  }

  // Cancel of the input side (the channel only ever cancels its input).
  void Cancel() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++cancels_;
    if (onCancel_ == OnCancel::kThrow) throw std::runtime_error("cancel failed");
    if (onCancel_ == OnCancel::kClose) {
      closed_ = true;
      changed_.notify_all();
    }
  }

  void Feed(const std::string& bytes) { Write(reinterpret_cast<const byte*>(bytes.data()), bytes.size()); }
  // The peer closes its end: pending and later Reads end short.
  void Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Pending and later Reads throw.
  void FailReads() {
    std::lock_guard<std::mutex> hold(mutex_);
    failReads_ = true;
    changed_.notify_all();
  }
  // Bytes handed out by Read so far.
  ioSize Consumed() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return position_;
  }
  // Waits until `count` Reads have started (the latest may still be pending).
  void WaitForReads(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return reads_ >= count; });
  }
  int Cancels() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return cancels_;
  }

 protected:
  ~MemoryPipe() override {
    if (onDestroy_) onDestroy_();
  }

 private:
  const OnCancel onCancel_;
  const std::function<void()> onDestroy_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  ioSize position_ = 0;
  int reads_ = 0;
  int cancels_ = 0;
  bool closed_ = false;
  bool failReads_ = false;
};

// Keeps every Write as one string. `limit` caps the count each Write returns.
class RecordingOutput : public Core::RefCounted<IByteDataOutput> {
 public:
  explicit RecordingOutput(ioSize limit = ~ioSize{0}) : limit_(limit) {}

  ioSize Write(const byte* buffer, ioSize size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (throwOnWrite_ == static_cast<int>(writes_.size())) throw std::runtime_error("output failed");
    writes_.emplace_back(reinterpret_cast<const char*>(buffer), size);
    return std::min(size, limit_);
  }

  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return writes_;
  }
  // The Write with this index (0 = the first) throws.
  void ThrowOnWrite(int index) { throwOnWrite_ = index; }

 private:
  const ioSize limit_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  int throwOnWrite_ = -1;
};

// Records each WritePieces call as one entry, head and body together; its
// Writes are recorded as RecordingOutput's.
class RecordingPiecesOutput : public RecordingOutput, public virtual Core::IByteDataOutputPieces {
 public:
  explicit RecordingPiecesOutput(ioSize limit = ~ioSize{0}) : RecordingOutput(limit), limit_(limit) {}

  ioSize WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize) override {
    std::lock_guard<std::mutex> hold(mutex_);
    pieces_.push_back(std::string(reinterpret_cast<const char*>(head), headSize) +
                      std::string(reinterpret_cast<const char*>(body), bodySize));
    return std::min(bodySize, limit_);
  }

  std::vector<std::string> Pieces() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pieces_;
  }

 private:
  const ioSize limit_;
  mutable std::mutex mutex_;
  std::vector<std::string> pieces_;
};

// Records the length of each call; `also` runs inside the call.
class RecordingHandler : public IDataAvailableHandler {
 public:
  explicit RecordingHandler(std::function<void(ioSize)> also = nullptr) : also_(std::move(also)) {}

  void OnDataAvailable(ioSize size) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      sizes_.push_back(size);
      called_.notify_all();
    }
    if (also_) also_(size);
  }

  std::vector<ioSize> Sizes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sizes_;
  }
  void WaitForCalls(std::size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    called_.wait(hold, [&] { return sizes_.size() >= count; });
  }

 private:
  const std::function<void(ioSize)> also_;
  mutable std::mutex mutex_;
  std::condition_variable called_;
  std::vector<ioSize> sizes_;
};

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return open_; });
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace Testing
}  // namespace Ostrel
