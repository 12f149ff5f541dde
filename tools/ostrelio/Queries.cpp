// tempname, pipename, volume, created: the name generators and the volume,
// disc and creation-date queries.
#include <cstdio>
#include <string>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"

namespace ostrelio {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int RunTempName() {
  std::printf("%s\n", Ostrel::Core::GenerateTempFileName().c_str());
  return 0;
}

int RunPipeName() {
  std::printf("%s\n", Ostrel::Core::GeneratePipeName().c_str());
  return 0;
}

int RunVolume(const std::string& path, bool json) {
  using namespace Ostrel::Core;
  // The queries autorelease what they make into the caller's pool.
  Ostrel::Platform::NSAutoreleasePool pool;
  const std::string deviceId = DetermineDeviceIdForVolume(path);
  const std::string blockNode = ObtainFullBSDDevicePathForVolumePath(path, false);
  const std::string rawNode = ObtainFullBSDDevicePathForVolumePath(path, true);
  const bool dvd = IsVolumeDVD(path);
  const bool protectedDisc = IsDVDProtected(path);
  const bool dvdFolder = IsDVDFromFolder(path);
  const std::string created = GetFileCreationDateString(Ostrel::ioPath(path));

  if (json) {
    auto orNull = [](const std::string& s) { return s.empty() ? std::string("null") : JsonString(s); };
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::printf(
        "{\"path\": %s, \"device_id\": %s, \"block_node\": %s, \"raw_node\": %s, \"dvd_medium\": %s, "
        "\"copy_protection\": %s, \"dvd_folder\": %s, \"created\": %s}\n",
        JsonString(path).c_str(), orNull(deviceId).c_str(), orNull(blockNode).c_str(), orNull(rawNode).c_str(),
        flag(dvd), flag(protectedDisc), flag(dvdFolder), orNull(created).c_str());
    return 0;
  }
  auto orNone = [](const std::string& s, const char* none) { return s.empty() ? std::string(none) : s; };
  auto yesNo = [](bool b) { return b ? "yes" : "no"; };
  const char* notLocal = "none (not inside a local volume's /Volumes/<name> folder)";
  std::printf("path              %s\n", path.c_str());
  std::printf("device id         %s\n", orNone(deviceId, notLocal).c_str());
  std::printf("block node        %s\n", orNone(blockNode, "none").c_str());
  std::printf("raw node          %s\n", orNone(rawNode, "none").c_str());
  std::printf("DVD medium        %s\n", yesNo(dvd));
  std::printf("copy protection   %s\n", protectedDisc ? "declared" : "none declared");
  std::printf("DVD folder        %s\n", dvdFolder ? "yes (an .ifo entry below)" : "no");
  std::printf("created           %s\n", orNone(created, "unknown").c_str());
  return 0;
}

int RunCreated(const std::string& path) {
  const std::string created = Ostrel::Core::GetFileCreationDateString(Ostrel::ioPath(path));
  if (created.empty()) {
    throw Failure("no creation date for " + path + " (missing, unreadable, or the filesystem records none)");
  }
  std::printf("%s\n", created.c_str());
  return 0;
}

}  // namespace ostrelio
