// send and recv: a file moved over a FIFO as channel messages, in the stream
// TransferFormat.h describes, checked end to end by size and digest.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Ostrel/IO.h>

#include "CommandLine.h"
#include "Commands.h"
#include "Errors.h"
#include "FullIo.h"
#include "Json.h"
#include "Link.h"
#include "Logging.h"
#include "Output.h"
#include "OutputFile.h"
#include "Progress.h"
#include "TransferFormat.h"
#include "Watchdog.h"

namespace ostrelio {
namespace {

using Ostrel::byte;
using Ostrel::ioSize;
using namespace Ostrel::Core;

// recv takes each message in pieces of at most this many bytes, whatever
// length it announces, so memory does not grow with it.
constexpr std::size_t kPiece = 1 << 20;
// Messages up to this long are read in one piece.
constexpr std::size_t kSmallWhole = 64;

std::string Cause(int error) { return std::strerror(error); }


// What send reads: a file, a device, a FIFO or standard input, read until its
// end. The size is known only for a regular file that reports one.
class Source {
 public:
  Source(const std::string& path, Watchdog& watchdog) {
    if (path == "-") {
      name_ = "standard input";
      descriptor_ = STDIN_FILENO;
    } else {
      name_ = path;
      struct stat status;
      if (stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        watchdog.Expect("a writer to open " + path);
      }
      descriptor_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor_ < 0) throw Failure("cannot open " + path + " for reading: " + Cause(errno));
      owned_ = true;
    }
    struct stat status;
    if (fstat(descriptor_, &status) != 0) throw Failure("cannot read " + name_ + ": " + Cause(errno));
    if (S_ISDIR(status.st_mode)) throw Failure("cannot send " + name_ + ": it is a folder; send takes a file");
    // Files under /proc and /sys report 0 and are read like a pipe.
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
      const off_t at = lseek(descriptor_, 0, SEEK_CUR);
      sizeKnown_ = true;
      size_ = static_cast<std::uint64_t>(status.st_size - std::max<off_t>(at, 0));
    }
  }

  ~Source() {
    if (owned_) close(descriptor_);
  }

  const std::string& Name() const { return name_; }
  bool SizeKnown() const { return sizeKnown_; }
  std::uint64_t Size() const { return size_; }

  // Fills `buffer` while the source has bytes ready: once some came and it
  // would block, those go out, so that a slow source's bytes never wait here
  // (the receiver counts only bytes that move). 0: the end, also Ended().
  std::size_t Read(std::uint8_t* buffer, std::size_t size) {
    const long have = ReadFully(descriptor_, buffer, size, !sizeKnown_, &ended_);
    if (have < 0) {
      throw Failure("reading " + name_ + " failed after " + std::to_string(read_) + " bytes: " + Cause(errno));
    }
    read_ += static_cast<std::uint64_t>(have);
    return static_cast<std::size_t>(have);
  }
  bool Ended() const { return ended_; }

 private:
  std::string name_;
  int descriptor_ = -1;
  bool owned_ = false;
  bool sizeKnown_ = false;
  bool ended_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
};

// Words for a file of another user in a sticky, world-writable folder (the
// folder's owner aside), whom a capture written there would be handed to, as
// the kernel's protected_regular has it; empty for any other file.
std::string SharedFolderStranger(const std::string& path, const struct stat& file) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat shared;
  if (stat(folder.c_str(), &shared) != 0 || (shared.st_mode & S_ISVTX) == 0 || (shared.st_mode & S_IWOTH) == 0 ||
      file.st_uid == geteuid() || file.st_uid == shared.st_uid) {
    return "";
  }
  return "it is a file of user " + std::to_string(file.st_uid) + " in the shared folder " + folder;
}

