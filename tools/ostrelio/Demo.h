#pragma once

// The demo's parts: how it ends, its peer, its link between the two
// processes, and what it measures and prints.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "Link.h"
#include "Logging.h"
#include "Watchdog.h"

namespace ostrelio {
namespace demo {

// The largest message the demo sends: neither side's reader accepts more.
constexpr Ostrel::ioSize kLargestMessage = 1024 * 1024;

// --- Ending (DemoEnd.cpp) ---------------------------------------------------
//
// The demo ends as every command does, through its Watchdog: a stop signal,
// the death of its peer and a failure on any thread each end it there, with
// the paths it made removed and the peer stopped.

// Watches the peer on a detached thread: a death before the demo is
// finishing ends the demo through `watchdog`, wherever the demo is blocked,
// also inside an open() that would never return.
class PeerWatch {
 public:
  PeerWatch(pid_t peer, Watchdog& watchdog);
  // From here on the peer's exit is expected.
  void FinishingNow();
  // Waits for the peer's exit and returns its wait status.
  int Status();
  // Waits at most `wait` for the peer's death to be reported.
  void AwaitReport(std::chrono::seconds wait);

 private:
  std::shared_ptr<std::atomic<bool>> finishing_;
  std::future<int> status_;
};

// "exited with code 1", "killed by signal 9".
std::string DescribeStatus(int status);

// Runs `talk`, the demo's side of its exchange with the peer, which sets
// `watch` once the peer runs, and ends the demo through `watchdog` with one
// line should it throw: a peer that died first gets a moment to be reported
// as such, the truer line. A failure may also be the echo of a stop another
// thread is handling (a FIFO it removed): the watchdog lets the first end win.
void EndOnFailure(Watchdog& watchdog, const std::unique_ptr<PeerWatch>& watch, const std::function<void()>& talk);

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
  virtual Ends Open() = 0;
  // "FIFOs removed", or empty: what the end removes.
  virtual std::string Removed() const = 0;
};

// Makes the link for `transport` ("fifo", "unix", "tcp") and registers what it
// leaves in the file system with `watchdog`, which removes it however the
// demo ends; a normal end calls watchdog.RemoveFilesNow(). Throws Failure,
// having removed what it made.
// `tls`: for "tls", the files both sides present and trust; with no
// certificate, an authority and keys made for the run.
std::unique_ptr<Link> MakeLink(const std::string& transport, const TlsChoice& tls, Watchdog& watchdog);

// The peer's ends of the link its options name.
Ends OpenEchoEnds(const EchoOptions& options);

// A folder of the demo's own in TMPDIR (mode 0700), registered with
// `watchdog`, so that the files made in it later go first. `what`: "the
// socket", for the failure's words.
std::string MakePrivateFolder(const std::string& what, Watchdog& watchdog);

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
// "warnings and errors on standard error", or the log folder.
std::string LogsText(const LogSetup& log);
// `removed`: what the end removed ("FIFOs removed"), or empty.
void PrintReport(const std::vector<Kind>& kinds, const Totals& totals, const std::string& removed);

// --- Frames through shared memory (DemoFrames.cpp) -------------------------
//
// demo --transport shm: frames of decoded video's sizes, written in place in
// a frame link's pool, beside the same frames as channel messages over a
// Unix socket. The peer (echo --frames) checks every frame and replies.

int RunFrameDemo(const DemoOptions& options);
// The peer's side: listens on options.frames for the demo's frames, then
// connects to options.connect for the socket's.
int RunFrameEcho(const EchoOptions& options);

}  // namespace demo
}  // namespace ostrelio
