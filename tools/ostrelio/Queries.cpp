// tempname, pipename, volume, created: the name generators and the volume,
// disc and creation-date queries.
#include <memory>
#include <string>

#include <Ostrel/IO.h>

#include "CommandLine.h"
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

namespace {

// The block or raw node of a registry entry, or empty.
std::string NodeOf(Ostrel::Platform::io_object_t entry, bool raw) {
  const Ostrel::Platform::NSString* node = Ostrel::Core::ObtainFullBSDDevicePathForDevice(entry, raw);
  return node != nullptr ? node->UTF8String() : std::string();
}

// Whether `path` is its own standardized form, as IsVolumeDVD makes it.
bool IsClean(const std::string& path) {
  const Ostrel::Platform::NSString* text = Ostrel::Platform::NSString::stringWithUTF8String(path.c_str());
  return text != nullptr && text->stringByStandardizingPath()->isEqualToString(text);
}

}  // namespace

int RunVolume(const std::string& path, bool json) {
  using namespace Ostrel::Core;
  // The queries answer "none" for a path that is not there.
  RequireExisting(path);
  // The queries autorelease what they make into the caller's pool.
  Ostrel::Platform::NSAutoreleasePool pool;
  // The volumes are walked once, for the device; the rest is asked of it.
  const std::string deviceId = DetermineDeviceIdForVolume(path);
  const bool onDevice = !deviceId.empty();
  std::string blockNode, rawNode;
  const Ostrel::Platform::io_service_t entry =
      onDevice ? ObtainDeviceEntryForDeviceId(deviceId) : Ostrel::Platform::IO_OBJECT_NULL;
  if (entry != Ostrel::Platform::IO_OBJECT_NULL) {
    blockNode = NodeOf(entry, false);
    rawNode = NodeOf(entry, true);
    Ostrel::Platform::IOObjectRelease(entry);
  }
  // IsVolumeDVD asks about the standardized path, whose device may differ
  // ("/Volumes/A/../B"). An existing clean path that lies on a volume has the
  // three components it requires, so its answer is the device's.
  const bool dvd = IsClean(path) ? onDevice && IsDeviceDVDWithDeviceId(deviceId) : IsVolumeDVD(path);
  const bool protectedDisc = onDevice && IsDVDProtectedWithDeviceId(deviceId);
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

CommandRun DeclareTempName(CLI::App& command) {
  command.description("Print a new temporary-file name");
  return [](const Globals&) { return RunTempName(); };
}

CommandRun DeclarePipeName(CLI::App& command) {
  command.description("Print a new pipe name");
  return [](const Globals&) { return RunPipeName(); };
}

CommandRun DeclareVolume(CLI::App& command) {
  struct Options {
    std::string path;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  command.description(
      "Device, device nodes, DVD medium, copy protection, DVD folder and creation date of PATH "
      "(the DVD folder check walks every folder below PATH)");
  command.add_option("PATH", options->path, "A path inside a mounted volume")->required();
  command.add_flag("--json", options->json, std::string("Machine-readable output: ") + kJsonRule);
  command.footer(
      "Examples:\n"
      "  ostrelio volume /Volumes/Disc/VIDEO_TS     # a disc mounted at /Volumes/Disc\n"
      "  ostrelio volume /Volumes/Disc --json");
  return [options](const Globals&) { return RunVolume(options->path, options->json); };
}

CommandRun DeclareCreated(CLI::App& command) {
  auto path = std::make_shared<std::string>();
  command.description("Print the creation date of PATH");
  command.add_option("PATH", *path, "A file or folder")->required();
  return [path](const Globals&) { return RunCreated(*path); };
}

}  // namespace ostrelio
