// The tool's commands, in the order --help lists them: a row each.
#include "Commands.h"

#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace ostrelio {

CommandRun DeclareDemo(CLI::App& command);
CommandRun DeclareEcho(CLI::App& command);
CommandRun DeclareSend(CLI::App& command);
CommandRun DeclareRecv(CLI::App& command);
CommandRun DeclareFrames(CLI::App& command);

namespace {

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

}  // namespace

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"demo", DeclareDemo},         {"echo", DeclareEcho},     {"send", DeclareSend},
      {"recv", DeclareRecv},         {"frames", DeclareFrames}, {"tempname", DeclareTempName},
      {"pipename", DeclarePipeName}, {"volume", DeclareVolume}, {"created", DeclareCreated},
  };
  return table;
}

}  // namespace ostrelio
