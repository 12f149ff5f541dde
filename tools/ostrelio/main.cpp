// ostrelio: moves bytes between processes and files with libOstrel.io, and
// asks its name generators and volume queries, from a shell.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include <Ostrel/SocketAddress.h>

#include "CommandLine.h"
#include "Commands.h"
#include "Errors.h"
#include "Logging.h"
#include "Output.h"

#ifndef OSTRELIO_VERSION
#define OSTRELIO_VERSION "unknown"
#endif

#if defined(__SANITIZE_THREAD__)
// glibc's tzset, which glog calls for each record, locks with a lock TSan
// cannot see; only that libc frame is named.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n";
}
// The demo ends on a signal with _exit while channel threads may still run or
// wait to be joined: that is the point of ending at once, not a leak.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}
#endif

namespace {

// Runs a command and ends its output; the exit code, with any failure on
// standard error in one line. Output already made goes out before that line.
int Finish(const std::string& who, const std::function<int()>& command) {
  try {
    const int code = command();
    ostrelio::FlushOutput();
    if (code == 0) ostrelio::FlushLogLines();
    return code;
  } catch (const ostrelio::ReaderGone&) {
    ostrelio::EndByBrokenPipe();
  } catch (const std::exception& e) {
    try {
      ostrelio::FlushOutput();
    } catch (const ostrelio::ReaderGone&) {
      ostrelio::EndByBrokenPipe();
    } catch (const std::exception&) {
      // The first failure is the one to report.
    }
    std::fprintf(stderr, "%s: %s\n", who.c_str(), ostrelio::Describe(e).c_str());
  }
  return 1;
}

// CLI11's help and version texts, through the checked output.
int PrintHelp(const CLI::App& app, const CLI::Error& e) {
  return Finish("ostrelio", [&] {
    std::ostringstream out;
    const int code = app.exit(e, out);
    ostrelio::Print(out.str());
    return code;
  });
}

// The first argument that is neither an option nor a command, when no command
// was given: a misspelt command, named as such rather than as a missing one.
std::string UnknownCommand(const CLI::App& app) {
  if (!app.get_subcommands().empty()) return "";
  for (const std::string& argument : app.remaining()) {
    if (!argument.empty() && argument[0] != '-') return argument;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  ostrelio::GuardStandardStreams();
  // A reader of standard output that has gone comes back as EPIPE, so that a
  // command can clean up before it ends by SIGPIPE (EndByBrokenPipe).
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{
      "ostrelio: framed messages and file transfers over named pipes and sockets, temp and pipe names, and volume "
      "queries"};
  app.footer("Run ostrelio COMMAND --help for its options and examples.");
  app.set_version_flag("--version", std::string("ostrelio ") + OSTRELIO_VERSION);
  app.require_subcommand(1);
  app.fallthrough();

  ostrelio::Globals globals;
  ostrelio::LogOptions& log = globals.log;
  app.add_option("--log-dir", log.dir,
                 "Write the whole log, INFO lines too (each pipe system call logs two), into one file a run in this "
                 "folder, which keeps the newest 20; without it warnings and errors go to standard error only, and "
                 "nothing is written to disk");
  app.add_flag("-v,--verbose", log.verbose, "Log INFO lines too, and copy the log to standard error");
  app.add_flag("--no-log-files", log.noFiles)->group("");  // the demo's peer, when the demo found no folder

  // Each command declares its own options (CommandLine.h).
  std::vector<std::pair<CLI::App*, ostrelio::CommandRun>> commands;
  for (const ostrelio::Command& command : ostrelio::CommandTable()) {
    CLI::App* sub = app.add_subcommand(command.name);
    commands.emplace_back(sub, command.declare(*sub));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return PrintHelp(app, e);
  } catch (const CLI::CallForAllHelp& e) {
    return PrintHelp(app, e);
  } catch (const CLI::CallForVersion& e) {
    return PrintHelp(app, e);
  } catch (const CLI::ParseError& e) {
    // As git and curl do: the fault in one line, then where to read more.
    const std::string unknown = UnknownCommand(app);
    const CLI::App* where = &app;
    for (const CLI::App* sub : app.get_subcommands()) where = sub;
    const std::string name = where == &app ? "ostrelio" : "ostrelio " + where->get_name();
    if (unknown.empty()) {
      std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), e.what(), name.c_str());
    } else {
      std::fprintf(stderr, "ostrelio: unknown command '%s'\nTry 'ostrelio --help'.\n", unknown.c_str());
    }
    return 2;
  }

  const std::string command = app.get_subcommands().front()->get_name();
  return Finish("ostrelio " + command, [&] {
    globals.logSetup = ostrelio::InitLogging(argv[0], "ostrelio " + command, log);
    for (const auto& [sub, run] : commands) {
      if (sub->parsed()) return run(globals);
    }
    return 2;
  });
}
