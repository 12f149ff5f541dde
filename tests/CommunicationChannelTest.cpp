// The channel over in-memory streams, within one process.

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/MessageFraming.h>

#include "CommunicationChannelDoubles.h"
#include "TestSupport.h"

// The rows with an absurd length make the allocator fail. Sanitizers then give
// back null, as the plain allocator does, instead of ending the program.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace Ostrel {
namespace Testing {
namespace {

using Core::CommunicationChannel;
using Core::IDataChannel;
using Core::INotifyingByteDataInput;
using Core::kMessageLengthSize;

typedef boost::intrusive_ptr<MemoryPipe> PipePtr;
typedef boost::intrusive_ptr<RecordingOutput> OutputPtr;
typedef boost::intrusive_ptr<IDataChannel> ChannelPtr;

PipePtr NewPipe(MemoryPipe::OnCancel onCancel = MemoryPipe::OnCancel::kClose,
                std::function<void()> onDestroy = nullptr) {
  return PipePtr(new MemoryPipe(onCancel, std::move(onDestroy)));
}

std::string ReadUpTo(IDataChannel& channel, ioSize size) {
  std::string bytes(size, '\0');
  bytes.resize(channel.Read(reinterpret_cast<byte*>(&bytes[0]), size));
  return bytes;
}

ioSize WriteText(IDataChannel& channel, const std::string& text) {
  return channel.Write(reinterpret_cast<const byte*>(text.data()), text.size());
}

pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until the thread sleeps in the kernel. For a thread that went straight
// into a blocking call, that means it blocks there.
void WaitUntilSleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream stat(path);
    std::string text;
    std::getline(stat, text);
    const std::string::size_type end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') return;
    std::this_thread::yield();
  }
}

// A Read of up to `size` bytes on another thread, started once the channel's
// reader thread cannot serve it yet. Get() gives what it read.
class WaitingRead {
 public:
  WaitingRead(IDataChannel* channel, ioSize size) {
    std::promise<pid_t> tid;
    result_ = std::async(std::launch::async, [channel, size, &tid] {
      tid.set_value(CurrentThreadId());
      return ReadUpTo(*channel, size);
    });
    WaitUntilSleeping(tid.get_future().get());
  }
  std::string Get() { return result_.get(); }

 private:
  std::future<std::string> result_;
};

// A threaded channel over a MemoryPipe, with a recording handler installed
// before any byte arrives.
struct Threaded {
  explicit Threaded(MemoryPipe::OnCancel onCancel = MemoryPipe::OnCancel::kClose,
                    std::function<void(ioSize)> alsoInHandler = nullptr)
      : pipe(NewPipe(onCancel)),
        handler(std::move(alsoInHandler)),
        channel(CommunicationChannel::Create(pipe, output, true)) {
    channel->SetDataAvailableHandler(&handler);
  }

  Watchdog watchdog{30};
  PipePtr pipe;
  OutputPtr output{new RecordingOutput};
  RecordingHandler handler;
  ChannelPtr channel;  // goes first, before the handler it points to
};

TEST(CommunicationChannel, CreateRequiresBothStreams) {
  struct Case {
    bool withInput;
    bool threaded;
    const char* message;
  };
  const Case cases[] = {
      {false, true, "input stream is null"},
      {false, false, "input stream is null"},
      {true, true, "output stream is null"},
      {true, false, "output stream is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(c.threaded ? ", threaded" : ", unthreaded"));
    PipePtr pipe = NewPipe();
    OutputPtr output(new RecordingOutput);
    try {
      CommunicationChannel::Create(c.withInput ? pipe : nullptr, c.withInput ? nullptr : output, c.threaded);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(0u, std::string(e.what()).rfind(c.message + std::string("\n"), 0)) << e.what();
    }
    // The stream that was given is not kept by a channel that never was.
    EXPECT_EQ(1, pipe->GetRefCount());
    EXPECT_EQ(1, output->GetRefCount());
  }
}

TEST(CommunicationChannel, WriteSendsTheLengthThenThePayloadInTwoWrites) {
  struct Case {
    std::size_t size;
    std::string length;
  };
  const Case cases[] = {
      {5, std::string("\x05\0\0\0\0\0\0\0", 8)},
      {0, std::string(8, '\0')},
      {1025, std::string("\x01\x04\0\0\0\0\0\0", 8)},
      {70000, std::string("\x70\x11\x01\0\0\0\0\0", 8)},
  };
  for (bool threaded : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (threaded ? ", threaded" : ", unthreaded"));
      OutputPtr output(new RecordingOutput);
      ChannelPtr channel = CommunicationChannel::Create(NewPipe(), output, threaded);
      std::string payload(c.size, '\0');
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);

      EXPECT_EQ(c.size, WriteText(*channel, payload));
      EXPECT_EQ((std::vector<std::string>{c.length, payload}), output->Writes());
    }
  }
}

