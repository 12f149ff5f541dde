/*
 * Puts a frame link's pool into memory that two processes share and passes it over a Unix socket.
 * The sender calls Create, which makes, maps and seals the file, then SendGreeting with the
 * descriptor Create gave out. The receiver calls ReceiveGreeting, then Map with the geometry and
 * descriptor that came, so the file is checked before a FramePool exists to read it through.
 * Between a successful mmap and the FramePool that takes it over, nothing owns the mapping, and
 * each failing path there has to unmap it by hand.
 */
#include "FramePool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/exception/info.hpp>
#include <glog/logging.h>

#include <Ostrel/Exceptions.h>

#include "RetryInterrupted.h"
#include "SocketCalls.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

namespace {

const char kMakeFailed[] = "Failed to make the frame pool";

// More than one descriptor is refused, so room for a few shows the excess
// rather than losing it to truncation.
constexpr std::size_t kDescriptorRoom = 8;

// munmap needs the length given to mmap, so callers pass the poolSize the mapping was made with.
void Unmap(byte* base, ioSize size) {
  if (base != nullptr) ::munmap(base, static_cast<std::size_t>(size));
}

}  // namespace

ioSize PageSize() {
  static const ioSize size = static_cast<ioSize>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::shared_ptr<FramePool> FramePool::Create(const PoolGeometry& geometry, const std::string& text,
                                             Descriptor* forReceiver) {
  // Without MFD_ALLOW_SEALING the file would refuse every F_ADD_SEALS below.
  Descriptor file(::memfd_create("ostrel-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) BOOST_THROW_EXCEPTION(SocketError(text, kMakeFailed, errno));
  // A new memory file is empty: it needs its size before mmap populates the pages, and before
  // F_SEAL_GROW forbids growth.
  if (RetryInterrupted([&] { return ::ftruncate(file.get(), static_cast<off_t>(geometry.poolSize)); }) != 0) {
    BOOST_THROW_EXCEPTION(SocketError(text, kMakeFailed, errno));
  }
  // MAP_POPULATE touches every page now, so the first frames do not pay for
  // faulting them in.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(geometry.poolSize), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, file.get(), 0);
  if (mapped == MAP_FAILED) BOOST_THROW_EXCEPTION(SocketError(text, kMakeFailed, errno));
  byte* const base = static_cast<byte*>(mapped);
  // FUTURE_WRITE keeps this mapping writable and refuses every later
  // writable mapping and write(2), whoever holds a descriptor.
  bool futureWrite = true;
  // The seals come after mmap, since FUTURE_WRITE would refuse the writable mapping made above.
  // F_SEAL_SEAL closes the set, so no seal can be added later.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    futureWrite = false;
    // EINVAL is how a kernel that does not know the seal answers; the other seals are then tried
    // without it. A different error ends the call at once.
    if (error != EINVAL || ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      Unmap(base, geometry.poolSize);
      BOOST_THROW_EXCEPTION(SocketError(text, kMakeFailed, error));
    }
    LOG(WARNING) << "The kernel has no F_SEAL_FUTURE_WRITE: the frame pool of " << text
                 << " is kept from its receiver by a read-only descriptor alone";
  }
  // A descriptor opened read-only, so that even without the seal the
  // receiver cannot map the pool writable.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  // Opening through /proc gives a new open file with its own access mode; a dup would share the
  // writable one.
  Descriptor readOnly(RetryInterrupted([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!readOnly) {
    const int error = errno;
    // When the read-only open fails, the writable descriptor may go out in its place only if
    // FUTURE_WRITE is set, since the seal then refuses writes through it.
    if (!futureWrite) {
      Unmap(base, geometry.poolSize);
      BOOST_THROW_EXCEPTION(SocketError(text, kMakeFailed, error));
    }
    readOnly = std::move(file);
  }
  *forReceiver = std::move(readOnly);
  // The constructor is private, which rules out make_shared. The mapping keeps the memory alive
  // without a descriptor on this side.
  return std::shared_ptr<FramePool>(new FramePool(base, geometry));
}

std::shared_ptr<FramePool> FramePool::Map(const Descriptor& descriptor, const PoolGeometry& geometry,
                                          std::string* fault) {
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    *fault = "the pool's descriptor is not a file";
    return nullptr;
  }
  const int seals = ::fcntl(descriptor.get(), F_GET_SEALS);
  if (seals < 0) {
    *fault = "the pool's descriptor is not a memory file";
    return nullptr;
  }
  if ((seals & F_SEAL_SHRINK) == 0) {
    *fault = "the pool is not sealed against shrinking";
    return nullptr;
  }
  // The size can be relied on only because the shrink seal was checked first: unsealed, the file
  // could be cut after this test. A larger file passes, and just poolSize bytes of it are mapped.
  if (static_cast<ioSize>(status.st_size) < geometry.poolSize) {
    *fault = "the pool holds " + std::to_string(status.st_size) + " bytes, less than the " +
             std::to_string(geometry.poolSize) + " its greeting announced";
    return nullptr;
  }
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(geometry.poolSize), PROT_READ, MAP_SHARED | MAP_POPULATE,
                        descriptor.get(), 0);
  if (mapped == MAP_FAILED) {
    *fault = "the pool cannot be mapped: " + ErrnoText(errno);
    return nullptr;
  }
  // Mapped PROT_READ, so a write through Slot() of this pool would fault. The descriptor stays the
  // caller's.
  return std::shared_ptr<FramePool>(new FramePool(static_cast<byte*>(mapped), geometry));
}

FramePool::~FramePool() { Unmap(base_, geometry_.poolSize); }

int SendGreeting(int socket, const PoolGeometry& geometry, int descriptor) {
  byte greeting[kGreetingSize];
  EncodeGreeting(geometry.slotSize, geometry.slotCount, greeting);
  iovec piece{greeting, sizeof greeting};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* attached = CMSG_FIRSTHDR(&message);
  attached->cmsg_level = SOL_SOCKET;
  attached->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux 20 bytes
  // against 24 for one int.
  attached->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(attached), &descriptor, sizeof(int));
  // MSG_NOSIGNAL turns a receiver that has gone into EPIPE, returned below, instead of a SIGPIPE.
  const ssize_t sent = RetryInterrupted([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
  if (sent < 0) return errno;
  // A Unix stream socket takes a message this small whole or not at all.
  return sent == static_cast<ssize_t>(sizeof greeting) ? 0 : EPROTO;
}

GreetingEnd ReceiveGreeting(int socket, int cancel, std::chrono::milliseconds timeout, PoolGeometry* geometry,
                            Descriptor* descriptor, std::string* fault) {
  // One deadline for the whole loop, so a sender that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  byte greeting[kGreetingSize];
  std::size_t got = 0;
  std::vector<Descriptor> received;
  bool truncated = false;
  while (got < kGreetingSize) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (left.count() <= 0) return GreetingEnd::kTimedOut;
    pollfd watched[2] = {{socket, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int ready =
        RetryInterrupted([&] { return ::poll(watched, cancel >= 0 ? 2 : 1, static_cast<int>(left.count())); });
    if (ready < 0) {
      *fault = "waiting for the greeting failed: " + ErrnoText(errno);
      return GreetingEnd::kRefused;
    }
    // Looked at before the socket, so a cancel wins over bytes that are ready at the same moment.
    if (cancel >= 0 && (watched[1].revents & POLLIN) != 0) return GreetingEnd::kCancelled;
    if (ready == 0) continue;
    // Asks only for what is missing: with 10 bytes in, the next read takes at most kGreetingSize -
    // 10, and later bytes stay in the socket.
    iovec piece{greeting + got, kGreetingSize - got};
    alignas(cmsghdr) char control[CMSG_SPACE(kDescriptorRoom * sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps a wakeup with nothing to read from blocking past the deadline; EAGAIN
    // goes back to poll.
    const ssize_t count =
        RetryInterrupted([&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (count < 0) {
      *fault = "reading the greeting failed: " + ErrnoText(errno);
      return GreetingEnd::kRefused;
    }
    // Take ownership of whatever came first, so that every path closes it.
    for (cmsghdr* at = CMSG_FIRSTHDR(&message); at != nullptr; at = CMSG_NXTHDR(&message, at)) {
      if (at->cmsg_level != SOL_SOCKET || at->cmsg_type != SCM_RIGHTS) continue;
      // The payload's length over the size of one descriptor: for two, CMSG_LEN(8) - CMSG_LEN(0)
      // is 8, and 8 / 4 gives 2.
      const std::size_t n = (at->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < n; ++i) {
        int one;
        std::memcpy(&one, CMSG_DATA(at) + i * sizeof(int), sizeof(int));
        received.emplace_back(one);
      }
    }
    truncated = truncated || (message.msg_flags & MSG_CTRUNC) != 0;
    // End of stream, tested after the descriptors are taken over so that those which came with it
    // are closed too.
    if (count == 0) {
      *fault = "the sender left before its greeting was whole";
      return GreetingEnd::kRefused;
    }
    got += static_cast<std::size_t>(count);
  }
  // Judged over all reads together, since a greeting that arrives in parts may bring descriptors
  // with more than one of them.
  if (truncated || received.size() != 1) {
    *fault = truncated ? "more descriptors than one came with the greeting"
                       : std::to_string(received.size()) + " descriptors came with the greeting, not one";
    return GreetingEnd::kRefused;
  }
  *fault = DecodeGreeting(greeting, kGreetingSize, PageSize(), geometry);
  if (!fault->empty()) return GreetingEnd::kRefused;
  *descriptor = std::move(received.front());
  return GreetingEnd::kReceived;
}

}  // namespace Core
}  // namespace Ostrel
