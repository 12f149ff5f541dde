/*
 * Replaces the platform's backend with one that answers from a test's script and records what it
 * was asked. The constructor exchanges the backends and the destructor puts the earlier one back;
 * in between, calls reach ScriptBackend, which looks up volumes and devices in the public vectors
 * and passes file and folder questions on to LinuxBackend. The recorded observations are guarded
 * by mutex_, while the script itself is read without it and so must not change during a call.
 */
#include "ScriptedPlatform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <Ostrel/Platform/Foundation.h>

#include "Internal.h"
#include "LinuxBackend.h"

namespace Ostrel {
namespace Platform {
namespace Testing {

class ScriptedPlatform::ScriptBackend : public Internal::LinuxBackend {
 public:
  explicit ScriptBackend(ScriptedPlatform* script) : script_(script) {}

  OSErr VolumeAtIndex(ItemCount index, Internal::VolumeRecord* volume) override {
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      // Counted before the index is checked, so a call that ends in nsvErr counts too.
      ++script_->volumeInfoCalls_;
    }
    if (index == 0 || index > script_->volumes.size()) {
      return nsvErr;
    }
    // Volume indexes start at 1: index 1 is volumes[0], and 0 was refused above.
    const ScriptedVolume& scripted = script_->volumes[index - 1];
    if (scripted.infoError != noErr) {
      return scripted.infoError;
    }
    *volume = RecordOf(index);
    return noErr;
  }

  // Reference numbers are the negated indexes.
  OSErr VolumeWithRefNum(FSVolumeRefNum refNum, Internal::VolumeRecord* volume) override {
    // -3 becomes index 3. A refNum of 0 or more is refused by the next test before the index is
    // used.
    const ItemCount index = static_cast<ItemCount>(-refNum);
    if (refNum >= 0 || index > script_->volumes.size()) {
      return nsvErr;
    }
    if (script_->volumes[index - 1].parmsError != noErr) {
      return script_->volumes[index - 1].parmsError;
    }
    *volume = RecordOf(index);
    return noErr;
  }

  bool DeviceExists(const std::string& bsdName) override { return Find(bsdName) != nullptr; }

  bool HasBSDNameProperty(const std::string& bsdName) override {
    const ScriptedDevice* device = Find(bsdName);
    return device != nullptr && device->hasBSDNameProperty;
  }

  bool HoldsDVD(const std::string& bsdName) override {
    const ScriptedDevice* device = Find(bsdName);
    return device != nullptr && device->dvd;
  }

  // "/dev/" + name and "/dev/r" + name open a scripted device.
  int OpenNode(const char* path, int flags) override {
    const std::string node = path;
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      // Recorded before the lookup, so paths that fail to open are listed as well.
      script_->openedPaths_.push_back(node);
    }
    const ScriptedDevice* device = nullptr;
    if (node.compare(0, 5, "/dev/") == 0) {
      // The full name is tried first, so a device whose own name begins with "r" is found under
      // it. "/dev/rdisk1" looks for "rdisk1", then for "disk1".
      device = Find(node.substr(5));
      if (device == nullptr && node.compare(0, 6, "/dev/r") == 0) {
        device = Find(node.substr(6));
      }
    }
    if (device == nullptr || device->openErrno != 0) {
      errno = device == nullptr ? ENOENT : device->openErrno;
      return -1;
    }
    // A real descriptor, so that its number is unique among the open ones and CloseNode can close
    // it. Only the access mode is taken from flags.
    const int descriptor = ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
    if (descriptor >= 0) {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      script_->descriptors_.emplace_back(descriptor, device->bsdName);
    }
    return descriptor;
  }

  int ReadDVDStructure(int descriptor, const dk_dvd_read_structure_t& request, std::uint8_t answer[8]) override {
    std::string bsdName;
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      script_->requests_.push_back(
          DVDRequest{request.format, request.layer, request.grantID, request.address, request.bufferLength});
      // Finds the device this descriptor was opened for. An unknown descriptor leaves bsdName
      // empty, for which Find returns null, and the request fails with EBADF.
      for (const auto& [open, name] : script_->descriptors_) {
        if (open == descriptor) {
          bsdName = name;
        }
      }
    }
    const ScriptedDevice* device = Find(bsdName);
    if (device == nullptr || device->requestErrno != 0) {
      errno = device == nullptr ? EBADF : device->requestErrno;
      return -1;
    }
    // Only bytes 1, 4 and 5 are written; the others stay as the caller left them.
    answer[1] = 6;
    answer[4] = device->protectionType;
    answer[5] = device->regionMask;
    return 0;
  }

