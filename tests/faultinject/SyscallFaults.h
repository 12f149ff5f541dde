#pragma once

// Fails a chosen system call of the library's own objects, linked into the
// test with the calls wrapped (ld --wrap; the ostrel_syscall_faults target
// brings the options along). Only watched calls are counted: opens of the
// watched path, and calls on a watched descriptor (one such an open returned,
// or one given to WatchDescriptor). The armed call gets its fault; every other
// call, counted or not, is the real one. One SyscallFaults at a time, used
// from one thread.
//
// Wrapped here: open, read, write, close, and the sockets' connect, accept4,
// recv, send, recvmsg and sendmsg. Wrappers of further calls use Active(), Watches() and Count()
// the same way, and Transfer() for calls that move bytes.

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

// The calls themselves, past the wrappers.
extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_close(int fd);
int __real_connect(int fd, const struct sockaddr* address, socklen_t length);
int __real_accept4(int fd, struct sockaddr* address, socklen_t* length, int flags);
ssize_t __real_recv(int fd, void* buffer, size_t size, int flags);
ssize_t __real_send(int fd, const void* buffer, size_t size, int flags);
ssize_t __real_recvmsg(int fd, struct msghdr* message, int flags);
ssize_t __real_sendmsg(int fd, const struct msghdr* message, int flags);
}

namespace Ostrel {
namespace Testing {

// What a failed call does instead of its work.
struct Fault {
  enum class Kind { kNone, kErrno, kShortCount, kEndOfFile };
  Kind kind = Kind::kNone;
  int error = 0;  // for kErrno

  static Fault Errno(int error) { return Fault{Kind::kErrno, error}; }
  // Moves 1 byte instead of what was asked.
  static Fault ShortCount() { return Fault{Kind::kShortCount, 0}; }
  // Returns 0 without moving anything.
  static Fault EndOfFile() { return Fault{Kind::kEndOfFile, 0}; }

  // "EINTR", "1-byte short count", "end of file", "none".
  std::string Name() const;
};

class SyscallFaults {
 public:
  // Fails the `failAt`th counted call (from 1; 0: none) with `fault`.
  explicit SyscallFaults(int failAt = 0, Fault fault = Fault());
  ~SyscallFaults();
  SyscallFaults(const SyscallFaults&) = delete;
  SyscallFaults& operator=(const SyscallFaults&) = delete;

  // Counts the opens of `path` from now on, and the calls on what they return.
  void WatchPath(const std::string& path);
  // Accepts on a watched descriptor are counted, and the calls on what they
  // return.
  void WatchDescriptor(int descriptor);
  // Counts the connects of every socket from now on, and the calls on each
  // socket so connected.
  void WatchConnects() { connects_ = true; }
  // Runs `hook` once, right after the next counted connect returns: what
  // another process might do between that call and the next.
  void AfterConnect(std::function<void()> hook) { afterConnect_ = std::move(hook); }
  // Counts nothing more; the trace stays.
  void StopWatching();

  // The names of the counted calls, in order.
  const std::vector<std::string>& Trace() const { return trace_; }
  // The descriptor the last counted open returned, or -1.
  int LastOpened() const { return lastOpened_; }

  // For wrappers: the instance in place, or null.
  static SyscallFaults* Active();
  bool WatchesPath(const char* path) const;
  bool Watches(int descriptor) const;
  bool WatchesConnects() const { return connects_; }
  // Counts a call named `call` and gives the fault to apply to it.
  Fault Count(const char* call);
  // Takes the hook AfterConnect set, leaving none.
  std::function<void()> TakeAfterConnect() { return std::move(afterConnect_); }
  // Remembers a descriptor a counted call made, or forgets a closed one.
  void Opened(int descriptor);
  void Closed(int descriptor);

  // A call that moves `size` bytes, done by `real(size)` unless `fault` says
  // otherwise: errno and -1, 1 byte, or 0.
  template <class Real>
  static ssize_t Transfer(const Fault& fault, size_t size, Real real);

 private:
  int failAt_;
  Fault fault_;
  int calls_ = 0;
  std::string path_;
  std::set<int> descriptors_;
  bool connects_ = false;
  int lastOpened_ = -1;
  std::function<void()> afterConnect_;
  std::vector<std::string> trace_;
};

// The descriptors this process holds open: a run that leaks one shows.
std::size_t OpenDescriptors();

template <class Real>
ssize_t SyscallFaults::Transfer(const Fault& fault, size_t size, Real real) {
  switch (fault.kind) {
    case Fault::Kind::kErrno:
      errno = fault.error;
      return -1;
    case Fault::Kind::kShortCount:
      return real(size < 1 ? size : 1);
    case Fault::Kind::kEndOfFile:
      return 0;
    case Fault::Kind::kNone:
      break;
  }
  return real(size);
}

}  // namespace Testing
}  // namespace Ostrel
