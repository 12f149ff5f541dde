/*
 * Turns the text of /proc/self/mountinfo into MountEntry values and answers two questions about
 * them. ReadMountInfo hands each line to ParseMountInfoLine and keeps what that accepts;
 * VolumeName and ServerAddress then work on the parsed strings alone, without asking the system
 * again. The one piece of changing shared state is an atomic counter of reads.
 */
#include "MountInfo.h"

#include <arpa/inet.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace Ostrel {
namespace Platform {
namespace Internal {
namespace {

std::atomic<long> mountInfoReads{0};

const char* const kNetworkFileSystems[] = {
    "nfs",  "nfs4", "cifs",   "smb3",      "smbfs",      "9p",         "afs",         "ceph",
    "coda", "ncpfs", "lustre", "glusterfs", "davfs",      "fuse.sshfs", "sshfs",       "fuse.glusterfs",
    "fuse.rclone", "fuse.s3fs",
};

// The kernel writes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // True only when three characters follow the backslash, so a shorter tail is copied as it
    // stands. "a\040b" becomes "a b": the octal digits give 32, and i skips past them.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        text += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    text += field[i];
  }
  return text;
}

}  // namespace

std::optional<MountEntry> ParseMountInfoLine(const std::string& line) {
  std::istringstream fields(line);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) {
    words.push_back(word);
  }
  // id, parent, major:minor, root, mount point, options, optional fields,
  // "-", type, source, super options.
  std::size_t separator = 6;
  // A line may have no optional field or several, so the "-" is looked for from index 6, the first
  // place it can stand.
  while (separator < words.size() && words[separator] != "-") {
    ++separator;
  }
  // Type and source must follow the "-"; super options may be missing. With "-" at index 6 this
  // asks for at least 9 words, which also makes words[0] to words[4] exist below. A line without
  // "-" ends here too.
  if (separator + 2 >= words.size()) {
    return std::nullopt;
  }
  MountEntry entry;
  char colon = 0;
  // For "36" and "98:0" the stream holds "36 98:0" and yields id 36, major 98, the colon and minor
  // 0.
  std::istringstream numbers(words[0] + " " + words[2]);
  if (!(numbers >> entry.id >> entry.major >> colon >> entry.minor) || colon != ':') {
    return std::nullopt;
  }
  entry.mountPoint = Unescape(words[4]);
  entry.fsType = words[separator + 1];
  entry.source = Unescape(words[separator + 2]);
  entry.superOptions = separator + 3 < words.size() ? words[separator + 3] : std::string();
  return entry;
}

std::vector<MountEntry> ReadMountInfo() {
  mountInfoReads.fetch_add(1, std::memory_order_relaxed);
  std::vector<MountEntry> entries;
  std::ifstream file("/proc/self/mountinfo");
  for (std::string line; std::getline(file, line);) {
    // A rejected line is skipped and the reading goes on. A table that cannot be opened yields no
    // lines, hence an empty result.
    if (std::optional<MountEntry> entry = ParseMountInfoLine(line)) {
      entries.push_back(*entry);
    }
  }
  return entries;
}

long MountInfoReadCount() { return mountInfoReads.load(std::memory_order_relaxed); }

std::string VolumeName(const std::string& mountPoint) {
  static const std::string kVolumes = "/Volumes/";
  // "/Volumes/" alone and "/Volumes/a/b" both fail this test and come back whole.
  if (mountPoint.size() > kVolumes.size() && mountPoint.compare(0, kVolumes.size(), kVolumes) == 0 &&
      mountPoint.find('/', kVolumes.size()) == std::string::npos) {
    return mountPoint.substr(kVolumes.size());
  }
  return mountPoint;
}

std::uint32_t ServerAddress(const MountEntry& entry) {
  bool network = false;
  for (const char* type : kNetworkFileSystems) {
    network = network || entry.fsType == type;
  }
  if (!network) {
    return 0;
  }
  std::istringstream options(entry.superOptions);
  for (std::string option; std::getline(options, option, ',');) {
    in_addr address{};
    if (option.compare(0, 5, "addr=") == 0 && inet_pton(AF_INET, option.c_str() + 5, &address) == 1 &&
        address.s_addr != 0) {
      return address.s_addr;
    }
  }
  return 0xFFFFFFFFu;
}

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
