#include <Ostrel/DeviceUtilsMac.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <Ostrel/Exceptions.h>
#include <Ostrel/Platform/CoreFoundation.h>
#include <Ostrel/Platform/CoreServices.h>
#include <Ostrel/Platform/DeviceNode.h>

#include "Descriptor.h"

namespace Ostrel {
namespace Core {
namespace {

// The mount folder must end where the path ends or at a slash: "/Volumes/Data"
// does not begin a path on "Data 2".
bool EndsAtComponent(const Platform::NSString* path, Platform::NSUInteger end) {
  return path->length() == end || path->characterAtIndex(end) == u'/';
}

// The node path of the device named `deviceId` (not empty), or nil: its
// registry entry, given up as soon as the path is made.
const Platform::NSString* ObtainDevicePathForDeviceId(const std::string& deviceId, bool raw) {
  const Platform::io_service_t entry = ObtainDeviceEntryForDeviceId(deviceId);
  if (entry == Platform::IO_OBJECT_NULL) {
    return nullptr;
  }

  const Platform::NSString* devicePath = ObtainFullBSDDevicePathForDevice(entry, raw);
  Platform::IOObjectRelease(entry);
  return devicePath;
}

// stat(2) for a path of any length, as the folder listing reaches it: a path
// of PATH_MAX or more is resolved a piece at a time, each piece shorter than
// PATH_MAX and cut after a slash, from the descriptor of the piece before.
bool StatAnyLength(const char* path, struct stat* item) {
  const std::size_t length = std::strlen(path);
  Descriptor folder;  // none: the working folder
  std::size_t start = 0;
  while (length - start >= PATH_MAX) {
    const char* cut = static_cast<const char*>(::memrchr(path + start, '/', PATH_MAX - 1));
    folder.reset(cut == nullptr ? -1
                                : ::openat(folder ? folder.get() : AT_FDCWD, std::string(path + start, cut + 1).c_str(),
                                           O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
      return false;
    }
    // Past doubled slashes: the next piece must stay relative.
    start = static_cast<std::size_t>(cut - path) + 1;
    while (path[start] == '/') {
      ++start;
    }
  }
  return ::fstatat(folder ? folder.get() : AT_FDCWD, start > 0 && path[start] == '\0' ? "." : path + start, item, 0) ==
         0;
}

// One search below a folder. It follows links, but enters each folder (by
// device and inode) once: a link back up, or two links to one folder, would
// otherwise walk the same folders without end.
class FolderWalk {
 public:
  FolderWalk() : ifo_(Platform::NSString::stringWithUTF8String("ifo")) {}

  // Objects made here go into the caller's innermost pool; each entry's, and
  // everything below it, go back before the next entry.
  bool Search(const Platform::NSString* folder) {
    if (!Enter(folder->UTF8String())) {
      return false;
    }
    const Platform::NSArray* entries =
        Platform::NSFileManager::defaultManager()->contentsOfDirectoryAtPath(folder, nullptr);
    if (entries == nullptr) {
      return false;
    }
    for (Platform::NSUInteger i = 0; i < entries->count(); ++i) {
      Platform::NSAutoreleasePool pool;
      const Platform::NSString* entry = static_cast<const Platform::NSString*>(entries->objectAtIndex(i));
      if (entry->pathExtension()->caseInsensitiveCompare(ifo_) == Platform::NSOrderedSame) {
        return true;
      }
      if (Search(folder->stringByAppendingPathComponent(entry))) {
        return true;
      }
    }
    return false;
  }

 private:
  // False for a folder entered before, and for what is no folder, which could
  // not be listed either.
  bool Enter(const char* path) {
    struct stat item;
    if (!StatAnyLength(path, &item) || !S_ISDIR(item.st_mode)) {
      return false;
    }
    return entered_.insert(FolderId{item.st_dev, item.st_ino}).second;
  }

  struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
  };
  struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const {
      return std::hash<ino_t>()(id.inode) ^ (std::hash<dev_t>()(id.device) * 0x9E3779B97F4A7C15ull);
    }
  };

  const Platform::NSString* const ifo_;
  std::unordered_set<FolderId, FolderIdHash> entered_;
};

}  // namespace

std::string DetermineDeviceIdForVolume(const std::string& volumePath) {
  if (volumePath.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("volumePath is empty")));
  }
  Platform::NSString* path = Platform::NSString::stringWithUTF8String(volumePath.c_str());
  if (path == nullptr) {
    return std::string();
  }
  for (Platform::ItemCount index = 1;; ++index) {
    Platform::FSVolumeRefNum volume = Platform::kFSInvalidVolumeRefNum;
    Platform::FSVolumeInfo info;
    Platform::HFSUniStr255 name;
    std::memset(&info, 0, sizeof info);
    std::memset(&name, 0, sizeof name);
    const Platform::OSErr infoError = Platform::FSGetVolumeInfo(
        Platform::kFSInvalidVolumeRefNum, index, &volume, Platform::kFSVolInfoFSInfo, &info, &name, nullptr);
    if (infoError == Platform::nsvErr) {
      break;
    }
    if (infoError != Platform::noErr) {
      continue;
    }

    Platform::GetVolParmsInfoBuffer parms;
    std::memset(&parms, 0, sizeof parms);
    const Platform::OSStatus parmsError = Platform::FSGetVolumeParms(volume, &parms, sizeof parms);
    if (parmsError == Platform::nsvErr) {
      break;
    }
    if (parmsError != Platform::noErr) {
      continue;
    }

    if (parms.vMServerAdr != 0) {
      continue;
    }

    Platform::NSString* mountFolder = Platform::NSString::stringWithFormat(
        "/Volumes/%@", Platform::NSString::stringWithCharacters(name.unicode, name.length));

    const Platform::NSRange found = path->rangeOfString(mountFolder);
    if (found.location == 0 && EndsAtComponent(path, found.length)) {
      return std::string(parms.vMDeviceID, strnlen(parms.vMDeviceID, sizeof parms.vMDeviceID));
    }
  }
  return std::string();
}