// A regular file for a capture: made, or an empty one, or with `force` any
// regular file, written afresh. A link there is not followed.
boost::intrusive_ptr<IByteDataOutputEx> OpenCapture(const std::string& path, bool force) {
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) throw Failure("cannot write the capture " + path + ": " + Cause(errno));
  struct stat status;
  std::string refusal;
  if (fstat(descriptor, &status) != 0) {
    refusal = Cause(errno);
  } else if (!S_ISREG(status.st_mode)) {
    refusal = "it is not a regular file";
  } else if (const std::string owner = SharedFolderStranger(path, status); !owner.empty()) {
    refusal = owner;
  } else if (status.st_size > 0 && !force) {
    refusal = "it holds " + std::to_string(status.st_size) + " bytes (--force replaces it)";
  } else if (ftruncate(descriptor, 0) != 0) {
    refusal = Cause(errno);
  }
  if (!refusal.empty()) {
    close(descriptor);
    throw Failure("cannot write the capture " + path + ": " + refusal);
  }
  // The pipe writes to the descriptor and never closes it; it stays open
  // until the process ends.
  return DataOutputPipe::Create(&descriptor, std::make_unique<ByteDataOutputDefaultProtocol>());
}

// How many accepted peers recv --listen holds at once while it waits for a
// sender's begin; past it the oldest silent one is dropped.
constexpr std::size_t kMostPending = 64;

// What the first message of a transfer starts with, its length included:
// the length, the kind, the magic and the version.
std::vector<std::uint8_t> BeginLead() {
  std::vector<std::uint8_t> lead(kMessageLengthSize);
  EncodeMessageLength(kBeginLength, lead.data());
  const std::vector<std::uint8_t> begin = EncodeBegin(TransferBegin());
  lead.insert(lead.end(), begin.begin(), begin.begin() + 10);
  return lead;
}

// Waits on `listener` for the first peer whose begin message arrives whole
// and valid, and closes the others: a peer that connects first and says
// nothing, or something else, holds nothing up. The bytes are only peeked
// at, so the chosen socket's channel reads them as they came.
boost::intrusive_ptr<IByteDataInputOutput> AcceptSender(SocketListener& listener, const std::string& name) {
  struct Pending {
    boost::intrusive_ptr<IByteDataInputOutput> socket;
    int descriptor;
    bool spoke;  // sent some of a begin already
  };
  static const std::vector<std::uint8_t> lead = BeginLead();
  constexpr std::size_t kWhole = kMessageLengthSize + kBeginLength;
  std::deque<Pending> pending;  // the oldest first
  // A peer that sent part of a begin stays readable: it is looked at again
  // after this, not polled, so that it cannot keep the loop spinning.
  constexpr int kPartialLook = 10;  // ms
  for (;;) {
    std::vector<pollfd> watched;
    watched.push_back({listener.GetSocketHandle(), POLLIN, 0});
    bool partial = false;
    for (const Pending& peer : pending) {
      watched.push_back({peer.descriptor, static_cast<short>(peer.spoke ? 0 : POLLIN), 0});
      partial = partial || peer.spoke;
    }
    if (poll(watched.data(), watched.size(), partial ? kPartialLook : -1) < 0) {
      if (errno == EINTR) continue;
      throw Failure("cannot wait for a peer on " + name + ": " + Cause(errno));
    }
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (watched[i + 1].revents == 0 && !pending[i].spoke) continue;
      std::uint8_t head[kWhole];
      const ssize_t n = recv(pending[i].descriptor, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      const std::size_t have = n > 0 ? static_cast<std::size_t>(n) : 0;
      const std::size_t checked = std::min(have, lead.size());
      bool valid = n > 0 && std::equal(head, head + checked, lead.begin());
      if (valid && have == kWhole) {
        TransferBegin begin;
        valid = DecodeBegin(head + kMessageLengthSize, kBeginLength, &begin).empty();
        if (valid) {
          boost::intrusive_ptr<IByteDataInputOutput> chosen = pending[i].socket;
          return chosen;  // the rest are closed with `pending`
        }
      }
      if (!valid) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        pending[i].spoke = true;
      }
    }
    if (watched[0].revents != 0) {
      boost::intrusive_ptr<IByteDataInputOutput> peer;
      try {
        peer = listener.Accept(std::chrono::milliseconds(0));
      } catch (const std::exception& e) {
        throw Failure("cannot accept a peer on " + name + ": " + Describe(e));
      }
      if (peer) {
        if (pending.size() == kMostPending) {
          auto silent = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return !p.spoke; });
          pending.erase(silent != pending.end() ? silent : pending.begin());
        }
        pending.push_back({peer, dynamic_cast<DataInputOutputSocket&>(*peer).GetSocketHandle(), false});
      }
    }
  }
}