  int CloseNode(int descriptor) override {
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      // The record goes before the descriptor is closed: from then on another thread's open may
      // get the same number, and the list would hold two entries for it.
      auto& open = script_->descriptors_;
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->first == descriptor) {
          open.erase(it);
          break;
        }
      }
    }
    return ::close(descriptor);
  }

  bool ItemExists(const std::string& path) override {
    // Scripted paths only add to the system's: a path missing from the set is still looked up for
    // real.
    return script_->existingPaths.count(path) != 0 || LinuxBackend::ItemExists(path);
  }

  bool ListFolder(const std::string& path, std::vector<std::string>* names) override {
    {
      std::lock_guard<std::mutex> hold(script_->mutex_);
      script_->listedFolders_.push_back(path);
      script_->mostLiveObjectsAtListing_ = std::max(script_->mostLiveObjectsAtListing_, Internal::LiveObjectCount());
      // The path is already in the list, so a limit of 2 lets two listings through and refuses the
      // third. Refused listings are recorded and measured too.
      if (script_->listedFolders_.size() > script_->listingLimit) {
        return false;
      }
    }
    return LinuxBackend::ListFolder(path, names);
  }

  bool CreationDate(const std::string& path, bool* hasDate, double* secondsSince1970) override {
    if (script_->raiseOnAttributes) {
      throw NSException(NSInvalidArgumentException, "scripted failure");
    }
    return LinuxBackend::CreationDate(path, hasDate, secondsSince1970);
  }

 private:
  // The index must lie between 1 and the number of volumes; both callers check it first.
  Internal::VolumeRecord RecordOf(ItemCount index) const {
    const ScriptedVolume& scripted = script_->volumes[index - 1];
    Internal::VolumeRecord record;
    record.refNum = -static_cast<FSVolumeRefNum>(index);
    record.name = scripted.name;
    // Any value but 0 marks the volume as served over a network.
    record.serverAddress = scripted.network ? 0x0A000001u : 0;
    record.deviceId = scripted.deviceId;
    return record;
  }

  const ScriptedDevice* Find(const std::string& bsdName) const {
    for (const ScriptedDevice& device : script_->devices) {
      // An empty name matches nothing, not even a device scripted without a name; ReadDVDStructure
      // relies on this. The returned pointer is into the devices vector and is invalid once that
      // is resized.
      if (!bsdName.empty() && device.bsdName == bsdName) {
        return &device;
      }
    }
    return nullptr;
  }

  ScriptedPlatform* script_;
};

// backend_ is declared before previous_ and so exists by the time it is exchanged.
ScriptedPlatform::ScriptedPlatform()
    : backend_(new ScriptBackend(this)), previous_(Internal::ExchangeBackend(backend_)) {}

ScriptedPlatform::~ScriptedPlatform() {
  // The earlier backend goes back first, so that the layer is not left pointing at a deleted one.
  Internal::ExchangeBackend(previous_);
  delete backend_;
}

int ScriptedPlatform::VolumeInfoCalls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return volumeInfoCalls_;
}

// The observation getters return copies made under the lock, which later calls do not change.
std::vector<std::string> ScriptedPlatform::OpenedPaths() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return openedPaths_;
}

std::vector<DVDRequest> ScriptedPlatform::Requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

int ScriptedPlatform::OpenDescriptors() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(descriptors_.size());
}

std::vector<std::string> ScriptedPlatform::ListedFolders() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return listedFolders_;
}

long ScriptedPlatform::MostLiveObjectsAtListing() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return mostLiveObjectsAtListing_;
}

long OutstandingRegistryReferences() { return Internal::RegistryReferenceCount(); }

long OutstandingProperties() { return Internal::PropertyCount(); }

long LiveObjects() { return Internal::LiveObjectCount(); }

}  // namespace Testing
}  // namespace Platform
}  // namespace Ostrel
