#pragma once

// What the commands share on the command line: the table main walks, and the
// checks of their options. Each command declares its own options beside its
// code (DeclareSend in Transfer.cpp, ...); adding one is a file and a row of
// the table in Commands.cpp.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "Logging.h"
#include "TlsChoice.h"

namespace ostrelio {

// What a command may use of the tool's own options.
struct Globals {
  LogOptions log;
  LogSetup logSetup;
};

// A parsed command, ready to run; returns the exit code and throws Failure,
// or lets a library exception pass, for a one-line error.
using CommandRun = std::function<int(const Globals&)>;

// Declares a command's description, options and checks on its subcommand,
// keeping the values itself, and gives what runs it once parsed.
using CommandDeclare = CommandRun (*)(CLI::App& command);

struct Command {
  const char* name;
  CommandDeclare declare;
};

// Every command, in the order --help lists them.
const std::vector<Command>& CommandTable();

// The rule of the --json outputs, for their help.
extern const char kJsonRule[];

// A malformed socket address is a usage error, found before anything is
// opened. `orFifo`: a text that does not look like an address names a FIFO
// or a device, unless it has the shape of one (a scheme, host:port); the
// address is one to connect to, where port 0 names no listener. `writes`:
// the path is written, and never a regular file, which a typo would destroy.
CLI::Validator AddressCheck(bool orFifo, bool writes = false);
// A whole number from `least` to `most`: "0 is not in 1..67108864".
CLI::Validator WholeRange(std::uint64_t least, std::uint64_t most);
// Seconds to wait: 0 for never, else from 0.001 to 1e9; NaN and the
// infinities are no numbers of seconds.
CLI::Validator SecondsCheck();

// Names of files among a command's options, by option; two that name one
// file (also through a link) would leave the command waiting on itself.
typedef std::vector<std::pair<const char*, const std::string*>> FileOptions;

// The peer options of send and recv: `peer` (a FIFO, or a socket address to
// connect to) or --listen (a socket address to wait on), never both; after
// parsing, one of them (or --capture, where the command has it) is required,
// --reply is refused with a socket, which carries the reply itself, an shm:
// address is only send's --to and recv's --listen, and the `files` must be
// distinct.
void AddPeerOptions(CLI::App& app, const char* peer, std::string* peerValue, const std::string& peerHelp,
                    std::string* listenValue, const std::string& listenHelp, const FileOptions& files);

// Declares --tls-cert, --tls-key, --tls-ca, --tls-peer-name and --tls-pin.
// With AddPeerOptions they are a usage error unless the peer or --listen is
// a tls:// address.
void AddTlsOptions(CLI::App& app, TlsChoice* tls);
// send's and recv's --progress and --timeout.
void AddTransferWaits(CLI::App& app, bool* progress, double* timeout);

}  // namespace ostrelio
