// ExceptionMessage over every shape the library throws, each thrown by the
// real class from a real failure, and its form with the call stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A TCP port on loopback that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    text_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() { ::close(descriptor_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  const std::string& text() const { return text_; }

 private:
  const int descriptor_;
  std::string text_;
};

// What `body` threw, as ExceptionMessage and its form with the stack.
struct Rendered {
  std::string line;
  std::string withStack;
};

Rendered Render(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return {ExceptionMessage(e), ExceptionMessageWithStack(e)};
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

const std::string kMissing = "/nonexistent-folder/missing";

struct Shape {
  const char* name;
  std::function<void()> thrower;
  std::string expected;
};

// The listener's address in use: the port of a listener that stays up.
std::string Taken(const boost::intrusive_ptr<SocketListener>& listener) { return listener->GetAddress(); }

TEST(ExceptionMessage, RendersEachShapeTheLibraryThrowsAsOneLine) {
  Testing::LogCapture quietLog;  // the pipes and sockets log their failures too
  Testing::TempDir dir;
  const RefusingPort refusing;
  const boost::intrusive_ptr<SocketListener> listening = SocketListener::Create("tcp://127.0.0.1:0");
  const std::string empty;
  std::string sink;
  const Shape shapes[] = {
      {"missing file", [] { DataInputFile::Create(kMissing); }, "Can not open file for reading: " + kMissing},
      {"line break in the name", [] { DataInputFile::Create(kMissing + "\nnext"); },
       "Can not open file for reading: " + kMissing + "\\x0anext"},
      {"seek past the end", [&] { DataInputString::Create(&empty)->SetPosition(7); }, "seek position 7"},
      // The output file's items hold the strerror text alone.
      {"output file in a missing folder", [] { DataOutputFile::Create(kMissing + "/out"); },
       "No such file or directory"},
      {"input pipe not there", [] { DataInputPipe::Create(kMissing, false); },
       "Failed to open input pipe: No such file or directory"},
      {"output pipe not there", [] { DataOutputPipe::Create(kMissing, false); },
       "Failed to open output pipe: No such file or directory"},
      {"socket refused", [&] { DataInputOutputSocket::Connect(refusing.text()); },
       "Failed to connect socket: " + refusing.text() + ": Connection refused"},
      {"no socket file", [] { DataInputOutputSocket::Connect("unix:" + kMissing); },
       "Failed to connect socket: unix:" + kMissing + ": No such file or directory"},
      {"listener's folder missing", [] { SocketListener::Create("unix:" + kMissing + "/l.sock"); },
       "Failed to listen on socket: unix:" + kMissing + "/l.sock: No such file or directory"},
      {"port taken", [&] { SocketListener::Create(Taken(listening)); },
       "Failed to listen on socket: " + Taken(listening) + ": Address already in use"},
      {"invalid address", [] { DataInputOutputSocket::Connect("pigeon:/x"); },
       "socket address 'pigeon:/x': it must begin with unix:, tcp://, tls:// or shm:"},
      {"null stream (AddStack)",
       [&] { CommunicationChannel::Create(nullptr, DataOutputString::Create(&sink), false); },
       "input stream is null"},
      {"empty volume path (AddStack)", [] { DetermineDeviceIdForVolume(""); }, "volumePath is empty"},
      {"no items at all", [] { BOOST_THROW_EXCEPTION(CoreException()); }, "Ostrel::Core::CoreException"},
      {"not the library's", [] { throw std::runtime_error("plain words"); }, "plain words"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(shape.expected, Render(shape.thrower).line);
  }
}

// The second form: the line, then the stack the exception carries, AddStack's
// after its message, or the throw site; never a line break at the end.
TEST(ExceptionMessage, WithStackAddsWhereTheExceptionCameFrom) {
  const Rendered carried = Render([] { DataInputFile::Create(kMissing); });
  EXPECT_THAT(carried.withStack, StartsWith(carried.line + "\n 0# "));
  EXPECT_THAT(carried.withStack, HasSubstr("Ostrel::Core::DataInputFile::Create("));

  std::string sink;
  const Rendered added = Render([&] { CommunicationChannel::Create(nullptr, DataOutputString::Create(&sink), false); });
  EXPECT_THAT(added.withStack, StartsWith("input stream is null\n 0# "));

  // The seek records only its throw site, as a path within the project.
  const Rendered site = Render([] {
    const std::string empty;
    DataInputString::Create(&empty)->SetPosition(7);
  });
  EXPECT_THAT(site.withStack, StartsWith("seek position 7\nthrown by "));
  EXPECT_THAT(site.withStack, HasSubstr("SetPosition"));
  EXPECT_THAT(site.withStack, HasSubstr(" at src/DataInputString.cpp:"));

  const Rendered foreign = Render([] { throw std::runtime_error("plain words"); });
  EXPECT_EQ("plain words", foreign.withStack);

  for (const Rendered& rendered : {carried, added, site}) {
    EXPECT_THAT(rendered.withStack, Not(EndsWith("\n")));
  }
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
