#pragma once

// The demo's parts: how it ends, its peer, its link between the two
// processes, and what it measures and prints.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "Logging.h"

namespace ostrelio {
namespace demo {

// The largest message the demo sends: neither side's reader accepts more.
constexpr Ostrel::ioSize kLargestMessage = 1024 * 1024;

// --- Ending (DemoEnd.cpp) ---------------------------------------------------

// Paths to remove however the demo ends, and the words for it ("FIFOs
// removed"). Set before StartStopWatcher, read-only after.
void RemoveAtEnd(std::vector<std::string> paths, std::string removed);
// "; FIFOs removed", or empty.
std::string RemovedNote();
// Removes the paths now: the normal end.
void RemoveLeftovers();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that every
// thread started after it inherits the mask. Call before any thread starts.
void BlockStops();
// A detached thread that takes those signals and ends the demo with 128 + the
// signal's number.
void StartStopWatcher();

// Ends the process from any thread: stops the peer, removes the paths, prints
// one line. The first caller wins; a later one waits for the exit.
[[noreturn]] void EndDemo(const std::string& line, int code);
// As EndDemo, with no line, by SIGPIPE: the reader of standard output went.
[[noreturn]] void EndDemoQuietly();

// The only waiter for the peer, on a detached thread: a death before
// FinishingNow is fatal wherever the demo is blocked, also inside an open()
// that would never return. The future has the wait status.
std::future<int> WatchPeer(pid_t peer);
// From here on the peer's exit is expected.
void FinishingNow();
// "exited with code 1", "killed by signal 9".
std::string DescribeStatus(int status);

// --- The peer (DemoPeer.cpp) ------------------------------------------------

// Starts this program as `ostrelio [log options] echo <echoArguments>`, with
// the default handling of the stop signals and of SIGPIPE.
pid_t StartPeer(const std::vector<std::string>& echoArguments, const LogOptions& log, const LogSetup& setup);

// The channel to the peer failed: most often the peer died, which its
// watcher reports in a moment.
class PeerGone : public Failure {
 public:
  using Failure::Failure;
};

// Counts the sizes the data-available handler announces, for the thread that
// reads each message.
class Announcements : public Ostrel::Core::IDataAvailableHandler {
 public:
  // On the channel's reader thread with the channel locked: only records.
  void OnDataAvailable(Ostrel::ioSize size) override;

  // The size of the message a Read has just returned bytes of. The handler,
  // installed before the reader started, runs before any Read of a message
  // proceeds; a size missing all the same throws Failure.
  Ostrel::ioSize Take();

 private:
  std::mutex mutex_;
  std::deque<Ostrel::ioSize> sizes_;
};

// Reads exactly `size` bytes of the current message; false when the channel
// ended first.
bool ReadMessage(Ostrel::Core::IDataChannel& channel, Ostrel::byte* buffer, Ostrel::ioSize size);

// --- The link between the processes (DemoLink.cpp) -------------------------

struct ChannelEnds {
  boost::intrusive_ptr<Ostrel::Core::IByteDataInput> input;
  boost::intrusive_ptr<Ostrel::Core::IByteDataOutput> output;
};

class Link {
 public:
  virtual ~Link() = default;
  // "two FIFOs"
  virtual std::string Title() const = 0;
  // Lines for the header, such as "  to the peer    /tmp/...".
  virtual std::string Details() const = 0;
  // What the peer's echo command is given to reach this side.
  virtual std::vector<std::string> EchoArguments() const = 0;
  // This side's ends; waits for the peer.
  virtual ChannelEnds Open() = 0;
};

// Makes the link for `transport` ("fifo", "unix", "tcp") and registers what it leaves in
// the file system with RemoveAtEnd. Throws Failure.
std::unique_ptr<Link> MakeLink(const std::string& transport);

// The peer's ends of the link its options name.
ChannelEnds OpenEchoEnds(const EchoOptions& options);

// --- Measuring and printing (DemoReport.cpp) --------------------------------

struct Kind {
  const char* name;
  std::vector<Ostrel::byte> bytes;
  std::vector<double> roundTrips;  // seconds
};

// 1 byte, text, every byte value, 4 KiB, 64 KiB and 1 MiB of random bytes.
std::vector<Kind> MakeKinds();

struct Totals {
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// Sends each kind `rounds` times and checks each echo, byte for byte and by
// its announced size. Throws Failure at the first wrong or missing echo.
Totals Exchange(Ostrel::Core::IDataChannel& channel, Announcements& announcements, std::vector<Kind>& kinds,
                unsigned rounds);

void PrintHeader(const Link& link, pid_t peer, const LogSetup& log);
void PrintReport(const std::vector<Kind>& kinds, const Totals& totals);

}  // namespace demo
}  // namespace ostrelio
