/*
 * Wrappers named by the linker's --wrap convention stand in for system calls, so that a test can
 * trace the calls on chosen descriptors and fail one of them by its number. A wrapper looks up the
 * active SyscallFaults and goes straight to the __real_ call when there is none, or when the path
 * or descriptor is not watched. Otherwise Count records the call and hands back its fault, applied
 * in place or through Transfer. Open, connect and accept4 add to the watched descriptors and close
 * removes from them, so a socket is followed until it is closed. None of this state is locked: use
 * it from one thread.
 */
#include "SyscallFaults.h"

#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

#include <filesystem>

namespace Ostrel {
namespace Testing {
namespace {

// The constructor sets this and the destructor clears it without looking whose it is, so only one
// SyscallFaults may live at a time.
SyscallFaults* active = nullptr;

}  // namespace

std::string Fault::Name() const {
  switch (kind) {
    case Kind::kErrno: {
      const char* name = ::strerrorname_np(error);
      // strerrorname_np gives null for a number it does not know, which must not reach
      // std::string.
      return name != nullptr ? name : "errno " + std::to_string(error);
    }
    case Kind::kShortCount:
      return "1-byte short count";
    case Kind::kEndOfFile:
      return "end of file";
    case Kind::kNone:
      break;
  }
  return "none";
}

SyscallFaults::SyscallFaults(int failAt, Fault fault) : failAt_(failAt), fault_(fault) { active = this; }

SyscallFaults::~SyscallFaults() { active = nullptr; }

void SyscallFaults::WatchPath(const std::string& path) { path_ = path; }

void SyscallFaults::WatchDescriptor(int descriptor) { descriptors_.insert(descriptor); }

void SyscallFaults::StopWatching() {
  // The trace and the call count stay, so a test can stop watching, clean up unrecorded and then
  // read the trace.
  path_.clear();
  descriptors_.clear();
  connects_ = false;
}

SyscallFaults* SyscallFaults::Active() { return active; }

// The text must match exactly: another spelling of the same file is not watched.
bool SyscallFaults::WatchesPath(const char* path) const { return !path_.empty() && path_ == path; }

bool SyscallFaults::Watches(int descriptor) const { return descriptor >= 0 && descriptors_.count(descriptor) != 0; }

Fault SyscallFaults::Count(const char* call) {
  trace_.push_back(call);
  // Calls are numbered from 1 across all watched descriptors. In a life of connect, send, recvmsg
  // and close, failAt_ 3 fails recvmsg; a retry of it is call 4 and goes through.
  return ++calls_ == failAt_ ? fault_ : Fault();
}

void SyscallFaults::Opened(int descriptor) {
  // A failed open leaves -1 here, but never enters the watched set.
  lastOpened_ = descriptor;
  if (descriptor >= 0) descriptors_.insert(descriptor);
}

void SyscallFaults::Closed(int descriptor) { descriptors_.erase(descriptor); }

std::size_t OpenDescriptors() {
  // The count includes the descriptor the iterator itself holds on the folder, so only the
  // difference between two results means anything.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

}  // namespace Testing
}  // namespace Ostrel

using Ostrel::Testing::Fault;
using Ostrel::Testing::SyscallFaults;

namespace {

// recvmsg and sendmsg as Transfer does the other calls: a short count moves
// 1 byte of the first piece that has room.
template <class Real>
ssize_t TransferMessage(const char* call, int fd, const msghdr* message, int flags, Real real) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return real(fd, message, flags);
  size_t size = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) size += message->msg_iov[i].iov_len;
  return SyscallFaults::Transfer(faults->Count(call), size, [&](size_t n) {
    // The whole size passes the caller's message untouched, with all its pieces.
    if (n == size) return real(fd, message, flags);
    msghdr shorter = *message;
    iovec piece{};
    for (size_t i = 0; i < message->msg_iovlen; ++i) {
      // Empty pieces are skipped, since they have no byte to move. With pieces of 0, 8 and 2492
      // bytes and n of 1, the call gets the first byte of the 8-byte piece.
      if (message->msg_iov[i].iov_len != 0) {
        piece = {message->msg_iov[i].iov_base, n};
        break;
      }
    }
    shorter.msg_iov = &piece;
    shorter.msg_iovlen = 1;
    return real(fd, &shorter, flags);
  });
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->WatchesPath(path)) return __real_open(path, flags, mode);
  const Fault fault = faults->Count("open");
  if (fault.kind == Fault::Kind::kErrno) {
    errno = fault.error;
    return -1;
  }
  const int descriptor = __real_open(path, flags, mode);
  faults->Opened(descriptor);
  return descriptor;
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return __real_read(fd, buffer, size);
  return SyscallFaults::Transfer(faults->Count("read"), size, [&](size_t n) { return __real_read(fd, buffer, n); });
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return __real_write(fd, buffer, size);
  return SyscallFaults::Transfer(faults->Count("write"), size, [&](size_t n) { return __real_write(fd, buffer, n); });
}

