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

constexpr char kJsonRule[] =
    "JSON, UTF-8: in a text that is not UTF-8 each invalid sequence becomes U+FFFD, and KEY_bytes holds its exact "
    "bytes in hex";

// What the address options take, for the words of a usage error.
constexpr char kAddressForms[] = "unix:/path, unix:@name, tcp://host:port";

// A text that is no address the tool knows but is shaped like one: a scheme
// ("udp://h:1", "tcp:h:1") or a host and port ("localhost:7000"), a colon
// before any slash. Taken for a FIFO's path it would fail far from its cause.
bool LooksLikeAddress(const std::string& text) {
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && colon > 0 && text.find('/') > colon;
}

// A malformed socket address is a usage error, found before anything is
// opened; `orFifo`: a text that does not look like one names a FIFO or a
// device, and the address is one to connect to, where port 0 names no
// listener. `writes`: the path is written, and never a regular file, which
// --capture is for (a typo would overwrite it).
CLI::Validator AddressCheck(bool orFifo, bool writes = false) {
  return CLI::Validator(
      [orFifo, writes](const std::string& text) {
        if (orFifo && !Ostrel::Core::IsSocketAddress(text)) {
          if (LooksLikeAddress(text)) {
            return "'" + text + "' is no address ostrelio knows (" + kAddressForms + "), nor a FIFO's path (./" +
                   text + " names a file of that name)";
          }
          struct stat status;
          if (writes && stat(text.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            return text + " is a regular file: this takes a FIFO, a device or a socket address (" + kAddressForms +
                   "); a capture goes to send --capture FILE";
          }
          return std::string();
        }
        Ostrel::Core::SocketAddress address;
        try {
          address = Ostrel::Core::SocketAddress::Parse(text);
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());  // it quotes the address and names the fault
        }
        if (orFifo && address.family == Ostrel::Core::SocketAddress::Family::kTcp && address.port == 0) {
          return "'" + text + "': port 0 can be listened on (--listen), not connected to";
        }
        return std::string();
      },
      "");
}

// A whole number from `least` to `most`.
CLI::Validator WholeRange(std::uint64_t least, std::uint64_t most) {
  return CLI::Validator(
      [least, most](const std::string& text) {
        std::uint64_t value = 0;
        const bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                            CLI::detail::lexical_cast(text, value);
        if (number && value >= least && value <= most) return std::string();
        return text + " is not in " + std::to_string(least) + ".." + std::to_string(most);
      },
      std::to_string(least) + ".." + std::to_string(most));
}

// Seconds to wait: 0 for never, else from a millisecond to about 31 years;
// NaN and infinities are no numbers of seconds.
CLI::Validator SecondsCheck() {
  return CLI::Validator(
      [](const std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) ||
            (value != 0 && (value < 0.001 || value > 1e9))) {
          return "'" + text + "' is not 0 or a number of seconds from 0.001 to 1e9";
        }
        return std::string();
      },
      "SECONDS");
}

// The identity of an existing file, to tell two names of one FIFO.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == "-" || b == "-") return false;
  if (a == b) return true;
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Names of files among a command's options; two that name one file would
// leave the command waiting on itself.
typedef std::vector<std::pair<const char*, const std::string*>> FileOptions;

void RequireDistinct(const CLI::App* app, const FileOptions& options) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (std::size_t j = i + 1; j < options.size(); ++j) {
      if (app->count(options[i].first) != 0 && app->count(options[j].first) != 0 &&
          SameFile(*options[i].second, *options[j].second)) {
        throw CLI::ValidationError(options[j].first, std::string("names the same file as ") + options[i].first);
      }
    }
  }
}

// Usage errors, after parsing: `app` got neither `peer` (a FIFO or a socket
// address, in `value`) nor --listen; or --reply, which names a FIFO for the
// confirmation, with a socket, which carries it itself.
// Also `files` must name distinct files.
void CheckPeer(CLI::App* app, const char* peer, const std::string* value, const FileOptions& files) {
  app->parse_complete_callback([app, peer, value, files] {
    const bool captures = app->get_option_no_throw("--capture") != nullptr;
    if (app->count(peer) == 0 && app->count("--listen") == 0 && (!captures || app->count("--capture") == 0)) {
      throw CLI::RequiredError(std::string(peer) + (captures ? ", --listen or --capture" : " or --listen"));
    }
    if (app->count("--reply") != 0 && (app->count("--listen") != 0 || Ostrel::Core::IsSocketAddress(*value))) {
      throw CLI::ValidationError("--reply", "is for FIFOs: a socket carries the reply itself");
    }
    RequireDistinct(app, files);
  });
}