// The sender's pool on a frame link: a slot holds a data message (the kind
// byte and a chunk) or any other record, and there are as many slots as keep
// the pool near 64 MiB, from 2 (one filled while the receiver reads the
// other) to 16.
FramePoolOptions PoolFor(std::uint64_t chunk) {
  constexpr ioSize kPoolBudget = ioSize{64} << 20;
  FramePoolOptions pool;
  pool.slotSize = std::max<ioSize>({chunk + 1, kBeginLength, kEndLength});
  pool.slotCount = static_cast<std::uint32_t>(std::clamp<ioSize>(kPoolBudget / pool.slotSize, 2, 16));
  return pool;
}

// The sender's or the receiver's link: a socket when `peer` is an address or
// `listen` is given (a receiver waits there for the first peer that begins a
// transfer), a frame link with a pool for `chunk` on an shm: address, else
// the FIFO `peer` and the FIFO `reply`, each opened in the order the other
// side opens them.
Ends OpenLink(const std::string& command, const std::string& peer, const std::string& listen, const std::string& reply,
              bool sending, std::uint64_t chunk, double timeout, const TlsChoice& tls, Watchdog& watchdog) {
  // The command line let through only well-formed addresses; each is parsed
  // once, here, and travels on as a value.
  const SocketOptions options = SocketOptionsFor(tls);
  if (!listen.empty()) {
    const SocketAddress address = SocketAddress::Parse(listen);
    Listening listening("ostrelio " + command, address, watchdog, options);
    // A TLS peer has proven who it is in the handshake, and its stream is
    // not the socket's to peek at; a frame listener passes over refused
    // pools itself.
    const bool strangers = address.family != SocketAddress::Family::kTls && !IsFrameLink(address);
    return listening.AcceptOne(sending || !strangers ? Chooser() : Chooser(AcceptSender));
  }
  if (IsSocketAddress(peer)) {
    const SocketAddress address = SocketAddress::Parse(peer);
    if (IsFrameLink(address)) return ConnectFrames(address, PoolFor(chunk), timeout, &watchdog);
    return ConnectSocket(address, timeout, &watchdog, options);
  }
  Ends ends = sending ? OpenFifos({peer, ""}, {reply, "(recv --reply)"}, true, true, &watchdog)
                      : OpenFifos({reply, "(send --reply)"}, {peer, ""}, false, true, &watchdog);
  ends.name = peer;
  ends.replyName = reply;
  return ends;
}

bool WriteMessage(IDataChannel& channel, const std::vector<std::uint8_t>& payload) {
  return channel.Write(payload.data(), payload.size()) == payload.size();
}

// Reads one whole small message (a reply) into `payload`; false when the
// stream ended first.
bool ReadSmallMessage(IDataChannel& channel, std::size_t limit, std::vector<std::uint8_t>* payload,
                      std::string* problem) {
  const ioSize length = channel.ReadHeader();
  if (length == 0) return false;
  if (length > limit) {
    *problem = "a reply of " + std::to_string(length) + " bytes, more than a reply can be";
    return false;
  }
  payload->resize(static_cast<std::size_t>(length));
  return channel.Read(payload->data(), length) == length;
}

// The receiver's word on the transfer, or the reason there is none.
struct Outcome {
  bool confirmed = false;
  std::string text;
  bool replied = true;  // false: the stream ended before any reply
};

