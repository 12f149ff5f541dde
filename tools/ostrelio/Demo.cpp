// demo: two processes exchanging framed messages through threaded channels,
// every echo checked byte for byte.
#include <sys/wait.h>

#include <chrono>
#include <memory>

#include "CommandLine.h"
#include "Commands.h"
#include "Demo.h"
#include "Errors.h"
#include "Logging.h"
#include "Output.h"
#include "Watchdog.h"

namespace ostrelio {

int RunDemo(const DemoOptions& options) {
  using namespace demo;
  using namespace Ostrel::Core;
  if (options.transport == "shm") return RunFrameDemo(options);
  // Before any thread starts: it takes the stop signals for them all.
  Watchdog watchdog("demo", 0);
  std::unique_ptr<Link> link = MakeLink(options.transport, options.tls, watchdog);
  watchdog.SetEndNote(link->Removed());

  std::vector<Kind> kinds = MakeKinds();
  Totals totals;
  std::unique_ptr<PeerWatch> peerWatch;
  EndOnFailure(watchdog, peerWatch, [&] {
    const pid_t peer = StartPeer(link->EchoArguments(), options.log, options.logSetup);
    peerWatch = std::make_unique<PeerWatch>(peer, watchdog);
    PrintHeader(*link, peer, options.logSetup);

    Ends ends = link->Open();
    // Declared before the channel, so that it outlives the reader thread.
    Announcements announcements;
    boost::intrusive_ptr<IDataChannel> channel =
        CommunicationChannel::Create(ends.input, ends.output, true, &announcements, kLargestMessage);
    totals = Exchange(*channel, announcements, kinds, options.rounds);
    // An empty message is the end marker: it ends the peer's reader, and the
    // peer answers with its own before it exits.
    peerWatch->FinishingNow();
    // A peer that has closed already ended as meant: no warning of it.
    QuietLog quiet;
    channel->Write(nullptr, 0);
    // The peer's own end marker ends the reader; a channel destroyed before
    // would cancel a read still waiting for it.
    Ostrel::byte rest;
    while (channel->Read(&rest, 1) > 0) {
    }
  });
  const int status = peerWatch->Status();
  watchdog.RemoveFilesNow();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("the echo peer " + DescribeStatus(status));
  PrintReport(kinds, totals, link->Removed());
  return 0;
}

CommandRun DeclareDemo(CLI::App& command) {
  auto options = std::make_shared<DemoOptions>();
  command.description(
      "Two processes exchange messages (1 byte to 1 MiB) through threaded channels, over two FIFOs or a socket; "
      "checks every echo and prints round-trip times and throughput. With --transport shm: video frames through "
      "shared memory and over a Unix socket, every frame checked, and the rate of each");
  command
      .add_option("--transport", options->transport,
                  "fifo: two FIFOs, one each way; unix: a Unix socket in a private temp folder; tcp: a TCP "
                  "connection on 127.0.0.1 (a free port); tls: TLS 1.3 on 127.0.0.1, both sides proving "
                  "themselves with certificates made for the run; shm: video frames of 3, 8 and 32 MiB through "
                  "shared memory, beside the same over a Unix socket")
      ->capture_default_str()
      ->check(CLI::IsMember({"fifo", "unix", "tcp", "tls", "shm"}));
  command.footer(
      "Examples:\n"
      "  ostrelio demo                               two FIFOs\n"
      "  ostrelio demo --transport unix --rounds 50  a Unix socket\n"
      "  ostrelio demo --transport tcp               TCP on the loopback\n"
      "  ostrelio demo --transport tls               mutual TLS on the loopback\n"
      "  ostrelio demo --transport shm               frames through shared memory and a Unix socket");
  AddTlsOptions(command, &options->tls);
  command.parse_complete_callback([&command] {
    const bool tls = command.get_option("--transport")->as<std::string>() == "tls";
    for (const char* name : {"--tls-cert", "--tls-key", "--tls-ca", "--tls-peer-name", "--tls-pin"}) {
      if (command.count(name) == 0) continue;
      if (!tls) throw CLI::ValidationError(name, "is for --transport tls");
      if (command.count("--tls-cert") == 0) {
        throw CLI::ValidationError(name, "needs --tls-cert and --tls-key, which both sides present");
      }
    }
  });
  command.add_option("--rounds", options->rounds, "How many times the set of messages goes round")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](const std::string& value) {
            // What is not a number at all, CLI11's conversion reports.
            const bool zero = value.find_first_not_of("0 ") == std::string::npos && !value.empty();
            return zero ? value + " is not 1 or more" : std::string();
          },
          "UINT", "at least 1"));
  return [options](const Globals& globals) {
    options->log = globals.log;
    options->logSetup = globals.logSetup;
    return RunDemo(*options);
  };
}

}  // namespace ostrelio
