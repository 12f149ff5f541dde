// tempname, pipename, volume, created: the name generators and the volume,
// disc and creation-date queries.
#include <string>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "Json.h"
#include "Output.h"

namespace ostrelio {

int RunTempName() {
  Print(Ostrel::Core::GenerateTempFileName() + "\n");
  return 0;
}

int RunPipeName() {
  Print(Ostrel::Core::GeneratePipeName() + "\n");
  return 0;
}

int RunVolume(const std::string& path, bool json) {
  using namespace Ostrel::Core;
  // The queries answer "none" for a path that is not there.
  RequireExisting(path);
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
    Json out;
    SetText(out, "path", path);
    SetTextOrNull(out, "device_id", deviceId);
    SetTextOrNull(out, "block_node", blockNode);
    SetTextOrNull(out, "raw_node", rawNode);
    out["dvd_medium"] = dvd;
    out["copy_protection"] = protectedDisc;
    out["dvd_folder"] = dvdFolder;
    SetTextOrNull(out, "created", created);
    Print(DumpJson(out) + "\n");
    return 0;
  }
  auto orNone = [](const std::string& s, const char* none) { return s.empty() ? std::string(none) : s; };
  auto yesNo = [](bool b) { return b ? "yes" : "no"; };
  const char* notLocal = "none (not inside a local volume's /Volumes/<name> folder)";
  Printf("path              %s\n", path.c_str());
  Printf("device id         %s\n", orNone(deviceId, notLocal).c_str());
  Printf("block node        %s\n", orNone(blockNode, "none").c_str());
  Printf("raw node          %s\n", orNone(rawNode, "none").c_str());
  Printf("DVD medium        %s\n", yesNo(dvd));
  Printf("copy protection   %s\n", protectedDisc ? "declared" : "none declared");
  Printf("DVD folder        %s\n", dvdFolder ? "yes (an .ifo entry below)" : "no");
  Printf("created           %s\n", orNone(created, "unknown").c_str());
  return 0;
}

int RunCreated(const std::string& path) {
  RequireExisting(path);
  const std::string created = Ostrel::Core::GetFileCreationDateString(Ostrel::ioPath(path));
  if (created.empty()) {
    throw Failure("no creation date for " + path + ": " +
                  (IsUtf8(path) ? "the filesystem records none" : "the query takes UTF-8 paths only"));
  }
  Print(created + "\n");
  return 0;
}

}  // namespace ostrelio
