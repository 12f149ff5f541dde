#pragma once

// What the transfer tests share: recv's temporaries, FIFO and socket peers
// of this process, real captures and their message offsets.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Ostrel/MessageFraming.h>

#include "ToolRunner.h"

namespace Ostrel {
namespace Testing {

namespace fs = std::filesystem;

inline const std::string kEarlier = "DATA\n";

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files recv left beside `target` other than the target itself: its
// temporaries.
inline std::vector<std::string> Leftovers(const std::string& target) {
  std::vector<std::string> found;
  const fs::path path(target);
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("." + path.filename().string() + ".part-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Waits, in a bounded loop, until the recv `pid` holds a file open in
// `target`'s folder, other than `target`, with at least `bytes`: its
// temporary, which may have no name (O_TMPFILE), so the transfer is under
// way.
inline void AwaitTemporaryBytes(pid_t pid, const std::string& target, std::uintmax_t bytes) {
  const std::string folder = fs::path(target).parent_path().string() + "/";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      std::error_code unread;
      const std::string opened = fs::read_symlink(entry.path(), unread).string();
      struct stat status;
      if (!unread && opened.rfind(folder, 0) == 0 && opened != target && stat(entry.path().c_str(), &status) == 0 &&
          S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) >= bytes) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("recv never wrote " + std::to_string(bytes) + " bytes for " + target);
}

// Feeds a FIFO from this process: opens it once a reader has (in a bounded
// loop), writes `data`, and closes it at Close or destruction.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string data) : path_(std::move(path)), data_(std::move(data)) {
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((descriptor_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (descriptor_ < 0) return;
      fcntl(descriptor_, F_SETFL, 0);
      for (std::size_t at = 0; at < data_.size();) {
        const ssize_t n = write(descriptor_, data_.data() + at, data_.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
  }
  ~FifoWriter() { Close(); }
  void Close() {
    if (thread_.joinable()) thread_.join();
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
  }

 private:
  std::string path_, data_;
  int descriptor_ = -1;
  std::thread thread_;
};

// A number of a running process's /proc status, -1 when it has none (yet).
inline long StatusValue(pid_t pid, const std::string& field) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak resident set of a running process since its exec (VmHWM): what
// it allocated and touched, not what the forked test process had.
inline long HighWaterKiB(pid_t pid) {
  const long kib = StatusValue(pid, "VmHWM");
  if (kib < 0) throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
  return kib;
}

// Waits, in a bounded loop, until the peer has taken every byte written to
// `descriptor` (`request`: FIONREAD for a FIFO, SIOCOUTQ for a socket).
inline void AwaitDrained(int descriptor, unsigned long request) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int left = 0;
  while (ioctl(descriptor, request, &left) == 0 && left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (left > 0) throw std::runtime_error("the peer never took what was written");
}

// A real capture: send writing into a regular file.
inline std::string Capture(const TempDir& dir, const std::string& data, const std::string& chunk) {
  const std::string source = dir.File("capture-source"), capture = dir.File("capture");
  WriteFile(source, data);
  WriteFile(capture, "");
  const Finished sent = RunTool(dir, {"send", source, "--capture", capture, "--chunk", chunk});
  if (sent.code != 0) throw std::runtime_error("send into a file failed: " + sent.err);
  return ReadFile(capture);
}

// The offsets of the length fields of a capture's messages, end marker last.
inline std::vector<std::size_t> MessageOffsets(const std::string& stream) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at + Ostrel::Core::kMessageLengthSize <= stream.size();) {
    offsets.push_back(at);
    const auto length = Ostrel::Core::DecodeMessageLength(reinterpret_cast<const Ostrel::byte*>(&stream[at]));
    if (length == 0) break;
    at += Ostrel::Core::kMessageLengthSize + length;
  }
  return offsets;
}

inline std::string Length(std::uint64_t length) {
  std::string field(Ostrel::Core::kMessageLengthSize, '\0');
  Ostrel::Core::EncodeMessageLength(length, reinterpret_cast<Ostrel::byte*>(&field[0]));
  return field;
}

// `address` (unix:/path, or tcp://127.0.0.1:port, tcp://:port) as a socket
// address of this process's own; its length.
inline socklen_t LocalSocketAddress(const std::string& address, sockaddr_storage* where) {
  *where = sockaddr_storage{};
  if (address.rfind("unix:", 0) == 0) {
    auto* unix = reinterpret_cast<sockaddr_un*>(where);
    unix->sun_family = AF_UNIX;
    std::strncpy(unix->sun_path, address.c_str() + 5, sizeof unix->sun_path - 1);
    return sizeof(sockaddr_un);
  }
  auto* inet = reinterpret_cast<sockaddr_in*>(where);
  inet->sin_family = AF_INET;
  inet->sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  inet->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof(sockaddr_in);
}

}  // namespace Testing
}  // namespace Ostrel
