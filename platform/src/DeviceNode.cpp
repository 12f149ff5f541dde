#include <Ostrel/Platform/DeviceNode.h>

#include <cerrno>
#include <cstring>

#include "Internal.h"

namespace Ostrel {
namespace Platform {

int open(const char* path, int flags) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return Internal::CurrentBackend().OpenNode(path, flags);
}

int ioctl(int descriptor, unsigned long request, void* argument) {
  if (request != DKIOCDVDREADSTRUCTURE) {
    errno = ENOTTY;
    return -1;
  }
  if (argument == nullptr) {
    errno = EFAULT;
    return -1;
  }
  dk_dvd_read_structure_t& structure = *static_cast<dk_dvd_read_structure_t*>(argument);
  // At least 8 bytes are required because the whole answer is copied; a larger buffer keeps its
  // remaining bytes.
  if (structure.format != kDVDStructureFormatCopyrightInfo || structure.bufferLength < 8 ||
      structure.buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Bytes the backend leaves unset reach the caller as 0, and a failed read leaves the caller's
  // buffer untouched.
  std::uint8_t answer[8] = {};
  const int result = Internal::CurrentBackend().ReadDVDStructure(descriptor, structure, answer);
  if (result == 0) {
    std::memcpy(structure.buffer, answer, sizeof answer);
  }
  return result;
}

int close(int descriptor) { return Internal::CurrentBackend().CloseNode(descriptor); }

}  // namespace Platform
}  // namespace Ostrel