TEST(CommunicationChannel, WriteHandsAnOutputThatTakesPiecesTheLengthAndPayloadInOneCall) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
    boost::intrusive_ptr<RecordingPiecesOutput> output(new RecordingPiecesOutput(4));
    ChannelPtr channel = CommunicationChannel::Create(NewPipe(), output, threaded);
    EXPECT_EQ(4u, WriteText(*channel, "abcdefghij"));
    EXPECT_EQ(0u, WriteText(*channel, ""));
    EXPECT_EQ((std::vector<std::string>{std::string("\x0a\0\0\0\0\0\0\0abcdefghij", 18), std::string(8, '\0')}),
              output->Pieces());
    EXPECT_TRUE(output->Writes().empty());
  }
}

TEST(CommunicationChannel, WriteReturnsThePayloadCountAndPassesOutputExceptions) {
  OutputPtr output(new RecordingOutput(3));
  ChannelPtr channel = CommunicationChannel::Create(NewPipe(), output, true);
  // The length Write's short count does not stop the payload Write.
  EXPECT_EQ(3u, WriteText(*channel, "abcdefghij"));
  EXPECT_EQ(2u, output->Writes().size());

  output->ThrowOnWrite(3);
  EXPECT_THROW(WriteText(*channel, "xyz"), std::runtime_error);
  ASSERT_EQ(3u, output->Writes().size());
  EXPECT_EQ(std::string("\x03\0\0\0\0\0\0\0", 8), output->Writes()[2]);
}

TEST(CommunicationChannel, MessageIsHandedOutByReadsOfAnySizeAndNeverBeyondItsEnd) {
  Threaded t;
  PipePtr& pipe = t.pipe;
  ChannelPtr& channel = t.channel;
  RecordingHandler& handler = t.handler;
  pipe->Feed(Frame("hello world") + Frame("next"));

  handler.WaitForCalls(1);
  EXPECT_EQ(std::vector<ioSize>{11}, handler.Sizes());
  EXPECT_TRUE(channel->IsDataAvaliable());
  // The second message stays in the input while the first is only partly taken.
  EXPECT_EQ(8u + 11u, pipe->Consumed());

  EXPECT_EQ("hell", ReadUpTo(*channel, 4));
  EXPECT_TRUE(channel->IsDataAvaliable());
  EXPECT_EQ("", ReadUpTo(*channel, 0));
  EXPECT_TRUE(channel->IsDataAvaliable());
  EXPECT_EQ("o wo", ReadUpTo(*channel, 4));
  EXPECT_EQ(8u + 11u, pipe->Consumed());

  // A Read larger than the rest gets the rest and nothing past it.
  byte buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(3u, channel->Read(buffer, sizeof buffer));
  EXPECT_EQ("rld#############", std::string(reinterpret_cast<char*>(buffer), sizeof buffer));

  EXPECT_EQ("next", ReadUpTo(*channel, 100));
  EXPECT_EQ((std::vector<ioSize>{11, 4}), handler.Sizes());
  // The reader thread now waits in the input with nothing held.
  pipe->WaitForReads(5);
  EXPECT_FALSE(channel->IsDataAvaliable());
}

TEST(CommunicationChannel, HandlerRunsBeforeAWaitingReadProceeds) {
  Threaded t;
  ChannelPtr& channel = t.channel;

  std::size_t callsSeenByRead = 0;
  std::promise<pid_t> tid;
  std::thread consumer([&] {
    tid.set_value(CurrentThreadId());
    // A Read of 0 bytes waits for a message and leaves it in place.
    EXPECT_EQ(0u, channel->Read(nullptr, 0));
    callsSeenByRead = t.handler.Sizes().size();
  });
  WaitUntilSleeping(tid.get_future().get());
  t.pipe->Feed(Frame("abc"));
  consumer.join();

  EXPECT_EQ(1u, callsSeenByRead);
  EXPECT_TRUE(channel->IsDataAvaliable());
  EXPECT_EQ("abc", ReadUpTo(*channel, 3));
}