Outcome AwaitReply(IDataChannel& channel, const TransferId& id, const std::string& reply, Watchdog& watchdog) {
  watchdog.Expect("the receiver's reply on " + reply);
  std::vector<std::uint8_t> payload;
  std::string problem;
  if (!ReadSmallMessage(channel, kReplyHeadLength + kReplyTextLimit, &payload, &problem)) {
    if (problem.empty()) return {false, "the receiver went away without a reply on " + reply, false};
    return {false, problem};
  }
  TransferReply answer;
  problem = DecodeReply(payload.data(), payload.size(), &answer);
  if (!problem.empty()) return {false, problem + " (on " + reply + ")"};
  if (answer.written && answer.id != id) return {false, "the reply on " + reply + " confirms another transfer"};
  // Any peer may send any bytes: none of them may move the cursor or fake a
  // line of ours.
  return {answer.written, Printable(answer.text)};
}

std::string DigestText(const TransferDigest& digest) { return Hex(digest.data(), digest.size()); }

}  // namespace

int RunSend(const SendOptions& options) {
  if (options.chunk == 0) throw Failure("the chunk size must be at least 1 byte");
  Watchdog watchdog("send", options.timeout);
  Source source(options.file, watchdog);

  Ends link;
  if (options.capture.empty()) {
    link = OpenLink("send", options.to, options.listen, options.reply, true, options.chunk, options.timeout,
                    options.tls, watchdog);
  } else {
    link.name = options.capture;
    link.output = OpenCapture(options.capture, options.force);
    link.input = DataInputFF::Create(Ostrel::ioPath());
  }
  // Unthreaded: this thread writes the messages and, with a reply path,
  // reads the one reply itself.
  boost::intrusive_ptr<IDataChannel> channel =
      link.channel ? link.channel : CommunicationChannel::Create(link.input, link.output, false);

  TransferBegin begin;
  begin.sizeKnown = source.SizeKnown();
  begin.size = source.Size();
  begin.id = NewTransferId();
  std::uint64_t sent = 0;
  // A write that fails means the receiver is gone; with a reply path it may
  // have said why first.
  auto receiverGone = [&]() -> Failure {
    std::string where = "the receiver on " + link.name + " went away after " + std::to_string(sent) + " bytes";
    if (link.replyName.empty()) return Failure(where);
    const Outcome outcome = AwaitReply(*channel, begin.id, link.replyName, watchdog);
    return Failure(where + (outcome.replied ? ": " + outcome.text : ", without a reply"));
  };

  watchdog.Expect("the receiver to read " + link.name);
  if (!WriteMessage(*channel, EncodeBegin(begin))) throw receiverGone();

  TransferHash hash;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(options.chunk) + 1);
  buffer[0] = static_cast<std::uint8_t>(TransferKind::kData);
  Progress progress("send", begin.size, options.progress);
  const std::string receiverReads = "the receiver to read " + link.name;
  for (;;) {
    // A source that is slow to give (a pipe, a terminal) is no stalled peer.
    watchdog.Idle();
    const std::size_t got = source.Read(buffer.data() + 1, buffer.size() - 1);
    watchdog.Expect(receiverReads);
    if (got == 0) break;
    hash.Update(buffer.data() + 1, got);
    if (channel->Write(buffer.data(), got + 1) != got + 1) throw receiverGone();
    sent += got;
    progress.Advance(got);
    watchdog.Advance();
    if (source.Ended()) break;
  }
  if (begin.sizeKnown && sent != begin.size) {
    throw Failure(source.Name() + " changed size while being sent: " + std::to_string(begin.size) +
                  " bytes announced, " + std::to_string(sent) + " read");
  }
  TransferEnd end;
  end.size = sent;
  end.digest = hash.Digest();
  end.id = begin.id;
  if (!WriteMessage(*channel, EncodeEnd(end))) throw receiverGone();
  // On a frame link the receiver's end marker, after its reply, ends it.
  if (!link.markerEndsBothWays) channel->Write(nullptr, 0);
  progress.Done();

  const std::string summary =
      "sent " + std::to_string(sent) + " bytes to " + link.name + ", digest " + DigestText(end.digest);
  if (link.replyName.empty()) {
    Printf("%s; delivery unconfirmed: no reply path (--reply)\n", summary.c_str());
    return 0;
  }
  const Outcome outcome = AwaitReply(*channel, begin.id, link.replyName, watchdog);
  if (!outcome.confirmed) throw Failure("the receiver did not take the transfer on " + link.name + ": " + outcome.text);
  Printf("%s; the receiver confirmed: %s\n", summary.c_str(), outcome.text.c_str());
  return 0;
}

