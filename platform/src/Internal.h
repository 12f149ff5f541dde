#pragma once

// What the layer's front (the platform calls) asks of a backend, and the
// helpers its parts share. Not installed.

#include <cstdint>
#include <string>
#include <vector>

#include <Ostrel/Platform/CoreServices.h>
#include <Ostrel/Platform/DeviceNode.h>
#include <Ostrel/Platform/Foundation.h>

namespace Ostrel {
namespace Platform {
namespace Internal {

struct VolumeRecord {
  FSVolumeRefNum refNum = kFSInvalidVolumeRefNum;
  std::string name;  // UTF-8
  std::uint32_t serverAddress = 0;
  std::string deviceId;  // BSD name, or empty
};

// The system services behind the platform calls. Calls come from any thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // The volume at `index`, counted from 1: noErr, nsvErr past the last one,
  // or another File Manager error for this one volume. A walk may be answered
  // from one reading of the system's list, under the rule in CoreServices.h.
  virtual OSErr VolumeAtIndex(ItemCount index, VolumeRecord* volume) = 0;
  virtual OSErr VolumeWithRefNum(FSVolumeRefNum refNum, VolumeRecord* volume) = 0;

  // Registry: devices by BSD name.
  virtual bool DeviceExists(const std::string& bsdName) = 0;
  virtual bool HasBSDNameProperty(const std::string& bsdName) = 0;
  virtual bool HoldsDVD(const std::string& bsdName) = 0;

  // Device nodes, with the C library's conventions (-1 and errno).
  virtual int OpenNode(const char* path, int flags) = 0;
  virtual int ReadDVDStructure(int descriptor, const dk_dvd_read_structure_t& request, std::uint8_t answer[8]) = 0;
  virtual int CloseNode(int descriptor) = 0;

  // Files and folders.
  virtual bool ItemExists(const std::string& path) = 0;
  // False when the folder cannot be listed.
  virtual bool ListFolder(const std::string& path, std::vector<std::string>* names) = 0;
  // False when the item cannot be examined; *hasDate false when it has no
  // creation date.
  virtual bool CreationDate(const std::string& path, bool* hasDate, double* secondsSince1970) = 0;
};

// The backend in use: the Linux one unless a test has put its own in place.
Backend& CurrentBackend();
// Puts `backend` in place (nullptr: the Linux one) and returns the one before.
Backend* ExchangeBackend(Backend* backend);

// UTF-8 to UTF-16; false for text that is not valid UTF-8.
bool DecodeUTF8(const std::string& text, std::u16string* units);
// UTF-8 to UTF-16 with U+FFFD for each bad sequence.
std::u16string DecodeUTF8Lossy(const std::string& text);
std::string EncodeUTF8(const std::u16string& units);

// A new string (one reference, the caller's) and an autoreleased one.
NSString* NewString(std::u16string units);
NSString* MakeString(std::u16string units);
NSString* MakeString(const std::string& utf8Lossy);

// A new dictionary (one reference, the caller's).
NSDictionary* NewDictionary(const NSObject* const* objects, const NSString* const* keys, NSUInteger count);

// Counters for the tests: live objects, outstanding registry references and
// outstanding registry properties.
long LiveObjectCount();
long RegistryReferenceCount();
long PropertyCount();

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
