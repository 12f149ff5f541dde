// TryConnect: the connect a caller repeats while its listener comes up,
// without an exception (and its call stack) for each try.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::IsEmpty;

// A loopback port that refuses connections: bound, never listening.
std::string RefusingPort(int* descriptor) {
  *descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname replaces the 0 with the port bind chose. The descriptor stays open for the caller
  // to close, which keeps that port taken meanwhile.
  if (::bind(*descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(*descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(TryConnect, GivesTheErrnoOfAFailedTryAndLogsNoFailure) {
  int bound = -1;
  const std::string refusing = RefusingPort(&bound);
  struct Row {
    std::string address;
    int error;
  };
  // The process id keeps the second name apart from that of a parallel run. The third row needs
  // the descriptor from RefusingPort still open, hence the close after the loop.
  const Row rows[] = {
      {"unix:/nonexistent-folder/x.sock", ENOENT},
      {"unix:@ostrel-try-connect-nobody-listens-" + std::to_string(::getpid()), ECONNREFUSED},
      {refusing, ECONNREFUSED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    // A fresh capture per row keeps one address's messages from counting against the next.
    Testing::LogCapture log;
    int error = 0;
    EXPECT_EQ(nullptr, DataInputOutputSocket::TryConnect(row.address, SocketOptions(), &error));
    EXPECT_EQ(row.error, error);
    EXPECT_THAT(log.Texts(google::GLOG_WARNING), IsEmpty());
    EXPECT_THAT(log.Texts(google::GLOG_ERROR), IsEmpty());
    // The errno is optional.
    EXPECT_EQ(nullptr, DataInputOutputSocket::TryConnect(row.address, SocketOptions(), nullptr));
  }
  ::close(bound);
}

TEST(TryConnect, ConnectsToAListenerAsConnectDoes) {
  // Port 0 means any free port, so the connect below must use GetAddress, not this text.
  const boost::intrusive_ptr<SocketListener> listener = SocketListener::Create("tcp://127.0.0.1:0");
  // No errno is negative, so a write on success would show, even a write of 0.
  int error = -1;
  // One thread can connect before it accepts, because the kernel completes the handshake for a
  // listening socket and queues the connection.
  const boost::intrusive_ptr<IByteDataInputOutput> socket =
      DataInputOutputSocket::TryConnect(listener->GetAddress(), SocketOptions(), &error);
  ASSERT_NE(nullptr, socket);
  EXPECT_EQ(-1, error);  // untouched on success
  const boost::intrusive_ptr<IByteDataInputOutput> peer = listener->Accept();
  const byte sent[] = {'o', 'k'};
  ASSERT_EQ(sizeof sent, socket->Write(sent, sizeof sent));
  byte got[2] = {};
  ASSERT_EQ(sizeof got, peer->Read(got, sizeof got));
  EXPECT_EQ('o', got[0]);
  EXPECT_EQ('k', got[1]);
}

// Trying again mends neither a malformed address nor a failed resolver.
TEST(TryConnect, StillThrowsForAMalformedAddress) {
  int error = 0;
  // The exception is the whole report here: the errno variable keeps its 0.
  EXPECT_THROW(DataInputOutputSocket::TryConnect("pigeon:/x", SocketOptions(), &error), std::invalid_argument);
  EXPECT_EQ(0, error);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
