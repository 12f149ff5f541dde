// Two processes, two FIFOs, one message channel on each side: the parent sends
// messages, the child answers each in capitals, then both send the end marker.
// The parent's channel is threaded (a reader thread announces each message);
// the child's is not (it reads each length, then the payload, itself).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <glog/logging.h>

#include <Ostrel/IO.h>

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;

namespace {

int Echo(const std::string& toChild, const std::string& toParent) {
  // Opens in the parent's order, so that neither waits for the other forever.
  boost::intrusive_ptr<IByteDataInputEx> in = DataInputPipe::Create(toChild, false);
  boost::intrusive_ptr<IByteDataOutputEx> out = DataOutputPipe::Create(toParent, false);
  boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(in, out, false);
  for (ioSize size; (size = channel->ReadHeader()) != 0;) {
    std::vector<byte> message(size);
    if (channel->Read(message.data(), size) != size) return 1;
    for (byte& b : message) b = static_cast<byte>(std::toupper(b));
    channel->Write(message.data(), size);
  }
  channel->Write(nullptr, 0);
  return 0;
}

int Child(const std::string& toChild, const std::string& toParent) {
  try {
    return Echo(toChild, toParent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "channel example: child failed: %s\n", Ostrel::ExceptionMessage(e).c_str());
    return 1;
  }
}

// Counts the messages the parent's reader thread announces.
struct Arrivals : IDataAvailableHandler {
  int count = 0;
  void OnDataAvailable(ioSize) override { ++count; }  // reader thread, channel locked
};

}  // namespace

int main(int, char** argv) {
  FLAGS_minloglevel = google::GLOG_WARNING;  // no INFO line per system call
  google::InitGoogleLogging(argv[0]);

  const std::string toChild = GeneratePipeName(), toParent = GeneratePipeName();
  if (::mkfifo(toChild.c_str(), 0600) != 0 || ::mkfifo(toParent.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) _exit(Child(toChild, toParent));

  int failures = 0;
  try {
    Arrivals arrivals;
    boost::intrusive_ptr<IByteDataOutputEx> out = DataOutputPipe::Create(toChild, false);
    boost::intrusive_ptr<IByteDataInputEx> in = DataInputPipe::Create(toParent, false);
    boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(in, out, true, &arrivals);
    for (const std::string text : {"hello", "framed messages", "over two fifos"}) {
      channel->Write(reinterpret_cast<const byte*>(text.data()), text.size());
      std::string reply(text.size(), '\0');
      // A Read hands out at most the rest of the current message.
      for (ioSize got = 0; got < reply.size();) {
        const ioSize n = channel->Read(reinterpret_cast<byte*>(&reply[got]), reply.size() - got);
        if (n == 0) break;
        got += n;
      }
      std::printf("channel example: sent \"%s\", got \"%s\"\n", text.c_str(), reply.c_str());
      failures += reply.size() != text.size();
    }
    channel->Write(nullptr, 0);
    channel->SetDataAvailableHandler(nullptr);
    failures += arrivals.count != 3;
  }  // the child's end marker has ended the reader thread; the channel dies at once
  catch (const std::exception& e) {
    std::fprintf(stderr, "channel example failed: %s\n", Ostrel::ExceptionMessage(e).c_str());
    ++failures;
  }

  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unlink(toChild.c_str());
  ::unlink(toParent.c_str());
  return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
