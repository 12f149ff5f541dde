#pragma once

// What the frame link tests share: the bytes of a frame, with its number at
// both ends so that a frame cut from two others shows, the process's open
// descriptors and /dev/shm's entries to compare before and after, a wait for
// a condition with a generous bound, and a pipe a child tells its readiness
// through.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Ostrel/Types.h>

#include "BytePattern.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Testing {

inline void FillFrame(byte* data, std::uint64_t sequence, ioSize size) {
  for (ioSize j = 0; j < size; ++j) data[j] = PayloadByte(7, static_cast<std::size_t>(sequence), j);
  if (size >= 16) {
    std::memcpy(data, &sequence, 8);
    std::memcpy(data + size - 8, &sequence, 8);
  }
}

inline bool FrameIsWhole(const byte* data, std::uint64_t sequence, ioSize size) {
  std::vector<byte> expected(size);
  FillFrame(expected.data(), sequence, size);
  return std::memcmp(expected.data(), data, size) == 0;
}

// The descriptors open in this process.
inline std::size_t OpenDescriptors() { return FolderEntries("/proc/self/fd").size(); }

// /dev/shm's entries that could be ours: other programs on the machine come
// and go there, and anything of ours would carry the library's name.
inline std::vector<std::string> ShmEntries() {
  std::vector<std::string> entries;
  for (const std::string& name : FolderEntries("/dev/shm")) {
    if (name.find("ostrel") != std::string::npos || name.find("frame") != std::string::npos) {
      entries.push_back(name);
    }
  }
  return entries;
}

// True when a line of /proc/self/maps holds `text`.
inline bool MapsMention(const std::string& text) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Polls `done` until it holds or `bound` has passed (never a measure of
// speed: the bound only keeps a broken build from hanging).
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The read end of a pipe a child writes one byte to once it is ready.
class ReadySignal {
 public:
  ReadySignal() {
    if (::pipe(ends_) != 0) throw std::runtime_error("pipe");
  }
  ~ReadySignal() {
    ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;
  // In the child.
  void Tell() {
    const char one = 1;
    (void)!::write(ends_[1], &one, 1);
  }
  // In the parent: true once told, false when the child ended first.
  bool Await() {
    ::close(ends_[1]);
    ends_[1] = -1;
    char one;
    return ::read(ends_[0], &one, 1) == 1;
  }

 private:
  int ends_[2];
};

}  // namespace Testing
}  // namespace Ostrel
