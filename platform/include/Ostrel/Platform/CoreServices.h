#pragma once

// File Manager stand-in: the mounted volumes by index, and the parameters of
// one volume. A walk by index reads the system's volume list once: index 1
// reads it afresh, and each next index on the same thread (n + 1 with no
// other index since n) answers from that reading, as does the first call by number after an
// index when it names the volume that index gave. Any other call reads
// afresh: a walk that starts at index 1, and a volume asked for by number
// outside a walk, see the volumes mounted at the time.

#include <cstddef>
#include <cstdint>

#include <Ostrel/Platform/Export.h>

namespace Ostrel {
namespace Platform {

typedef std::int16_t OSErr;
typedef std::int32_t OSStatus;

constexpr OSErr noErr = 0;
// No such volume: the index is past the last mounted volume, or the reference
// number names a volume that is gone.
constexpr OSErr nsvErr = -35;
constexpr OSErr paramErr = -50;

// Identifies a mounted volume for as long as it stays mounted.
typedef std::int32_t FSVolumeRefNum;
constexpr FSVolumeRefNum kFSInvalidVolumeRefNum = 0;

typedef std::uint32_t ItemCount;
typedef std::size_t ByteCount;

typedef std::uint32_t FSVolumeInfoBitmap;
constexpr FSVolumeInfoBitmap kFSVolInfoNone = 0;
constexpr FSVolumeInfoBitmap kFSVolInfoFSInfo = 0x4000;

// A volume name: a 16-bit length and up to 255 UTF-16 units.
struct HFSUniStr255 {
  std::uint16_t length;
  char16_t unicode[255];
};

// What kFSVolInfoFSInfo asks for. This system has no HFS identities: both are 0.
struct FSVolumeInfo {
  std::uint16_t filesystemID;
  std::uint16_t signature;
};

// Root folder references are not modelled; pass nullptr.
struct FSRef;

// A volume's parameters, 44 bytes.
struct GetVolParmsInfoBuffer {
  std::int16_t vMVersion;
  std::int32_t vMAttrib;
  // Not 0 for a volume served over a network.
  std::uint32_t vMServerAdr;
  // The BSD name of the device that holds a local volume, as a C string;
  // empty when no block device lies behind it.
  char vMDeviceID[32];
};
static_assert(sizeof(GetVolParmsInfoBuffer) == 44, "the parameter block is 44 bytes");

// With `volume` kFSInvalidVolumeRefNum, the volume at `volumeIndex` (from 1);
// otherwise the volume `volume`. Fills `actualVolume`, the FSInfo part of
// `info` when `whichInfo` asks for it, and `volumeName`; each may be null.
// nsvErr past the last volume, paramErr for index 0 or a root folder request.
OSTREL_PLATFORM_EXPORT OSErr FSGetVolumeInfo(FSVolumeRefNum volume, ItemCount volumeIndex,
                                             FSVolumeRefNum* actualVolume, FSVolumeInfoBitmap whichInfo,
                                             FSVolumeInfo* info, HFSUniStr255* volumeName, FSRef* rootDirectory);

// Fills `buffer` with the parameters of `volume`. paramErr when `bufferSize`
// is smaller than the block, nsvErr when the volume is gone.
OSTREL_PLATFORM_EXPORT OSStatus FSGetVolumeParms(FSVolumeRefNum volume, GetVolParmsInfoBuffer* buffer,
                                                 ByteCount bufferSize);

}  // namespace Platform
}  // namespace Ostrel