Platform::NSString* ObtainFullBSDDevicePathForDevice(Platform::io_object_t deviceEntry, bool raw) {
  if (deviceEntry == Platform::IO_OBJECT_NULL) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceEntry is IO_OBJECT_NULL")));
  }
  Platform::CFStringRef bsdName = static_cast<Platform::CFStringRef>(Platform::IORegistryEntryCreateCFProperty(
      deviceEntry, Platform::CFSTR(Platform::kIOBSDNameKey), Platform::kCFAllocatorDefault, 0));
  if (bsdName == nullptr) {
    return nullptr;
  }

  Platform::NSString* prefix = Platform::NSString::stringWithUTF8String("/dev/");
  if (raw) {
    prefix = prefix->stringByAppendingString(Platform::NSString::stringWithUTF8String("r"));
  }

  Platform::NSString* devicePath = Platform::NSString::stringWithFormat("%@%@", prefix, bsdName);
  Platform::CFRelease(bsdName);
  return devicePath;
}

Platform::io_service_t ObtainDeviceEntryForDeviceId(const std::string& deviceId) {
  if (deviceId.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  Platform::CFMutableDictionaryRef matching =
      Platform::IOBSDNameMatching(Platform::kIOMasterPortDefault, 0, deviceId.c_str());
  if (matching == nullptr) {
    return Platform::IO_OBJECT_NULL;
  }
  return Platform::IOServiceGetMatchingService(Platform::kIOMasterPortDefault, matching);
}

bool IsDeviceDVDWithDeviceId(const std::string& deviceId) {
  if (deviceId.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  const Platform::io_service_t entry = ObtainDeviceEntryForDeviceId(deviceId);
  if (entry == Platform::IO_OBJECT_NULL) {
    return false;
  }
  const bool isDVD = Platform::IOObjectConformsTo(entry, Platform::kIODVDMediaClass);
  Platform::IOObjectRelease(entry);
  return isDVD;
}

bool IsVolumeDVD(const std::string& volumePath) {
  if (volumePath.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("volumePath is empty")));
  }
  const Platform::NSString* text = Platform::NSString::stringWithUTF8String(volumePath.c_str());
  Platform::NSString* path = text != nullptr ? text->stringByStandardizingPath() : nullptr;

  if (!Platform::NSFileManager::defaultManager()->fileExistsAtPath(path)) {
    return false;
  }

  // Root, the folder of the mount folders, the volume's name, ...
  const Platform::NSArray* components = path->pathComponents();
  if (components == nullptr || components->count() < 3) {
    return false;
  }

  // The clean path itself: it begins with the mount folder exactly when it
  // lies on that volume, where a folder formed from the third component
  // alone would also match "/home/<volume name>".
  const std::string deviceId = DetermineDeviceIdForVolume(path->UTF8String());
  if (deviceId.empty()) {
    return false;
  }

  return IsDeviceDVDWithDeviceId(deviceId);
}

bool IsDVDProtected(const std::string& volumePath) {
  if (volumePath.empty()) {
    return false;
  }
  const std::string deviceId = DetermineDeviceIdForVolume(volumePath);
  return !deviceId.empty() && IsDVDProtectedWithDeviceId(deviceId);
}

bool IsDVDProtectedWithDeviceId(const std::string& deviceId) {
  if (deviceId.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  const Platform::NSString* devicePath = ObtainDevicePathForDeviceId(deviceId, true);
  if (devicePath == nullptr) {
    return false;
  }

  const int descriptor =
      Platform::open(devicePath->cStringUsingEncoding(Platform::NSASCIIStringEncoding), O_RDONLY);
  if (descriptor < 0) {
    std::perror(nullptr);
    return false;
  }

  Platform::dk_dvd_read_structure_t request;
  std::uint8_t copyrightInfo[8];
  std::memset(&request, 0, sizeof request);
  std::memset(copyrightInfo, 0, sizeof copyrightInfo);
  request.format = Platform::kDVDStructureFormatCopyrightInfo;
  request.address = 0;
  request.layer = 0;
  request.grantID = 0;
  request.bufferLength = sizeof copyrightInfo;
  request.buffer = copyrightInfo;

  bool isProtected = false;
  if (Platform::ioctl(descriptor, Platform::DKIOCDVDREADSTRUCTURE, &request) < 0) {
    std::perror(nullptr);
  } else {
    // Byte 4: the copyright protection system type; 0 is none.
    isProtected = copyrightInfo[4] != 0;
  }

  Platform::close(descriptor);
  return isProtected;
}

bool IsDVDFromFolder(const std::string& folderPath) {
  // The walk's objects go back before the call returns, so a caller's pool
  // does not grow with the size of the tree.
  Platform::NSAutoreleasePool pool;
  const Platform::NSString* folder = Platform::NSString::stringWithUTF8String(folderPath.c_str());
  return folder != nullptr && FolderWalk().Search(folder);
}

std::string ObtainFullBSDDevicePathForVolumePath(const std::string& volumePath, bool raw) {
  const std::string deviceId = DetermineDeviceIdForVolume(volumePath);
  const Platform::NSString* devicePath = deviceId.empty() ? nullptr : ObtainDevicePathForDeviceId(deviceId, raw);
  return devicePath != nullptr ? std::string(devicePath->UTF8String()) : std::string();
}

}  // namespace Core
}  // namespace Ostrel
