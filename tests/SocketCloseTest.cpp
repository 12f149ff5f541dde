// How a channel over a socket ends: an end marker that finds the peer closed
// already is the end both sides meant and is logged at INFO; data that finds
// it closed is still a failure. The README's close sequence logs no ERROR.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

enum class Transport { kUnix, kTcp };

std::string Name(Transport transport) { return transport == Transport::kUnix ? "unix" : "tcp"; }
void PrintTo(Transport transport, std::ostream* out) { *out << Name(transport); }

// Two connected sockets: a socketpair, or a TCP connection on loopback.
struct Connected {
  boost::intrusive_ptr<IByteDataInputOutput> ours;
  boost::intrusive_ptr<IByteDataInputOutput> theirs;
};

Connected Connect(Transport transport) {
  if (transport == Transport::kUnix) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    return {DataInputOutputSocket::Create(ends[0]), DataInputOutputSocket::Create(ends[1])};
  }
  const boost::intrusive_ptr<SocketListener> listener = SocketListener::Create("tcp://127.0.0.1:0");
  Connected connected;
  connected.ours = DataInputOutputSocket::Connect(listener->GetAddress());
  connected.theirs = listener->Accept();
  return connected;
}

int Handle(const boost::intrusive_ptr<IByteDataInputOutput>& socket) {
  return dynamic_cast<DataInputOutputSocket&>(*socket).GetSocketHandle();
}

// Closes the peer's end so that a send to it fails at once: over TCP with a
// reset (no linger), waited for.
void ClosePeer(Connected& connected, Transport transport) {
  if (transport == Transport::kTcp) {
    const linger abort = {1, 0};
    ::setsockopt(Handle(connected.theirs), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  connected.theirs.reset();
  pollfd watched = {Handle(connected.ours), POLLIN, 0};
  ::poll(&watched, 1, -1);
}

class SocketClose : public ::testing::TestWithParam<Transport> {};

TEST_P(SocketClose, AnEndMarkerToAClosedPeerIsLoggedAtInfo) {
  Connected connected = Connect(GetParam());
  boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(connected.ours, connected.ours, false);
  ClosePeer(connected, GetParam());
  Testing::LogCapture log;
  channel->Write(nullptr, 0);
  EXPECT_THAT(log.Texts(google::GLOG_ERROR), IsEmpty());
  const std::vector<std::string> info = log.Texts(google::GLOG_INFO);
  const bool told = std::any_of(info.begin(), info.end(), [](const std::string& line) {
    return line.rfind("The end marker did not reach the peer, which has closed the connection already: ", 0) == 0;
  });
  EXPECT_TRUE(told) << ::testing::PrintToString(info);
}

// Only the end marker: a message that cannot reach the peer is lost.
TEST_P(SocketClose, AMessageToAClosedPeerIsStillAnError) {
  Connected connected = Connect(GetParam());
  boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(connected.ours, connected.ours, false);
  ClosePeer(connected, GetParam());
  Testing::LogCapture log;
  const byte data[] = {'l', 'o', 's', 't'};
  EXPECT_EQ(0u, channel->Write(data, sizeof data));
  const std::vector<std::string> errors = log.Texts(google::GLOG_ERROR);
  ASSERT_EQ(1u, errors.size());
  EXPECT_THAT(errors[0], ::testing::AnyOf("Send failed, errno == 32, descrption:Broken pipe",
                                          "Send failed, errno == 104, descrption:Connection reset by peer"));
}

struct Silent : IDataAvailableHandler {
  void OnDataAvailable(ioSize) override {}
};

// One side of a threaded channel, closed as the README says: handler off,
// end marker, then, when `wait`, the peer's end marker before the drop.
void Converse(boost::intrusive_ptr<IByteDataInputOutput> socket, bool wait) {
  Silent silent;
  boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(socket, socket, true, &silent);
  socket.reset();
  const byte hello[] = {'h', 'i'};
  channel->Write(hello, sizeof hello);
  byte reply[2];
  channel->Read(reply, sizeof reply);
  channel->SetDataAvailableHandler(nullptr);
  channel->Write(nullptr, 0);
  if (wait) {
    byte rest[64];
    while (channel->Read(rest, sizeof rest) != 0) {
    }
  }
}

// Both sides close at once, again and again. With the README's sequence no
// ERROR line, whichever closes first. Dropping at once, the end marker is no
// ERROR either, but a side that closes with its peer's end marker unread may
// reset the peer's pending read: the reason the sequence waits.
TEST_P(SocketClose, BothSidesClosingAtOnceLogNoError) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting for the peer's end marker" : "dropping at once");
    Testing::LogCapture log;
    for (int round = 0; round < 50; ++round) {
      Connected connected = Connect(GetParam());
      std::thread peer(&Converse, std::move(connected.theirs), wait);
      Converse(std::move(connected.ours), wait);
      peer.join();
    }
    const std::vector<std::string> errors = log.Texts(google::GLOG_ERROR);
    if (wait) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      EXPECT_THAT(errors, Not(Contains(StartsWith("Send failed"))));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketClose, ::testing::Values(Transport::kUnix, Transport::kTcp),
                         [](const ::testing::TestParamInfo<Transport>& info) { return Name(info.param); });

}  // namespace
}  // namespace Core
}  // namespace Ostrel
