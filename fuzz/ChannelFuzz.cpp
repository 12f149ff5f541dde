// Arbitrary bytes as the input stream of a threaded channel while a consumer
// reads every message. What comes out is checked against a plain parse of the
// same bytes: whole messages only, in order, each announced once, none past
// the end marker or a truncated one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/MessageFraming.h>

namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "ChannelFuzz: %s\n", what);
    std::abort();
  }
}

// Hands out the fuzzer's bytes; the first Read waits for Open, so that the
// handler is installed before any message can arrive.
class BytesInput : public RefCounted<IByteDataInput> {
 public:
  BytesInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  ioSize Read(byte* buffer, ioSize size) override {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      opened_.wait(hold, [this] { return open_; });
    }
    const ioSize count = size < size_ - position_ ? size : size_ - position_;
    if (count > 0) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return count;
  }

  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  const std::uint8_t* data_;
  const std::size_t size_;
  std::size_t position_ = 0;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class NullOutput : public RefCounted<IByteDataOutput> {
 public:
  ioSize Write(const byte*, ioSize size) override { return size; }
};

// Called on the reader thread with the channel lock held; read by the consumer
// only after the thread has ended.
class LengthRecorder : public IDataAvailableHandler {
 public:
  void OnDataAvailable(ioSize size) override { lengths.push_back(size); }
  std::vector<ioSize> lengths;
};

struct Message {
  std::size_t offset;
  ioSize length;
};

// The messages a correct reader delivers from `data`.
std::vector<Message> Parse(const std::uint8_t* data, std::size_t size) {
  std::vector<Message> messages;
  std::size_t position = 0;
  while (size - position >= kMessageLengthSize) {
    const ioSize length = DecodeMessageLength(data + position);
    position += kMessageLengthSize;
    if (length == 0 || length > size - position) break;
    messages.push_back(Message{position, length});
    position += length;
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Message> expected = Parse(data, size);
  boost::intrusive_ptr<BytesInput> input(new BytesInput(data, size));
  LengthRecorder recorder;
  boost::intrusive_ptr<IDataChannel> channel = CommunicationChannel::Create(input, new NullOutput, true);
  channel->SetDataAvailableHandler(&recorder);
  input->Open();

  // Reads of changing sizes; each must stay within the current message.
  std::vector<byte> buffer(4096);
  std::size_t message = 0;
  ioSize taken = 0;
  for (ioSize ask = 1;; ask = ask * 3 % 4093 + 1) {
    const ioSize count = channel->Read(buffer.data(), ask);
    if (count == 0) break;
    Require(count <= ask, "Read gave more than asked");
    Require(message < expected.size(), "a message the input does not hold");
    const Message& m = expected[message];
    Require(count <= m.length - taken, "a Read crossed the end of a message");
    Require(std::memcmp(buffer.data(), data + m.offset + taken, count) == 0, "wrong bytes");
    taken += count;
    if (taken == m.length) {
      ++message;
      taken = 0;
    }
  }
  Require(message == expected.size() && taken == 0, "messages missing");
  Require(!channel->IsDataAvaliable(), "data available after the end");
  Require(recorder.lengths.size() == expected.size(), "handler calls differ from the messages");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Require(recorder.lengths[i] == expected[i].length, "handler told a wrong length");
  }
  return 0;
}