namespace {

// Sizes recv's reads so that, at the rate the last one moved, each takes
// about an eighth of the timeout: the watchdog, which counts whole reads,
// then sees a slow but steady sender move long before it would call it
// stalled. The size at most doubles from one read to the next, since bytes
// that had already arrived give no rate. Without a timeout each read is a
// whole piece.
class Pacer {
 public:
  explicit Pacer(double timeout) : share_(timeout / 8), size_(timeout > 0 ? kFirst : kPiece) {}

  std::size_t Next(ioSize left) const { return static_cast<std::size_t>(std::min<ioSize>(left, size_)); }

  void Moved(std::size_t bytes, std::chrono::steady_clock::duration took) {
    if (share_ <= 0 || bytes < size_) return;  // a message's last piece says little of the rate
    const double seconds = std::chrono::duration<double>(took).count();
    const double fit = seconds > 0 ? bytes / seconds * share_ : static_cast<double>(kPiece);
    size_ = static_cast<std::size_t>(std::max(1.0, std::min({fit, 2.0 * size_, static_cast<double>(kPiece)})));
  }

 private:
  static constexpr std::size_t kFirst = 4096;
  const double share_;  // seconds a read may take
  std::size_t size_;
};

// recv's reading of one transfer from the channel into the output.
class Receiver {
 public:
  // `finalIsLast`: the final message ends the transfer, no end marker
  // after it (a frame link, where the marker would end the reply's way).
  Receiver(IDataChannel& channel, OutputFile& output, Watchdog& watchdog, const RecvOptions& options,
           std::string name, bool finalIsLast)
      : channel_(channel),
        output_(output),
        watchdog_(watchdog),
        options_(options),
        name_(std::move(name)),
        waiting_("data on " + name_),
        finalIsLast_(finalIsLast),
        pacer_(options.timeout),
        piece_(kPiece) {}

  const TransferBegin& Begin() const { return begin_; }

  void Run() {
    watchdog_.Expect(waiting_);
    const std::string& from = name_;
    std::size_t got = 0;
    // A begin has one length: any other first length says the stream is no
    // transfer, before --max-message would.
    ioSize length = channel_.ReadHeader();
    if (length == 0) throw Failure(from + " ended before a transfer began");
    if (length != kBeginLength) {
      throw Failure(from + " does not carry a transfer made by ostrelio send: not a transfer stream: first length " +
                    std::to_string(length) + " (a begin message is " + std::to_string(kBeginLength) + " bytes)");
    }
    watchdog_.Advance();
    got = ReadPiece(kBeginLength);
    const std::string problem = DecodeBegin(piece_.data(), got, &begin_);
    if (!problem.empty()) throw Failure(from + " does not carry a transfer made by ostrelio send: " + problem);
    Progress progress("recv", begin_.sizeKnown ? begin_.size : 0, options_.progress);
    bool ended = false;
    for (;;) {
      length = NextMessage(&got);
      if (length == 0) break;
      if (ended) throw Failure(from + " carries a message after the final one: two senders on one FIFO?");
      switch (static_cast<TransferKind>(piece_[0])) {
        case TransferKind::kData:
          Data(length, got, progress);
          break;
        case TransferKind::kEnd:
          End(length, got);
          ended = true;
          break;
        case TransferKind::kBegin:
          throw Failure("a second transfer began on " + from + " after " + std::to_string(received_) +
                        " bytes: two senders on one FIFO?");
        default:
          throw Failure("a message of unknown kind 0x" + Hex(piece_.data(), 1) + " after " +
                        std::to_string(received_) + " bytes on " + from + ": two senders on one FIFO?");
      }
      if (ended && finalIsLast_) break;
    }
    if (!ended) {
      throw Failure("the transfer on " + from + " ended after " + std::to_string(received_) +
                    (begin_.sizeKnown ? " of " + std::to_string(begin_.size) : std::string()) +
                    " bytes without the sender's final message: the sender stopped or died");
    }
    progress.Done();
  }

