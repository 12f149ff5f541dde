// send and recv: a file moved over one FIFO as channel messages.
//
// The stream: one 8-byte message holding the file's size (little-endian), then
// the file in messages of at most the chunk size, then the end marker. The
// size lets the receiver tell a complete transfer from a sender that stopped.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "FrameDecoder.h"
#include "Progress.h"

namespace ostrelio {
namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;

}  // namespace

int RunSend(const std::string& file, const std::string& fifo, std::uint64_t chunk) {
  if (chunk == 0) throw Failure("the chunk size must be at least 1 byte");
  boost::intrusive_ptr<IDataInput> source = DataInputFile::Create(Ostrel::ioPath(file));
  const ioSize total = source->GetSize();

  boost::intrusive_ptr<IByteDataOutputEx> pipe;
  try {
    pipe = DataOutputPipe::Create(fifo, false);
  } catch (const std::exception& e) {
    throw Failure("cannot open " + fifo + " for writing: " + Describe(e));
  }
  // A sending channel reads nothing: a name-only endpoint stands in for its
  // input, and the unthreaded mode starts no reader.
  boost::intrusive_ptr<IDataChannel> channel =
      CommunicationChannel::Create(DataInputFF::Create(Ostrel::ioPath()), pipe, false);

  byte header[8];
  EncodeMessageLength(total, header);
  if (channel->Write(header, sizeof header) != sizeof header) {
    throw Failure("the receiver on " + fifo + " went away before the transfer began");
  }
  std::vector<byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, 64 * 1024 * 1024)));
  Progress progress("send", total);
  ioSize sent = 0;
  while (sent < total) {
    const ioSize want = std::min<ioSize>(buffer.size(), total - sent);
    const ioSize got = source->Read(buffer.data(), want);
    if (got != want) {
      throw Failure(file + " shrank or failed to read at byte " + std::to_string(sent + got) + " of " +
                    std::to_string(total));
    }
    if (channel->Write(buffer.data(), got) != got) {
      throw Failure("the receiver on " + fifo + " went away after " + std::to_string(sent) + " of " +
                    std::to_string(total) + " bytes");
    }
    sent += got;
    progress.Advance(got);
  }
  channel->Write(nullptr, 0);  // the end marker
  progress.Done();
  return 0;
}

int RunRecv(const std::string& fifo, const std::string& outFile, std::uint64_t maxMessage) {
  boost::intrusive_ptr<IByteDataOutput> sink;
  if (outFile.empty() || outFile == "-") {
    unsigned long maxAtOnce = 0;
    sink = DataStdOutput::Create(maxAtOnce);
    if (!sink) throw Failure("standard output is closed");
  } else {
    sink = DataOutputFile::Create(Ostrel::ioPath(outFile));
  }

  boost::intrusive_ptr<IByteDataInputEx> pipe;
  try {
    pipe = DataInputPipe::Create(fifo, false);
  } catch (const std::exception& e) {
    throw Failure("cannot open " + fifo + " for reading: " + Describe(e));
  }
  // Unthreaded: this thread pulls each length and payload itself; the output
  // side is never written, so a name-only endpoint stands in for it.
  boost::intrusive_ptr<IDataChannel> channel =
      CommunicationChannel::Create(pipe, DataOutputFF::Create(Ostrel::ioPath()), false);

  byte header[8];
  if (channel->ReadHeader() != sizeof header || channel->Read(header, sizeof header) != sizeof header) {
    throw Failure(fifo + " does not carry a transfer made by ostrelio send");
  }
  const std::uint64_t total = DecodeMessageLength(header);

  Progress progress("recv", total);
  std::vector<byte> buffer;
  std::uint64_t received = 0;
  for (;;) {
    const ioSize length = channel->ReadHeader();
    if (length == 0) break;  // the end marker, or the sender's end of the pipe closed
    if (length > maxMessage) {
      throw Failure("a message of " + std::to_string(length) + " bytes at byte " + std::to_string(received) +
                    " exceeds --max-message (" + std::to_string(maxMessage) + ")");
    }
    buffer.resize(static_cast<std::size_t>(length));
    if (channel->Read(buffer.data(), length) != length) {
      throw Failure("the sender stopped in the middle of a message after " + std::to_string(received) + " of " +
                    std::to_string(total) + " bytes");
    }
    if (received + length > total) {
      throw Failure("the sender sent more than the " + std::to_string(total) + " bytes it announced");
    }
    if (sink->Write(buffer.data(), length) != length) {
      throw Failure("writing " + (outFile.empty() ? std::string("standard output") : outFile) + " failed after " +
                    std::to_string(received) + " bytes");
    }
    received += length;
    progress.Advance(length);
  }
  if (received != total) {
    throw Failure("the transfer ended after " + std::to_string(received) + " of " + std::to_string(total) +
                  " bytes: the sender stopped or died");
  }
  progress.Done();
  return 0;
}

}  // namespace ostrelio
