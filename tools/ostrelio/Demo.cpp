// demo: two processes exchanging framed messages through threaded channels,
// every echo checked byte for byte.
#include <sys/wait.h>

#include <chrono>

#include "Commands.h"
#include "Demo.h"
#include "Errors.h"
#include "Output.h"

namespace ostrelio {

int RunDemo(const DemoOptions& options) {
  using namespace demo;
  using namespace Ostrel::Core;
  BlockStops();
  std::unique_ptr<Link> link = MakeLink(options.transport);
  StartStopWatcher();

  std::vector<Kind> kinds = MakeKinds();
  Totals totals;
  std::future<int> peerStatus;
  // A failure here may be the echo of a stop another thread is handling (a
  // FIFO it removed): EndDemo lets the first report win.
  try {
    const pid_t peer = StartPeer(link->EchoArguments(), options.log, options.logSetup);
    peerStatus = WatchPeer(peer);
    PrintHeader(*link, peer, options.logSetup);

    ChannelEnds ends = link->Open();
    // Declared before the channel, so that it outlives the reader thread.
    Announcements announcements;
    boost::intrusive_ptr<IDataChannel> channel =
        CommunicationChannel::Create(ends.input, ends.output, true, &announcements, kLargestMessage);
    totals = Exchange(*channel, announcements, kinds, options.rounds);
    // An empty message is the end marker: it ends the peer's reader, and the
    // peer answers with its own before it exits.
    FinishingNow();
    channel->Write(nullptr, 0);
  } catch (const ReaderGone&) {
    EndDemoQuietly();
  } catch (const PeerGone& e) {
    // A peer that died often ends the channel before waitpid reports it: the
    // watcher gets a moment to say so, the truer report, and ends the demo.
    if (peerStatus.valid()) peerStatus.wait_for(std::chrono::seconds(10));
    EndDemo(Describe(e), 1);
  } catch (const std::exception& e) {
    EndDemo(Describe(e), 1);
  }
  const int status = peerStatus.get();
  RemoveLeftovers();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("the echo peer " + DescribeStatus(status));
  PrintReport(kinds, totals);
  return 0;
}

}  // namespace ostrelio