 private:
  // Reads the next length and the message's first piece; 0 for the end.
  ioSize NextMessage(std::size_t* got) {
    const ioSize length = channel_.ReadHeader();
    if (length == 0) return 0;
    if (length > options_.maxMessage) {
      throw Failure("a message of " + std::to_string(length) + " bytes after " + std::to_string(received_) +
                    " bytes on " + name_ + " exceeds --max-message (" + std::to_string(options_.maxMessage) +
                    ")");
    }
    watchdog_.Advance();
    // A begin or an end message is read whole.
    *got = ReadPiece(std::max(pacer_.Next(length), static_cast<std::size_t>(std::min<ioSize>(length, kSmallWhole))));
    return length;
  }

  std::size_t ReadPiece(std::size_t size) {
    const auto start = std::chrono::steady_clock::now();
    const ioSize got = channel_.Read(piece_.data(), size);
    watchdog_.Advance();
    pacer_.Moved(static_cast<std::size_t>(got), std::chrono::steady_clock::now() - start);
    if (got != size) {
      throw Failure("the sender on " + name_ + " stopped in the middle of a message after " +
                    std::to_string(received_) + " bytes");
    }
    return size;
  }

  void Data(ioSize length, std::size_t got, Progress& progress) {
    if (begin_.sizeKnown && length - 1 > begin_.size - received_) {
      throw Failure("the sender on " + name_ + " sent more than the " + std::to_string(begin_.size) +
                    " bytes it announced");
    }
    Take(piece_.data() + 1, got - 1, progress);
    for (ioSize left = length - got; left > 0;) {
      const std::size_t n = ReadPiece(pacer_.Next(left));
      Take(piece_.data(), n, progress);
      left -= n;
    }
  }

  void Take(const std::uint8_t* data, std::size_t size, Progress& progress) {
    hash_.Update(data, size);
    // A slow reader of the output (a pipe, a disk) is no stalled sender.
    watchdog_.Idle();
    output_.Write(data, size);
    watchdog_.Expect(waiting_);
    received_ += size;
    progress.Advance(size);
  }

  void End(ioSize length, std::size_t got) {
    TransferEnd end;
    std::string problem = got == length ? DecodeEnd(piece_.data(), got, &end) : "a final message that is too long";
    if (!problem.empty()) throw Failure(name_ + " carries " + problem);
    if (end.id != begin_.id) {
      throw Failure("the final message on " + name_ + " belongs to another transfer: two senders on one FIFO?");
    }
    if (end.size != received_) {
      throw Failure("size mismatch on " + name_ + ": " + std::to_string(received_) +
                    " bytes received, the sender's final message says " + std::to_string(end.size));
    }
    if (begin_.sizeKnown && end.size != begin_.size) {
      throw Failure("size mismatch on " + name_ + ": the sender announced " + std::to_string(begin_.size) +
                    " bytes, its final message says " + std::to_string(end.size) + " were sent");
    }
    const TransferDigest digest = hash_.Digest();
    if (end.digest != digest) {
      throw Failure("digest mismatch on " + name_ + ": the bytes received hash to " + DigestText(digest) +
                    ", the sender's final message says " + DigestText(end.digest));
    }
  }

  IDataChannel& channel_;
  OutputFile& output_;
  Watchdog& watchdog_;
  const RecvOptions& options_;
  const std::string name_;
  const std::string waiting_;  // what the watchdog names while data is awaited
  const bool finalIsLast_;
  Pacer pacer_;
  std::vector<std::uint8_t> piece_;
  TransferBegin begin_;
  TransferHash hash_;
  std::uint64_t received_ = 0;
};

}  // namespace

