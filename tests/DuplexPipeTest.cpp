// The duplex pipe: what Create assembles, and the streams a caller installs.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataInputOutputPipe.h>
#include <Ostrel/DataInputPipe.h>
#include <Ostrel/DataOutputPipe.h>
#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::LogCapture;

// A stream that answers Read and Write with a fixed count and records what is
// done to it, its destruction included, in a journal shared with the test.
class RecordingStream : public RefCounted<IByteDataInput>, public virtual IByteDataOutput {
 public:
  // The journal is borrowed, not owned, and the destructor still writes to it, so it must outlive
  // the stream. A test therefore declares it before the pipe that holds the stream.
  RecordingStream(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}
  ioSize Read(byte*, ioSize size) override { return Note("Read", size); }
  ioSize Write(const byte*, ioSize size) override { return Note("Write", size); }
  void Cancel() override { Note("Cancel", 0); }

 protected:
  // Protected, so a stream cannot live on the stack or be deleted directly; its end comes with the
  // release of its last reference, which is the moment the journal records.
  ~RecordingStream() override { Note("destroyed", 0); }

 private:
  // Half the requested size serves as the answer: a request for 10 gives 5. That differs from both
  // 0 and the full count, so a test can tell that the number came from this stream.
  ioSize Note(const char* what, ioSize size) {
    journal_->push_back(name_ + " " + what);
    return size / 2;
  }
  std::string name_;
  std::vector<std::string>* journal_;
};

TEST(DuplexPipeTest, CreateOpensNothingAndItsPipesTransferNothing) {
  for (bool withProtocols : {false, true}) {
    SCOPED_TRACE(withProtocols ? "with protocols" : "Raw protocols");
    LogCapture log;
    // Starts at 0 so that the 1024 expected below can only have been written by Create.
    unsigned long maxSize = 0;
    auto duplex = withProtocols
                      ? DataInputOutputPipe::Create("/no/such/fifo", std::make_unique<ByteDataInputDefaultProtocol>(),
                                                    std::make_unique<ByteDataOutputDefaultProtocol>(), true, maxSize)
                      : DataInputOutputPipe::Create("/no/such/fifo", false, maxSize);
    EXPECT_EQ(maxSize, 1024u);
    EXPECT_EQ(dynamic_cast<DataInputOutputPipe&>(*duplex).GetPipeHandle(), nullptr);
    // The log must still be empty here: this ties the errors expected below to the transfers and
    // not to Create.
    EXPECT_THAT(log.Texts(), IsEmpty());

    byte buffer[16] = {};
    EXPECT_EQ(duplex->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(duplex->Write(buffer, sizeof buffer), 0u);
    const std::string bad = std::strerror(EBADF);
    // Order and number both count: Read accounts for the first two entries, Write for the last
    // one.
    EXPECT_THAT(log.Texts(google::GLOG_ERROR),
                ElementsAre("Read failed, errno == 9, descrption:" + bad, "The read syscall failed, reason: " + bad,
                            "Write failed, errno == 9, descrption:" + bad));
  }
}

TEST(DuplexPipeTest, WithoutStreamsReadAndWriteLogAndReturnZero) {
  LogCapture log;
  // Built with the constructor instead of Create, which leaves both directions without a stream.
  boost::intrusive_ptr<DataInputOutputPipe> duplex(new DataInputOutputPipe("any", false));
  byte buffer[4] = {};
  EXPECT_EQ(duplex->Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(duplex->Write(buffer, sizeof buffer), 0u);
  duplex->Cancel();
  EXPECT_THAT(log.Texts(google::GLOG_ERROR), ElementsAre("Implementation IByteDataInputEx not defined",
                                                         "Implementation IByteDataOutputEx not defined"));
  // Two lines in total, the two errors above, so Cancel without a stream passes silently.
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(DuplexPipeTest, InstalledStreamsCarryTheCallsAndAreReleasedOutputFirst) {
  std::vector<std::string> journal;
  boost::intrusive_ptr<DataInputOutputPipe> duplex(new DataInputOutputPipe("any", false));
  // The pipe ends up with the only reference to the bare new object, which is why replacing it
  // further down destroys it at once.
  duplex->SetInputPipe(new RecordingStream("in", &journal));
  duplex->SetOutputPipe(new RecordingStream("out", &journal));
  byte buffer[10] = {};
  EXPECT_EQ(duplex->Read(buffer, 10), 5u);
  EXPECT_EQ(duplex->Write(buffer, 8), 4u);
  duplex->Cancel();
  // Cancel goes to the input stream alone; an "out Cancel" entry would fail the match.
  EXPECT_THAT(journal, ElementsAre("in Read", "out Write", "in Cancel"));

  // Replacing a stream releases the one it replaces; null removes it.
  journal.clear();
  duplex->SetInputPipe(new RecordingStream("in2", &journal));
  EXPECT_THAT(journal, ElementsAre("in destroyed"));
  journal.clear();
  // Drops the last reference to the pipe, whose destruction lets go of the output stream before
  // the input stream.
  duplex.reset();
  EXPECT_THAT(journal, ElementsAre("out destroyed", "in2 destroyed"));
}

TEST(DuplexPipeTest, NamedPipesInstalledMoveDataOverTwoFifos) {
  Testing::TempDir dir;
  const std::string there = Testing::MakeFifo(dir, "there");
  const std::string back = Testing::MakeFifo(dir, "back");
  // The peer echoes one 3000-byte message.
  Testing::ChildProcess peer([&] {
    // Both processes open "there" first and "back" second, from opposite ends. A blocking open of
    // a FIFO waits for the other end, so changing the order on one side only could leave each
    // waiting for the other.
    auto in = DataInputPipe::Create(there, false);
    auto out = DataOutputPipe::Create(back, false);
    std::vector<byte> message(3000);
    // Distinct exit codes tell a short read (20) from a short write (21) when the parent checks
    // the result.
    if (in->Read(message.data(), message.size()) != message.size()) return 20;
    return out->Write(message.data(), message.size()) == message.size() ? 0 : 21;
  });
  unsigned long maxSize = 0;
  // The path is never opened, as Create only assembles the pipe; both of its streams are replaced
  // before the first transfer.
  auto duplex = DataInputOutputPipe::Create("unused", false, maxSize);
  auto& concrete = dynamic_cast<DataInputOutputPipe&>(*duplex);
  concrete.SetOutputPipe(DataOutputPipe::Create(there, false));
  concrete.SetInputPipe(DataInputPipe::Create(back, false));

  std::vector<byte> sent(3000);
  // A period of 253 does not divide the usual power-of-two block sizes, so a lost or swapped block
  // shows: sent[256] is 3 and sent[1024] is 12, where a period of 256 would give 0 for both.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<byte>(i % 253);
  EXPECT_EQ(duplex->Write(sent.data(), sent.size()), sent.size());
  std::vector<byte> got(sent.size());
  EXPECT_EQ(duplex->Read(got.data(), got.size()), got.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(peer.ExitCode(), 0);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