// The peer options of send and recv: `peer` (a FIFO, or a socket address to
// connect to) or --listen (a socket address to wait on), never both, with the
// checks above.
void AddPeerOptions(CLI::App* app, const char* peer, std::string* peerValue, const std::string& peerHelp,
                    std::string* listenValue, const std::string& listenHelp, const FileOptions& files) {
  CLI::Option* connect =
      app->add_option(peer, *peerValue, peerHelp)->check(AddressCheck(true, std::string(peer) == "--to"));
  app->add_option("--listen", *listenValue, listenHelp)->excludes(connect)->check(AddressCheck(false));
  CheckPeer(app, peer, peerValue, files);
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

  ostrelio::LogOptions log;
  app.add_option("--log-dir", log.dir,
                 "Write the whole log, INFO lines too (each pipe system call logs two), into one file a run in this "
                 "folder, which keeps the newest 20; without it warnings and errors go to standard error only, and "
                 "nothing is written to disk");
  app.add_flag("-v,--verbose", log.verbose, "Log INFO lines too, and copy the log to standard error");
  app.add_flag("--no-log-files", log.noFiles)->group("");  // the demo's peer, when the demo found no folder

  ostrelio::DemoOptions demoOptions;
  CLI::App* demo = app.add_subcommand(
      "demo",
      "Two processes exchange messages (1 byte to 1 MiB) through threaded channels, over two FIFOs or a socket; "
      "checks every echo and prints round-trip times and throughput");
  demo->add_option("--transport", demoOptions.transport,
                   "fifo: two FIFOs, one each way; unix: a Unix socket in a private temp folder; tcp: a TCP "
                   "connection on 127.0.0.1 (a free port)")
      ->capture_default_str()
      ->check(CLI::IsMember({"fifo", "unix", "tcp"}));
  demo->footer(
      "Examples:\n"
      "  ostrelio demo                               two FIFOs\n"
      "  ostrelio demo --transport unix --rounds 50  a Unix socket\n"
      "  ostrelio demo --transport tcp               TCP on the loopback");
  demo->add_option("--rounds", demoOptions.rounds, "How many times the set of messages goes round")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](const std::string& value) {
            // What is not a number at all, CLI11's conversion reports.
            const bool zero = value.find_first_not_of("0 ") == std::string::npos && !value.empty();
            return zero ? value + " is not 1 or more" : std::string();
          },
          "UINT", "at least 1"));

  ostrelio::EchoOptions echoOptions;
  CLI::App* echo = app.add_subcommand("echo", "The demo's peer: echoes every message from --in to --out, or over --connect");
  CLI::Option* in = echo->add_option("--in", echoOptions.in, "FIFO to read messages from");
  CLI::Option* out = echo->add_option("--out", echoOptions.out, "FIFO to write the echoes to");
  echo->add_option("--connect", echoOptions.connect, "Socket address to connect to")->excludes(in)->excludes(out);
  echo->group("");  // started by demo, not by people

  ostrelio::SendOptions sendOptions;
  CLI::App* send = app.add_subcommand(
      "send",
      "Send FILE over a FIFO or a socket as channel messages with a final size and digest; over a socket or "
      "with --reply, exit 0 only once the receiver confirmed the file written");
  send->add_option("FILE", sendOptions.file,
                   "What to send, read to its end: a file, a device, a FIFO, - for standard input")
      ->required();
  AddPeerOptions(send, "--to", &sendOptions.to,
                 "The FIFO to write (an existing one; recv opens its other end), or a socket address to connect to: "
                 "unix:/path, unix:@name, tcp://host:port (its listener is waited for up to 10 s, or --timeout)",
                 &sendOptions.listen,
                 "A socket address to wait on for one recv --from; port 0 picks a free port, printed on standard error",
                 {{"FILE", &sendOptions.file},
                  {"--to", &sendOptions.to},
                  {"--reply", &sendOptions.reply},
                  {"--capture", &sendOptions.capture}});
  send->add_option("--capture", sendOptions.capture,
                   "Write the stream into this regular file instead, a capture for frames and recv --from; an "
                   "existing FILE that is not empty is refused unless --force")
      ->excludes("--to")
      ->excludes("--listen");
  send->add_flag("--force", sendOptions.force, "With --capture: replace a FILE that is not empty");
  send->add_option(
      "--reply", sendOptions.reply,
      "A FIFO to read the receiver's confirmation from (recv --reply, the same FIFO); a socket needs none")
      ->excludes("--capture");
  send->add_option("--chunk", sendOptions.chunk, "Payload bytes per message")
      ->capture_default_str()
      ->check(WholeRange(1, 64ull << 20));
  send->add_flag("--progress", sendOptions.progress,
                 "Draw the progress line on standard error also when it is not a terminal");
  send->add_option("--timeout", sendOptions.timeout,
                   "Give up after SECONDS without a peer or without progress (0: never)")
      ->capture_default_str()
      ->check(SecondsCheck());
  send->footer(
      "Examples:\n"
      "  mkfifo /tmp/f /tmp/r; ostrelio send film.bin --to /tmp/f --reply /tmp/r\n"
      "  ostrelio send film.bin --to unix:/tmp/film.sock\n"
      "  ostrelio send film.bin --to tcp://otherhost:7000 --timeout 30\n"
      "  ostrelio send film.bin --listen tcp://127.0.0.1:0      # then recv --from the address printed");

  ostrelio::RecvOptions recvOptions;
  CLI::App* recv = app.add_subcommand(
      "recv",
      "Receive a file that ostrelio send writes into a FIFO or a socket; keep it only when its size and digest match");
  AddPeerOptions(recv, "--from", &recvOptions.from,
                 "The FIFO to read, or a socket address to connect to (send --listen): unix:/path, unix:@name, "
                 "tcp://host:port (its listener is waited for up to 10 s, or --timeout)",
                 &recvOptions.listen,
                 "A socket address to wait on for one send --to; port 0 picks a free port, printed on standard error",
                 {{"--from", &recvOptions.from}, {"--out", &recvOptions.out}, {"--reply", &recvOptions.reply}});
  recv->add_option(
      "--out", recvOptions.out,
      "Where to write the file, replaced only once all of it arrived and matched (default: standard output)");
  recv->add_option("--reply", recvOptions.reply,
                   "A FIFO to tell the sender the outcome on (send --reply, the same FIFO); a socket needs none");
  recv->add_option("--max-message", recvOptions.maxMessage, "Refuse messages announcing more bytes than this")
      ->capture_default_str()
      ->check(WholeRange(1, (1ull << 63) - 1));
  recv->add_flag("--progress", recvOptions.progress,
                 "Draw the progress line on standard error also when it is not a terminal");
  recv->add_option("--timeout", recvOptions.timeout,
                   "Give up after SECONDS without a peer or without progress (0: never)")
      ->capture_default_str()
      ->check(SecondsCheck());
  recv->footer(
      "Examples:\n"
      "  ostrelio recv --from /tmp/f --reply /tmp/r --out copy.bin\n"
      "  ostrelio recv --listen unix:/tmp/film.sock --out copy.bin\n"
      "  ostrelio recv --listen tcp://127.0.0.1:0 --out copy.bin   # prints the port it got\n"
      "  ostrelio recv --from tcp://otherhost:7000 --out copy.bin");

  std::string framesFile;
  bool framesJson = false;
  CLI::App* frames = app.add_subcommand("frames",
                                        "Decode a captured channel byte stream: offset, length, the transfer message "
                                        "kind and first bytes of each message");
  frames->add_option("FILE", framesFile, "The capture (default: standard input)");
  frames->add_flag("--json", framesJson, "Machine-readable output: one JSON object");
  double framesTimeout = 0;
  frames
      ->add_option("--timeout", framesTimeout,
                   "Give up after SECONDS without a writer on a FIFO or without data (0: never)")
      ->capture_default_str()
      ->check(SecondsCheck());
  frames->footer(
      "Examples:\n"
      "  ostrelio send film.bin --capture capture.bin; ostrelio frames capture.bin\n"
      "  ostrelio frames capture.bin --json\n"
      "  ostrelio frames /tmp/f --timeout 10        # what a sender writes into the FIFO /tmp/f");

  CLI::App* tempname = app.add_subcommand("tempname", "Print a new temporary-file name");
  CLI::App* pipename = app.add_subcommand("pipename", "Print a new pipe name");

  std::string volumePath;
  bool volumeJson = false;
  CLI::App* volume = app.add_subcommand(
      "volume",
      "Device, device nodes, DVD medium, copy protection, DVD folder and creation date of PATH "
      "(the DVD folder check walks every folder below PATH)");
  volume->add_option("PATH", volumePath, "A path inside a mounted volume")->required();
  volume->add_flag("--json", volumeJson, std::string("Machine-readable output: ") + kJsonRule);
  volume->footer(
      "Examples:\n"
      "  ostrelio volume /Volumes/Disc/VIDEO_TS     # a disc mounted at /Volumes/Disc\n"
      "  ostrelio volume /Volumes/Disc --json");

  std::string createdPath;
  CLI::App* created = app.add_subcommand("created", "Print the creation date of PATH");
  created->add_option("PATH", createdPath, "A file or folder")->required();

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
    demoOptions.log = log;
    demoOptions.logSetup = ostrelio::InitLogging(argv[0], "ostrelio " + command, log);
    if (demo->parsed()) return ostrelio::RunDemo(demoOptions);
    if (echo->parsed()) return ostrelio::RunEcho(echoOptions);
    if (send->parsed()) return ostrelio::RunSend(sendOptions);
    if (recv->parsed()) return ostrelio::RunRecv(recvOptions);
    if (frames->parsed()) return ostrelio::RunFrames(framesFile, framesJson, framesTimeout);
    if (tempname->parsed()) return ostrelio::RunTempName();
    if (pipename->parsed()) return ostrelio::RunPipeName();
    if (volume->parsed()) return ostrelio::RunVolume(volumePath, volumeJson);
    if (created->parsed()) return ostrelio::RunCreated(createdPath);
    return 2;
  });
}
