#pragma once

// How a command's side of a transport is opened: the FIFOs, the socket or the
// frame link its peer reaches it by. send, recv, the demo and its echo peer
// all open their ends here.

#include <functional>
#include <string>

#include <Ostrel/IO.h>

#include "Watchdog.h"

namespace ostrelio {

// The streams of one side, and their names for messages.
struct Ends {
  boost::intrusive_ptr<Ostrel::Core::IByteDataInput> input;
  boost::intrusive_ptr<Ostrel::Core::IByteDataOutput> output;
  std::string name;       // the FIFO or the socket address
  std::string replyName;  // where a reply travels; empty: no reply path
  // A ready channel (a frame link's end), used as it is instead of one over
  // `input` and `output`, which are null then.
  boost::intrusive_ptr<Ostrel::Core::IDataChannel> channel{};
  // An end marker ends the link both ways (a frame link): the sender's
  // would cut the reply off, so the receiver takes the final message as the
  // last, and its own marker, after the reply, ends the link.
  bool markerEndsBothWays = false;
};

// An shm: address: a frame link, one way, whose sender connects and whose
// receiver listens.
bool IsFrameLink(const Ostrel::Core::SocketAddress& address);

// Whether `path` names a FIFO, whose open waits for its other end.
bool IsFifo(const std::string& path);

// One FIFO to open: its path (empty: a name-only stand-in, for the side
// nobody uses) and words the wait for its peer adds ("(recv --reply)").
struct FifoEnd {
  std::string path;
  std::string note;
};

// Opens `out` for writing and `in` for reading, `out` first when `outFirst`:
// the peer opens them in the same order, each open waiting for the other
// end. `raw`: a read gives what one system call gave. Each wait is named to
// `watchdog` when there is one. Throws Failure naming the path and the cause.
Ends OpenFifos(const FifoEnd& out, const FifoEnd& in, bool outFirst, bool raw, Watchdog* watchdog);

// Connects to the socket `address`, trying again while its listener is not up
// yet or does not answer: up to 10 s in all without `timeout` (0); with it,
// each try waits `timeout` seconds, and the tries go on until `watchdog`
// expires, or for `timeout` in all without one. A Unix listener of another
// user is refused: any user may take an abstract name, or a path in a shared
// folder, first. The failures of the tries are told once. Throws Failure.
// `base` gives the TLS settings of a tls:// address; the tool's own
// timeouts and the same-user rule are set over it.
Ends ConnectSocket(const Ostrel::Core::SocketAddress& address, double timeout, Watchdog* watchdog,
                   const Ostrel::Core::SocketOptions& base = Ostrel::Core::SocketOptions());
// The same for a text no check has parsed yet (the demo's echo peer); a
// malformed one is a Failure too.
Ends ConnectSocket(const std::string& address, double timeout, Watchdog* watchdog,
                   const Ostrel::Core::SocketOptions& base = Ostrel::Core::SocketOptions());

// Connects a frame sender with a pool of `pool` to the frame listener at
// `address` (shm:), trying again and refusing another user's listener as
// ConnectSocket does. The Ends carry the sender as their channel.
Ends ConnectFrames(const Ostrel::Core::SocketAddress& address, const Ostrel::Core::FramePoolOptions& pool,
                   double timeout, Watchdog* watchdog);
// The same, giving the sender itself, for a caller that loans its slots.
boost::intrusive_ptr<Ostrel::Core::FrameSender> ConnectFrameSender(const Ostrel::Core::SocketAddress& address,
                                                                   const Ostrel::Core::FramePoolOptions& pool,
                                                                   double timeout, Watchdog* watchdog);

// Picks the peer to keep among those that connect to `listener` (`name`, for
// messages); the others are closed.
using Chooser = std::function<boost::intrusive_ptr<Ostrel::Core::IByteDataInputOutput>(
    Ostrel::Core::SocketListener& listener, const std::string& name)>;

// A listener for one peer (on an shm: address, a frame listener for one
// sender, no Chooser), whose files (its socket file and lock) are made
// while no stop signal can end the process and removed by `watchdog` however
// it ends it. For port 0, "<announcer>: listening on ADDR" goes to standard
// error ("ostrelio recv"; empty: nothing, for a caller that shows the address
// itself). Throws Failure.
class Listening {
 public:
  // `options`: how it listens (the TLS settings of a tls:// address). On a
  // tls:// address, SIGHUP makes the listener read its certificate, key and
  // authorities again for the peers that come next, instead of stopping.
  Listening(const std::string& announcer, const Ostrel::Core::SocketAddress& address, Watchdog& watchdog,
            const Ostrel::Core::SocketOptions& options = Ostrel::Core::SocketOptions());
  // The same for a well-formed text.
  Listening(const std::string& announcer, const std::string& address, Watchdog& watchdog);

  // The bound address, the port filled in.
  const std::string& Name() const { return name_; }

  // Waits for one peer (`choose` null: the first), then closes the listener,
  // its files with it.
  Ends AcceptOne(const Chooser& choose = nullptr);
  ~Listening();

 private:
  Ends AcceptFrames();

  Watchdog& watchdog_;
  boost::intrusive_ptr<Ostrel::Core::SocketListener> listener_;
  boost::intrusive_ptr<Ostrel::Core::FrameListener> frames_;  // or this, on an shm: address
  std::vector<std::string> files_;
  std::string name_;
};

}  // namespace ostrelio
