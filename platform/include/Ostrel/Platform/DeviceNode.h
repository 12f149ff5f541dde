#pragma once

// Device-node stand-ins for open, ioctl and close, and the DVD structure
// request. On Linux there are no raw nodes: "/dev/r" + name opens the kernel's
// node of the block device `name`, and so does a missing "/dev/" + name.
// Failures return -1 with errno set, as the C library does.

#include <sys/ioctl.h>

#include <cstdint>

#include <Ostrel/Platform/Export.h>

namespace Ostrel {
namespace Platform {

// Asks for the disc's copyright information.
constexpr std::uint8_t kDVDStructureFormatCopyrightInfo = 0x01;

// One DVD structure request. The copyright answer is 8 bytes: 0-1 the data
// length (6, big-endian), 2-3 reserved, 4 the copyright protection system
// type, 5 the region mask, 6-7 reserved.
struct dk_dvd_read_structure_t {
  std::uint8_t format;
  std::uint8_t layer;
  std::uint8_t grantID;
  std::uint32_t address;
  std::uint16_t bufferLength;
  void* buffer;
};

constexpr unsigned long DKIOCDVDREADSTRUCTURE = _IOWR('O', 0x51, dk_dvd_read_structure_t);

// Opens a device node (any other path opens as usual). EFAULT for null.
OSTREL_PLATFORM_EXPORT int open(const char* path, int flags);

// Understands DKIOCDVDREADSTRUCTURE with the copyright format only: ENOTTY for
// other requests, EINVAL for other formats or an answer buffer under 8 bytes.
OSTREL_PLATFORM_EXPORT int ioctl(int descriptor, unsigned long request, void* argument);

OSTREL_PLATFORM_EXPORT int close(int descriptor);

}  // namespace Platform
}  // namespace Ostrel
