#pragma once

// The default backend: what the platform calls give, asked of Linux.

#include "Internal.h"

namespace Ostrel {
namespace Platform {
namespace Internal {

class LinuxBackend : public Backend {
 public:
  // Volumes are the entries of /proc/self/mountinfo in order, their reference
  // numbers the kernel's mount ids. A walk by index reads the table once, per
  // thread: index 1 reads it afresh and starts a walk; index n + 1 right after
  // index n continues the walk on the same table; any other index reads afresh
  // and continues from there. nsvErr ends the walk.
  OSErr VolumeAtIndex(ItemCount index, VolumeRecord* volume) override;
  // The first call by number after an index answers from the walk when it
  // names the volume that index gave (the walk asking for that volume's
  // parameters); every other call reads the table afresh, so a volume asked
  // for later is never answered from an old table.
  OSErr VolumeWithRefNum(FSVolumeRefNum refNum, VolumeRecord* volume) override;

  // Devices are the entries of /sys/class/block.
  bool DeviceExists(const std::string& bsdName) override;
  bool HasBSDNameProperty(const std::string& bsdName) override;
  // An optical drive (SCSI type 5) whose current profile is a DVD one; a drive
  // that cannot report its profile counts when a DVD structure read succeeds.
  bool HoldsDVD(const std::string& bsdName) override;

  int OpenNode(const char* path, int flags) override;
  // The kernel's DVD_READ_STRUCT copyright request.
  int ReadDVDStructure(int descriptor, const dk_dvd_read_structure_t& request, std::uint8_t answer[8]) override;
  int CloseNode(int descriptor) override;

  // These and OpenNode take paths of any length: one of PATH_MAX bytes or more
  // is opened a piece at a time, each piece from the folder the one before
  // reached.
  bool ItemExists(const std::string& path) override;
  bool ListFolder(const std::string& path, std::vector<std::string>* names) override;
  // statx birth time; none, or 0, is no date.
  bool CreationDate(const std::string& path, bool* hasDate, double* secondsSince1970) override;
};

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