// A failed close still closes, as Linux does: nothing leaks.
int __wrap_close(int fd) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return __real_close(fd);
  // Unwatched before the real close, because the kernel may give the same number to an unrelated
  // descriptor afterwards.
  faults->Closed(fd);
  const Fault fault = faults->Count("close");
  const int result = __real_close(fd);
  if (fault.kind == Fault::Kind::kErrno) {
    errno = fault.error;
    return -1;
  }
  return result;
}

int __wrap_connect(int fd, const struct sockaddr* address, socklen_t length) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !(faults->WatchesConnects() || faults->Watches(fd))) {
    return __real_connect(fd, address, length);
  }
  // Watched even if the connect is then failed, so the close that follows is still traced.
  if (!faults->Watches(fd)) faults->Opened(fd);
  const Fault fault = faults->Count("connect");
  if (fault.kind == Fault::Kind::kErrno) {
    errno = fault.error;
    return -1;
  }
  const int result = __real_connect(fd, address, length);
  // The hook may make system calls of its own, which would overwrite the errno the caller is to
  // see.
  const int error = errno;
  const std::function<void()> hook = faults->TakeAfterConnect();
  if (hook) hook();
  errno = error;
  return result;
}

int __wrap_accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return __real_accept4(fd, address, length, flags);
  const Fault fault = faults->Count("accept");
  // The real accept4 is not reached, so a queued connection stays queued and a retry can still
  // take it.
  if (fault.kind == Fault::Kind::kErrno) {
    errno = fault.error;
    return -1;
  }
  const int accepted = __real_accept4(fd, address, length, flags);
  if (accepted >= 0) faults->Opened(accepted);
  return accepted;
}

ssize_t __wrap_recv(int fd, void* buffer, size_t size, int flags) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return __real_recv(fd, buffer, size, flags);
  return SyscallFaults::Transfer(faults->Count("recv"), size,
                                 [&](size_t n) { return __real_recv(fd, buffer, n, flags); });
}

ssize_t __wrap_send(int fd, const void* buffer, size_t size, int flags) {
  SyscallFaults* faults = SyscallFaults::Active();
  if (faults == nullptr || !faults->Watches(fd)) return __real_send(fd, buffer, size, flags);
  return SyscallFaults::Transfer(faults->Count("send"), size,
                                 [&](size_t n) { return __real_send(fd, buffer, n, flags); });
}

ssize_t __wrap_recvmsg(int fd, struct msghdr* message, int flags) {
  return TransferMessage("recvmsg", fd, message, flags,
                         [](int f, const msghdr* m, int g) { return __real_recvmsg(f, const_cast<msghdr*>(m), g); });
}

ssize_t __wrap_sendmsg(int fd, const struct msghdr* message, int flags) {
  return TransferMessage("sendmsg", fd, message, flags, __real_sendmsg);
}
}