namespace {

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `text` with the receiver's path to `out` shortened to its last component:
// where the receiver keeps files is none of the sender's business.
std::string ForTheSender(std::string text, const std::string& out) {
  const std::string last = LastComponent(out);
  if (out.empty() || last == out) return text;
  const std::string folder = out.substr(0, out.size() - last.size() - 1);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{out, last}, {folder.empty() ? "/" : folder, "its folder"}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

}  // namespace

int RunRecv(const RecvOptions& options) {
  Watchdog watchdog("recv", options.timeout);
  // A link that carries a reply: a sender waiting on it learns why recv
  // cannot take the transfer.
  const bool replies = !options.reply.empty() || !options.listen.empty() || IsSocketAddress(options.from);
  // Before the link: a bad --out fails at once, not once a sender came,
  // unless there is a sender to tell.
  std::unique_ptr<OutputFile> output;
  std::string refusal;
  try {
    // A FIFO's open waits for its reader.
    if (IsFifo(options.out)) watchdog.Expect("a reader to open " + options.out);
    output = std::make_unique<OutputFile>(options.out);
    watchdog.Idle();
  } catch (const Failure& e) {
    if (!replies) throw;
    watchdog.Idle();
    refusal = e.what();
  }
  if (output) watchdog.RemoveAtEnd(output->Temporary());

  Ends link =
      OpenLink("recv", options.from, options.listen, options.reply, false, 0, options.timeout, options.tls, watchdog);
  // Unthreaded: this thread pulls each length, then the payload in pieces;
  // the largest accepted message is handed on for a reader thread's sake.
  boost::intrusive_ptr<IDataChannel> channel =
      link.channel ? link.channel
                   : CommunicationChannel::Create(link.input, link.output, false, nullptr, options.maxMessage);

  TransferId id{};
  auto reply = [&](bool written, const std::string& text) {
    if (link.replyName.empty()) return;
    TransferReply answer;
    answer.written = written;
    answer.id = id;
    answer.text = ForTheSender(text, options.out);
    // Cut where a reply must end, on a character's boundary.
    if (answer.text.size() > kReplyTextLimit) {
      std::size_t cut = kReplyTextLimit;
      while (cut > 0 && (static_cast<unsigned char>(answer.text[cut]) & 0xc0) == 0x80) --cut;
      answer.text.resize(cut);
    }
    // A sender that has gone misses the reply; recv's outcome stands, and
    // the pipe's failed write is no warning of it.
    QuietLog quiet;
    WriteMessage(*channel, EncodeReply(answer));
    channel->Write(nullptr, 0);
    // A frame link's reader runs on until the sender closes, which no end
    // marker of its own can precede: gone first, it logs no warning of it.
    if (link.markerEndsBothWays) {
      link.channel.reset();
      channel.reset();
    }
  };
  if (!refusal.empty()) {
    reply(false, refusal);
    throw Failure(refusal);
  }
  Receiver receiver(*channel, *output, watchdog, options, link.name, link.markerEndsBothWays);
  try {
    receiver.Run();
    id = receiver.Begin().id;
    watchdog.Idle();
    output->Finish();
    // From the rename on the transfer has succeeded, whatever signal comes.
    watchdog.Succeed(output->Temporary(), [&] { output->Commit(); });
  } catch (const std::exception& e) {
    id = receiver.Begin().id;
    reply(false, Describe(e));
    throw;
  }
  reply(true, LastComponent(output->Name()) + " written");
  return 0;
}

CommandRun DeclareSend(CLI::App& command) {
  auto options = std::make_shared<SendOptions>();
  command.description(
      "Send FILE over a FIFO, a socket or shared memory as channel messages with a final size and digest; over a "
      "socket, shared memory or with --reply, exit 0 only once the receiver confirmed the file written");
  command
      .add_option("FILE", options->file,
                  "What to send, read to its end: a file, a device, a FIFO, - for standard input")
      ->required();
  AddPeerOptions(
      command, "--to", &options->to,
      "The FIFO to write (an existing one; recv opens its other end), or a socket address to connect to: "
      "unix:/path, unix:@name, tcp://host:port, tls://host:port, or shm:/path, shm:@name for shared memory (a pool of "
      "--chunk slots); its listener is waited for up to 10 s, or --timeout",
      &options->listen,
      "A socket address to wait on for one recv --from; port 0 picks a free port, printed on standard "
      "error; not shm:, where recv listens",
      {{"FILE", &options->file},
       {"--to", &options->to},
       {"--reply", &options->reply},
       {"--capture", &options->capture}});
  command
      .add_option("--capture", options->capture,
                  "Write the stream into this regular file instead, a capture for frames and recv --from; an "
                  "existing FILE that is not empty is refused unless --force")
      ->excludes("--to")
      ->excludes("--listen");
  command.add_flag("--force", options->force, "With --capture: replace a FILE that is not empty");
  command
      .add_option("--reply", options->reply,
                  "A FIFO to read the receiver's confirmation from (recv --reply, the same FIFO); a socket needs none")
      ->excludes("--capture");
  command.add_option("--chunk", options->chunk, "Payload bytes per message")
      ->capture_default_str()
      ->check(WholeRange(1, 64ull << 20));
  AddTransferWaits(command, &options->progress, &options->timeout);
  AddTlsOptions(command, &options->tls);
  command.footer(
      "Examples:\n"
      "  mkfifo /tmp/f /tmp/r; ostrelio send film.bin --to /tmp/f --reply /tmp/r\n"
      "  ostrelio send film.bin --to unix:/tmp/film.sock\n"
      "  ostrelio send film.bin --to tcp://otherhost:7000 --timeout 30\n"
      "  ostrelio send film.bin --to tls://render-3.example.org:7443 --tls-cert keys/client.pem \\\n"
      "      --tls-key keys/client-key.pem --tls-ca keys/ca.pem   # keys from ostrelio tls-keys\n"
      "  ostrelio send film.bin --to shm:/tmp/film.sock --chunk 4194304   # through shared memory\n"
      "  ostrelio send film.bin --listen tcp://127.0.0.1:0      # then recv --from the address printed");
  return [options](const Globals&) { return RunSend(*options); };
}

CommandRun DeclareRecv(CLI::App& command) {
  auto options = std::make_shared<RecvOptions>();
  command.description(
      "Receive a file that ostrelio send writes into a FIFO, a socket or shared memory; keep it only when its size "
      "and digest match");
  AddPeerOptions(command, "--from", &options->from,
                 "The FIFO to read, or a socket address to connect to (send --listen): unix:/path, unix:@name, "
                 "tcp://host:port, tls://host:port (its listener is waited for up to 10 s, or --timeout); not shm:, "
                 "where send connects",
                 &options->listen,
                 "A socket address to wait on for one send --to; port 0 picks a free port, printed on standard error; "
                 "shm:/path or shm:@name takes the file through shared memory",
                 {{"--from", &options->from}, {"--out", &options->out}, {"--reply", &options->reply}});
  command.add_option(
      "--out", options->out,
      "Where to write the file, replaced only once all of it arrived and matched (default: standard output)");
  command.add_option("--reply", options->reply,
                     "A FIFO to tell the sender the outcome on (send --reply, the same FIFO); a socket needs none");
  command.add_option("--max-message", options->maxMessage, "Refuse messages announcing more bytes than this")
      ->capture_default_str()
      ->check(WholeRange(1, (1ull << 63) - 1));
  AddTransferWaits(command, &options->progress, &options->timeout);
  AddTlsOptions(command, &options->tls);
  command.footer(
      "Examples:\n"
      "  ostrelio recv --from /tmp/f --reply /tmp/r --out copy.bin\n"
      "  ostrelio recv --listen unix:/tmp/film.sock --out copy.bin\n"
      "  ostrelio recv --listen shm:/tmp/film.sock --out copy.bin   # send --to shm:/tmp/film.sock\n"
      "  ostrelio recv --listen tcp://127.0.0.1:0 --out copy.bin   # prints the port it got\n"
      "  ostrelio recv --from tcp://otherhost:7000 --out copy.bin\n"
      "  ostrelio recv --listen tls://0.0.0.0:7443 --out copy.bin --tls-cert keys/listener.pem \\\n"
      "      --tls-key keys/listener-key.pem --tls-ca keys/ca.pem   # SIGHUP reads the files again");
  return [options](const Globals&) { return RunRecv(*options); };
}

}  // namespace ostrelio
