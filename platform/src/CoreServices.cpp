/*
 * Answers volume queries by fetching a VolumeRecord from the current backend and copying the
 * requested parts into the caller's structures. Arguments are checked before the backend is asked,
 * and backend errors are returned unchanged with the outputs untouched.
 */
#include <Ostrel/Platform/CoreServices.h>

#include <algorithm>
#include <cstring>

#include "Internal.h"

namespace Ostrel {
namespace Platform {

OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex, FSVolumeRefNum* actualVolume,
                      FSVolumeInfoBitmap whichInfo, FSVolumeInfo* info, HFSUniStr255* volumeName,
                      FSRef* rootDirectory) {
  // A root directory can't be supplied, so asking for one is an error. Without a reference number
  // the index selects the volume, and it counts from 1.
  if (rootDirectory != nullptr || (volume == kFSInvalidVolumeRefNum && volumeIndex == 0)) {
    return paramErr;
  }
  Internal::VolumeRecord record;
  Internal::Backend& backend = Internal::CurrentBackend();
  // A valid reference number takes precedence; volumeIndex is then ignored.
  const OSErr error = volume == kFSInvalidVolumeRefNum ? backend.VolumeAtIndex(volumeIndex, &record)
                                                       : backend.VolumeWithRefNum(volume, &record);
  if (error != noErr) {
    return error;
  }
  if (actualVolume != nullptr) {
    *actualVolume = record.refNum;
  }
  if (info != nullptr && (whichInfo & kFSVolInfoFSInfo) != 0) {
    info->filesystemID = 0;
    info->signature = 0;
  }
  if (volumeName != nullptr) {
    std::u16string name = Internal::DecodeUTF8Lossy(record.name);
    // At most 255 UTF-16 units are copied. A 300-unit name whose unit 254 is a high surrogate is
    // cut to 254 units.
    std::size_t length = std::min<std::size_t>(name.size(), 255);
    // Never end on the first half of a surrogate pair.
    if (length < name.size() && length > 0 && name[length - 1] >= 0xD800 && name[length - 1] <= 0xDBFF) {
      --length;
    }
    volumeName->length = static_cast<std::uint16_t>(length);
    // No terminator is written, so readers must go by length.
    std::memcpy(volumeName->unicode, name.data(), length * sizeof(char16_t));
  }
  return noErr;
}

OSStatus FSGetVolumeParms(FSVolumeRefNum volume, GetVolParmsInfoBuffer* buffer, ByteCount bufferSize) {
  if (buffer == nullptr || bufferSize < sizeof(GetVolParmsInfoBuffer)) {
    return paramErr;
  }
  Internal::VolumeRecord record;
  const OSErr error = Internal::CurrentBackend().VolumeWithRefNum(volume, &record);
  if (error != noErr) {
    return error;
  }
  // Zeroing first is what leaves vMDeviceID an empty string when the identifier is too long to
  // copy.
  std::memset(buffer, 0, sizeof(GetVolParmsInfoBuffer));
  buffer->vMVersion = 4;
  buffer->vMServerAdr = record.serverAddress;
  // A name that does not fit would name another device: leave it empty.
  if (record.deviceId.size() < sizeof(buffer->vMDeviceID)) {
    std::memcpy(buffer->vMDeviceID, record.deviceId.c_str(), record.deviceId.size() + 1);
  }
  return noErr;
}

}  // namespace Platform
}  // namespace Ostrel
