#pragma once

// A scripted backend for tests. While a ScriptedPlatform lives, the layer's
// volumes, registry devices and device nodes are the script's; files, folders,
// strings and dates stay the system's, and existingPaths adds paths that
// "exist" for fileExistsAtPath. Fill the script before the calls it serves;
// the observations may be read at any time, from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <Ostrel/Platform/CoreServices.h>

namespace Ostrel {
namespace Platform {
namespace Internal {
class Backend;
}
namespace Testing {

struct ScriptedVolume {
  std::string name;
  std::string deviceId;
  bool network = false;
  // What FSGetVolumeInfo and FSGetVolumeParms answer for this volume.
  OSErr infoError = noErr;
  OSErr parmsError = noErr;
};

struct ScriptedDevice {
  std::string bsdName;
  bool dvd = false;
  bool hasBSDNameProperty = true;
  // errno of a failing open of its node, or 0.
  int openErrno = 0;
  // errno of a failing DVD structure request, or 0.
  int requestErrno = 0;
  std::uint8_t protectionType = 0;
  std::uint8_t regionMask = 0;
};

// A DVD structure request as the backend received it.
struct DVDRequest {
  std::uint8_t format;
  std::uint8_t layer;
  std::uint8_t grantID;
  std::uint32_t address;
  std::uint16_t bufferLength;
};

class ScriptedPlatform {
 public:
  // Puts the script in place of the Linux backend; one at a time.
  ScriptedPlatform();
  ~ScriptedPlatform();
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  std::vector<ScriptedVolume> volumes;
  std::vector<ScriptedDevice> devices;
  std::set<std::string> existingPaths;
  // attributesOfItemAtPath raises NSException instead of answering.
  bool raiseOnAttributes = false;
  // Folder listings past this many fail, so a walk that repeats itself ends.
  std::size_t listingLimit = SIZE_MAX;

  // Calls of FSGetVolumeInfo that reached the backend.
  int VolumeInfoCalls() const;
  // The paths given to open, and the requests made, in order.
  std::vector<std::string> OpenedPaths() const;
  std::vector<DVDRequest> Requests() const;
  // Descriptors opened and not yet closed.
  int OpenDescriptors() const;
  // The folders whose listing was asked for, in order.
  std::vector<std::string> ListedFolders() const;
  // The most Foundation objects alive when a listing was asked for.
  long MostLiveObjectsAtListing() const;

 private:
  class ScriptBackend;
  friend class ScriptBackend;

  mutable std::mutex mutex_;
  int volumeInfoCalls_ = 0;
  std::vector<std::string> openedPaths_;
  std::vector<DVDRequest> requests_;
  std::vector<std::pair<int, std::string>> descriptors_;  // descriptor, BSD name
  std::vector<std::string> listedFolders_;
  long mostLiveObjectsAtListing_ = 0;
  ScriptBackend* backend_;
  Internal::Backend* previous_;
};

// Registry references handed out and not released, properties created and not
// released, and Foundation objects alive (constants not counted).
long OutstandingRegistryReferences();
long OutstandingProperties();
long LiveObjects();

}  // namespace Testing
}  // namespace Platform
}  // namespace Ostrel
