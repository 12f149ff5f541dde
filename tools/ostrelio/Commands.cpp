// The tool's commands, in the order --help lists them: a row each.
#include "Commands.h"

#include <vector>

#include "CommandLine.h"

namespace ostrelio {

// Each is defined beside its command's own code, as DeclareDemo is in Demo.cpp, and declared again
// here by hand. The parameters must match the definition, or the link fails.
CommandRun DeclareDemo(CLI::App& command);
CommandRun DeclareEcho(CLI::App& command);
CommandRun DeclareSend(CLI::App& command);
CommandRun DeclareRecv(CLI::App& command);
CommandRun DeclareFrames(CLI::App& command);
CommandRun DeclareTempName(CLI::App& command);
CommandRun DeclarePipeName(CLI::App& command);
CommandRun DeclareVolume(CLI::App& command);
CommandRun DeclareCreated(CLI::App& command);
CommandRun DeclareTlsKeys(CLI::App& command);

const std::vector<Command>& CommandTable() {
  // Built on the first call and kept until the process exits, so the returned reference stays
  // valid for callers.
  static const std::vector<Command> table = {
      {"demo", DeclareDemo},         {"echo", DeclareEcho},     {"send", DeclareSend},
      {"recv", DeclareRecv},         {"frames", DeclareFrames}, {"tempname", DeclareTempName},
      {"pipename", DeclarePipeName}, {"volume", DeclareVolume}, {"created", DeclareCreated},
      {"tls-keys", DeclareTlsKeys},
  };
  return table;
}

}  // namespace ostrelio