// How the reader thread can end, and what it must have read from the input by
// then. A Read waiting at that moment returns 0, and so does every Read after.
struct EndCase {
  const char* name;
  std::string bytes;
  enum { kOpen, kClose, kFail } then;
  ioSize consumed;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ReaderThreadEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ReaderThreadEnd, WakesWaitingReadsAndAnnouncesNothing) {
  const EndCase& c = GetParam();
  Threaded t;
  WaitingRead waiting(t.channel.get(), 16);
  t.pipe->Feed(c.bytes);
  if (c.then == EndCase::kClose) t.pipe->Close();
  if (c.then == EndCase::kFail) t.pipe->FailReads();

  EXPECT_EQ("", waiting.Get());
  EXPECT_EQ("", ReadUpTo(*t.channel, 16));
  EXPECT_FALSE(t.channel->IsDataAvaliable());
  EXPECT_TRUE(t.handler.Sizes().empty());
  EXPECT_EQ(c.consumed, t.pipe->Consumed());
}

INSTANTIATE_TEST_SUITE_P(
    CommunicationChannel, ReaderThreadEnd,
    testing::Values(
        // Messages after the end marker stay unread.
        EndCase{"EndMarker", Frame("") + Frame("after"), EndCase::kOpen, 8},
        EndCase{"EndOfInput", "", EndCase::kClose, 0},
        // A peer that died mid-message: nothing partial is delivered.
        EndCase{"ShortLength", std::string("\x05\0\0", 3), EndCase::kClose, 3},
        EndCase{"ShortPayload", LengthOnly(10) + "abcd", EndCase::kClose, 12},
        EndCase{"InputThrows", "", EndCase::kFail, 0},
        // Lengths that cannot be allocated; the few bytes after them are not read.
        EndCase{"LengthBeyondAddressSpace", LengthOnly(1ull << 63) + "xyz", EndCase::kOpen, 8},
        EndCase{"LargestLength", LengthOnly(~0ull) + "xyz", EndCase::kOpen, 8},
        EndCase{"LengthTheAllocatorRefuses", LengthOnly(1ull << 62) + "xyz", EndCase::kOpen, 8}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(CommunicationChannel, HandlerThatThrowsEndsTheThreadButItsMessageStays) {
  Threaded t(MemoryPipe::OnCancel::kClose, [](ioSize) { throw std::runtime_error("handler failed"); });
  WaitingRead waiting(t.channel.get(), 16);
  t.pipe->Feed(Frame("kept") + Frame("never"));
  EXPECT_EQ("kept", waiting.Get());
  EXPECT_EQ("", ReadUpTo(*t.channel, 16));
  EXPECT_EQ(std::vector<ioSize>{4}, t.handler.Sizes());
  EXPECT_EQ(12u, t.pipe->Consumed());
}

TEST(CommunicationChannel, RemovingTheHandlerWaitsForARunningCall) {
  Gate entered, release, removed;
  Threaded t(MemoryPipe::OnCancel::kClose, [&](ioSize) {
    entered.Open();
    release.Wait();
  });
  ChannelPtr& channel = t.channel;
  t.pipe->Feed(Frame("one"));
  entered.Wait();

  std::thread remover([&] {
    channel->SetDataAvailableHandler(nullptr);
    removed.Open();
  });
  EXPECT_FALSE(removed.WaitFor(std::chrono::milliseconds(50)));
  release.Open();
  remover.join();

  EXPECT_EQ("one", ReadUpTo(*channel, 3));
  t.pipe->Feed(Frame("two"));
  EXPECT_EQ("two", ReadUpTo(*channel, 3));
  EXPECT_EQ(std::vector<ioSize>{3}, t.handler.Sizes());
}

TEST(CommunicationChannel, HandlerInstalledLateIsNotToldOfTheHeldMessage) {
  Watchdog watchdog(30);
  PipePtr pipe = NewPipe();
  ChannelPtr channel = CommunicationChannel::Create(pipe, new RecordingOutput, true);
  pipe->Feed(Frame("early"));
  EXPECT_EQ(0u, channel->Read(nullptr, 0));  // held now

  RecordingHandler handler;
  channel->SetDataAvailableHandler(&handler);
  EXPECT_EQ("early", ReadUpTo(*channel, 5));
  pipe->Feed(Frame("late"));
  handler.WaitForCalls(1);
  EXPECT_EQ(std::vector<ioSize>{4}, handler.Sizes());
}

TEST(CommunicationChannel, DestroyingDiscardsTheHeldMessageAndEndsTheThread) {
  // Cancel does nothing: the thread must not be inside the input's Read.
  Threaded t(MemoryPipe::OnCancel::kNothing);
  t.pipe->Feed(Frame("held") + Frame("unread"));
  t.handler.WaitForCalls(1);

  // One count behind every interface: the last pointer, whichever, destroys it.
  boost::intrusive_ptr<INotifyingByteDataInput> asInput = t.channel;
  boost::intrusive_ptr<IByteDataOutput> asOutput = t.channel;
  t.channel.reset();
  asInput.reset();
  EXPECT_EQ(0, t.pipe->Cancels());  // not destroyed yet
  asOutput.reset();

  EXPECT_EQ(1, t.pipe->GetRefCount());
  EXPECT_EQ(1, t.output->GetRefCount());
  EXPECT_EQ(1, t.pipe->Cancels());
  EXPECT_EQ(12u, t.pipe->Consumed());
  EXPECT_EQ(std::vector<ioSize>{4}, t.handler.Sizes());
}

TEST(CommunicationChannel, DestructionWakesAWaitingRead) {
  Watchdog watchdog(30);
  PipePtr pipe = NewPipe();
  ChannelPtr channel = CommunicationChannel::Create(pipe, new RecordingOutput, true);
  WaitingRead waiting(channel.get(), 16);
  channel.reset();
  EXPECT_EQ("", waiting.Get());
}

TEST(CommunicationChannel, DestructionWaitsForAPendingInputReadThatCancelDoesNotEnd) {
  Watchdog watchdog(30);
  struct Case {
    MemoryPipe::OnCancel onCancel;
    bool waits;
  };
  for (const Case c : {Case{MemoryPipe::OnCancel::kNothing, true}, Case{MemoryPipe::OnCancel::kClose, false}}) {
    SCOPED_TRACE(c.waits ? "Cancel does nothing" : "Cancel ends the Read");
    PipePtr pipe = NewPipe(c.onCancel);
    ChannelPtr channel = CommunicationChannel::Create(pipe, new RecordingOutput, true);
    pipe->WaitForReads(1);

    Gate destroyed;
    std::thread destroyer([&] {
      channel.reset();
      destroyed.Open();
    });
    if (c.waits) {
      EXPECT_FALSE(destroyed.WaitFor(std::chrono::milliseconds(50)));
      pipe->Close();  // the peer closes its end
    }
    destroyer.join();
    EXPECT_EQ(1, pipe->Cancels());
    EXPECT_EQ(1, pipe->GetRefCount());
  }
}

TEST(CommunicationChannel, DestructionSwallowsAThrowingCancel) {
  Threaded t(MemoryPipe::OnCancel::kThrow);
  t.pipe->Feed(Frame("held"));
  t.handler.WaitForCalls(1);

  t.channel.reset();  // a destructor that let it out would terminate the test
  EXPECT_EQ(1, t.pipe->Cancels());
  EXPECT_EQ(1, t.pipe->GetRefCount());
}

TEST(CommunicationChannel, HandlerMayDropTheLastReference) {
  Watchdog watchdog(30);
  Gate inputGone;
  ioSize consumedAtEnd = 0;
  MemoryPipe* raw = nullptr;
  PipePtr pipe = NewPipe(MemoryPipe::OnCancel::kNothing, [&] {
    consumedAtEnd = raw->Consumed();
    inputGone.Open();
  });
  raw = pipe.get();
  OutputPtr output(new RecordingOutput);
  ChannelPtr channel = CommunicationChannel::Create(pipe, output, true);
  RecordingHandler handler([&](ioSize) { channel.reset(); });
  channel->SetDataAvailableHandler(&handler);
  pipe->Feed(Frame("bye") + Frame("unread"));
  pipe.reset();

  // The detached thread ends right after the handler and lets the input go.
  inputGone.Wait();
  EXPECT_EQ(11u, consumedAtEnd);
  EXPECT_EQ(std::vector<ioSize>{3}, handler.Sizes());
  EXPECT_EQ(1, output->GetRefCount());
}

TEST(CommunicationChannel, UnthreadedChannelReadsHeaderThenPayload) {
  PipePtr pipe = NewPipe();
  ChannelPtr channel = CommunicationChannel::Create(pipe, new RecordingOutput, false);
  RecordingHandler handler;
  channel->SetDataAvailableHandler(&handler);
  pipe->Feed(Frame("abc") + std::string("\x01\x02\x03", 3));
  pipe->Close();

  EXPECT_EQ(3u, channel->ReadHeader());
  EXPECT_FALSE(channel->IsDataAvaliable());
  EXPECT_EQ("abc", ReadUpTo(*channel, 3));
  // Three bytes cannot make a length: the end marker.
  EXPECT_EQ(0u, channel->ReadHeader());
  EXPECT_EQ(0u, channel->ReadHeader());
  EXPECT_TRUE(handler.Sizes().empty());
  EXPECT_FALSE(channel->IsDataAvaliable());
}

TEST(CommunicationChannel, UnthreadedChannelPassesInputExceptions) {
  PipePtr pipe = NewPipe();
  ChannelPtr channel = CommunicationChannel::Create(pipe, new RecordingOutput, false);
  pipe->FailReads();
  EXPECT_THROW(channel->ReadHeader(), std::runtime_error);
  EXPECT_THROW(ReadUpTo(*channel, 3), std::runtime_error);
}

TEST(CommunicationChannel, HandlerGivenToCreateAnnouncesMessagesAlreadyWaiting) {
  PipePtr pipe = NewPipe();
  pipe->Feed(Frame("first") + Frame("second!"));
  RecordingHandler handler;
  ChannelPtr channel = CommunicationChannel::Create(pipe, OutputPtr(new RecordingOutput), true, &handler);

  handler.WaitForCalls(1);
  EXPECT_EQ("first", ReadUpTo(*channel, 64));
  handler.WaitForCalls(2);
  EXPECT_EQ("second!", ReadUpTo(*channel, 64));
  channel->SetDataAvailableHandler(nullptr);
  EXPECT_EQ((std::vector<ioSize>{5, 7}), handler.Sizes());
}

// A length above the limit ends the thread before anything is allocated,
// stored or announced; the limit itself is accepted.
struct LimitCase {
  const char* name;
  ioSize length;
  bool delivered;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LargestMessage : public testing::TestWithParam<LimitCase> {};

TEST_P(LargestMessage, LongerAnnouncementsEndTheReaderThread) {
  constexpr ioSize kLimit = 1000;
  const LimitCase& c = GetParam();
  LogCapture log;
  PipePtr pipe = NewPipe();
  pipe->Feed(LengthOnly(c.length));
  if (c.delivered) pipe->Feed(std::string(c.length, 'x'));
  RecordingHandler handler;
  ChannelPtr channel =
      CommunicationChannel::Create(pipe, OutputPtr(new RecordingOutput), true, &handler, kLimit);

  if (c.delivered) {
    EXPECT_EQ(std::string(c.length, 'x'), ReadUpTo(*channel, c.length));
    EXPECT_EQ(std::vector<ioSize>{c.length}, handler.Sizes());
    EXPECT_TRUE(log.Texts(google::GLOG_WARNING).empty());
  } else {
    EXPECT_EQ("", ReadUpTo(*channel, 16));
    EXPECT_TRUE(handler.Sizes().empty());
    EXPECT_EQ(kMessageLengthSize, pipe->Consumed());
    EXPECT_EQ(std::vector<std::string>{"Channel message of " + std::to_string(c.length) +
                                       " bytes announced, above the largest accepted (1000): no more "
                                       "messages are read"},
              log.Texts(google::GLOG_WARNING));
  }
  channel->SetDataAvailableHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(CommunicationChannel, LargestMessage,
                         testing::Values(LimitCase{"Below", 999, true}, LimitCase{"AtTheLimit", 1000, true},
                                         LimitCase{"JustAbove", 1001, false},
                                         LimitCase{"TwoToThe63", 1ull << 63, false}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
