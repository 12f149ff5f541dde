// Arbitrary text as lines of /proc/self/mountinfo, where mount points and
// sources are chosen by whoever mounts. The parser must refuse what lacks the
// kernel's layout and never read past a field; what it accepts must hold up.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MountInfo.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "MountInfoFuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Ostrel::Platform::Internal;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto entry = ParseMountInfoLine(line)) {
      // Unescaping only ever shortens a field, and no field is invented.
      Require(entry->mountPoint.size() <= line.size(), "mount point longer than its line");
      Require(entry->source.size() <= line.size(), "source longer than its line");
      Require(!entry->fsType.empty(), "accepted a line without a type");
      const std::string name = VolumeName(entry->mountPoint);
      Require(name.size() <= entry->mountPoint.size(), "volume name longer than its mount point");
      ServerAddress(*entry);
    }
    start = end + 1;
  }
  return 0;
}
