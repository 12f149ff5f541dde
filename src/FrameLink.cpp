#include <Ostrel/FrameLink.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/exception/info.hpp>
#include <glog/logging.h>

#include <Ostrel/CommunicationChannel.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>

#include "Descriptor.h"
#include "FrameLinkMessages.h"
#include "FramePool.h"
#include "RetryInterrupted.h"
#include "SocketCalls.h"

namespace Ostrel {
namespace Core {

namespace {

// Replies waiting for the sender to read them; a receiver that sends more
// than this ends the link rather than the sender's memory.
constexpr ioSize kLargestReplyBacklog = ioSize{4} << 20;
// How long a connected peer may take to send its greeting: a silent one
// must not hold the listener from the next.
constexpr std::chrono::milliseconds kGreetingWait(5000);
constexpr std::chrono::milliseconds kGreetingLeast(1000);

bool IsShm(const SocketAddress& address) {
  return address.family == SocketAddress::Family::kShmPath || address.family == SocketAddress::Family::kShmAbstract;
}

void RequireShm(const SocketAddress& address) {
  if (!IsShm(address)) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("socket address '" + address.ToString() +
                                                "': a frame link needs an shm: address"));
  }
}

// The shm: form of a bound Unix address.
SocketAddress AsShm(SocketAddress plain) {
  plain.family = plain.family == SocketAddress::Family::kUnixPath ? SocketAddress::Family::kShmPath
                                                                   : SocketAddress::Family::kShmAbstract;
  return plain;
}

DataInputOutputSocket& AsSocket(const boost::intrusive_ptr<IByteDataInputOutput>& socket) {
  return dynamic_cast<DataInputOutputSocket&>(*socket);
}

}  // namespace

// The state of one link, shared by its end, its views (receiver) and its
// pump thread, which reads every control message off the channel as it
// comes, so that slots come back and a dead peer is seen whether or not
// anybody reads replies.
class FrameLinkState : public std::enable_shared_from_this<FrameLinkState> {
 public:
  enum class Role { kSender, kReceiver };

  FrameLinkState(Role role, std::string text, boost::intrusive_ptr<IByteDataInputOutput> socket,
                 std::shared_ptr<FramePool> pool)
      : role_(role),
        text_(std::move(text)),
        socket_(std::move(socket)),
        descriptor_(AsSocket(socket_).GetSocketHandle()),
        pool_(std::move(pool)),
        ledger_(pool_->geometry().slotCount) {
    if (role_ == Role::kSender) {
      for (std::uint32_t slot = pool_->geometry().slotCount; slot > 0; --slot) free_.push_back(slot - 1);
    }
  }

  // After the greeting: the pump starts on the channel. Unthreaded: the pump
  // reads the socket itself, one hand-off fewer for each message than
  // through a reader thread of the channel's.
  void Start() {
    channel_ = CommunicationChannel::Create(socket_, socket_, false);
    pump_ = std::thread(&FrameLinkState::Pump, this, handler_);
  }

  ~FrameLinkState() {
    // Shutting the read side ends the channel's reader, whose end ends the
    // pump's Read.
    socket_->Cancel();
    if (pump_.get_id() == std::this_thread::get_id()) {
      // A handler dropped the last owner: the pump cannot join itself, and
      // must touch nothing of this once the handler returns.
      handler_->orphaned = true;
      pump_.detach();
    } else if (pump_.joinable()) {
      pump_.join();
    }
    channel_.reset();  // joins the reader; the socket closes with the last reference
  }

  const std::string& text() const { return text_; }
  const PoolGeometry& geometry() const { return pool_->geometry(); }

  bool HasEnded() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return ended_ || writeBroken_;
  }

  void Cancel() {
    std::lock_guard<std::mutex> hold(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

  // ---- the sender's slots

  // `timed` false waits without end.
  FrameSlot Loan(bool timed, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> hold(mutex_);
    const auto ready = [&] { return !free_.empty() || cancelled_; };
    if (timed) {
      if (!changed_.wait_until(hold, deadline, ready)) return FrameSlot();
    } else {
      changed_.wait(hold, ready);
    }
    if (cancelled_) return FrameSlot();
    const std::uint32_t slot = free_.back();
    free_.pop_back();
    return FrameSlot(weak_from_this(), pool_, pool_->Slot(slot), geometry().slotSize, slot);
  }

  // A loaned slot dropped unsent.
  void ReturnLoan(std::uint32_t slot) {
    std::lock_guard<std::mutex> hold(mutex_);
    free_.push_back(slot);
    changed_.notify_all();
  }

  bool Send(FrameSlot&& given, ioSize size) {
    FrameSlot slot(std::move(given));  // empty for the caller, whatever happens
    if (!slot) BOOST_THROW_EXCEPTION(std::invalid_argument("frame link " + text_ + ": the slot is empty"));
    if (slot.link_.lock().get() != this) {
      BOOST_THROW_EXCEPTION(std::invalid_argument("frame link " + text_ + ": the slot is another sender's"));
    }
    RequireFrameSize(size);
    std::lock_guard<std::mutex> writing(writeMutex_);
    byte message[kFrameMessageSize];
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (ended_ || writeBroken_) return false;  // `slot` goes back to the free ones
      // Lent before it is announced: the release may come before Write returns.
      ledger_.Lend(slot.slot_);
      EncodeFrame(nextSequence_++, slot.slot_, size, message);
    }
    const std::uint32_t sent = slot.slot_;
    Disown(slot);
    if (channel_->Write(message, sizeof message) != sizeof message) {
      BreakWrites();
      std::lock_guard<std::mutex> hold(mutex_);
      if (ledger_.AtReceiver(sent)) {
        ledger_.GiveBack(sent);
        free_.push_back(sent);
        changed_.notify_all();
      }
      return false;
    }
    return true;
  }

  bool SendCopy(const byte* data, ioSize size, bool timed, std::chrono::milliseconds timeout) {
    RequireFrameSize(size);
    if (HasEnded()) return false;
    FrameSlot slot = Loan(timed, timeout);
    if (!slot) return false;
    std::memcpy(slot.data(), data, static_cast<std::size_t>(size));
    return Send(std::move(slot), size);
  }

  // ---- the receiver's frames

  FrameView Receive(bool timed, std::chrono::milliseconds timeout) {
    Item item;
    if (!Take(timed, timeout, &item)) return FrameView();
    return FrameView(shared_from_this(), pool_->Slot(item.slot), item.size, item.slot, item.sequence);
  }

  void ReleaseSlot(std::uint32_t slot) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ledger_.GiveBack(slot);
      if (ended_ || writeBroken_) return;
    }
    byte message[kReleasedMessageSize];
    EncodeReleased(slot, message);
    WriteControl(message, sizeof message);
  }

  // ---- the reading half of IDataChannel

  ioSize Read(byte* buffer, ioSize size) {
    std::lock_guard<std::mutex> reading(readMutex_);
    if (!HoldCurrent()) return 0;
    const ioSize count = std::min(size, current_.size - current_.position);
    if (count > 0) std::memcpy(buffer, current_.data + current_.position, static_cast<std::size_t>(count));
    current_.position += count;
    currentLeft_ = current_.size - current_.position;
    if (currentLeft_ == 0) DropCurrent();
    return count;
  }

  ioSize ReadHeader() {
    std::lock_guard<std::mutex> reading(readMutex_);
    return HoldCurrent() ? current_.size - current_.position : 0;
  }

  bool IsDataAvailable() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return !inbox_.empty() || currentLeft_ > 0;
  }

  void SetHandler(IDataAvailableHandler* handler) {
    if (std::this_thread::get_id() == pump_.get_id()) {
      handler_->handler = handler;  // in a handler call: its lock is ours already
      return;
    }
    std::lock_guard<std::mutex> hold(handler_->mutex);
    handler_->handler = handler;
  }

  // ---- writing

  // The end marker (`size` 0), or a reply.
  ioSize WriteReply(const byte* data, ioSize size) {
    if (size == 0) return WriteEndMarker();
    if (size > kLargestReply) {
      LOG(ERROR) << "A reply of " << size << " bytes is longer than the " << kLargestReply
                 << " a frame link carries; not sent to " << text_;
      return 0;
    }
    const std::vector<byte> message = EncodeReply(data, size);
    return WriteControl(message.data(), message.size()) ? size : 0;
  }

  ioSize WriteFrame(const byte* data, ioSize size) {
    if (size == 0) return WriteEndMarker();
    if (size > geometry().slotSize) {
      LOG(ERROR) << "A message of " << size << " bytes does not fit a slot of " << geometry().slotSize
                 << " bytes; not sent to " << text_;
      return 0;
    }
    return SendCopy(data, size, false, std::chrono::milliseconds(0)) ? size : 0;
  }

 private:
  // A message waiting to be read: a frame in its slot, or a reply's bytes.
  struct Item {
    std::uint64_t sequence = 0;
    std::uint32_t slot = 0;
    ioSize size = 0;
    std::vector<byte> reply;
  };

  // The message Read is taking, by its bytes: a frame's view would own the
  // state that holds it.
  struct Current {
    bool held = false;
    std::uint32_t slot = 0;
    const byte* data = nullptr;
    ioSize size = 0;
    ioSize position = 0;
    std::vector<byte> reply;
  };

  // The handler, its lock and the pump's note that the state is gone:
  // shared with the pump thread, since a handler may destroy the state.
  struct HandlerBlock {
    std::mutex mutex;
    IDataAvailableHandler* handler = nullptr;
    std::atomic<bool> orphaned{false};
  };

  void RequireFrameSize(ioSize size) const {
    if (size == 0 || size > geometry().slotSize) {
      BOOST_THROW_EXCEPTION(std::invalid_argument("frame link " + text_ + ": a frame of " + std::to_string(size) +
                                                  " bytes, not 1 to " + std::to_string(geometry().slotSize)));
    }
  }

  // Empties a slot that went to the receiver, without giving it back.
  static void Disown(FrameSlot& slot) {
    slot.link_.reset();
    slot.pool_.reset();
    slot.data_ = nullptr;
    slot.capacity_ = 0;
  }

  bool WriteControl(const byte* message, ioSize size) {
    std::lock_guard<std::mutex> writing(writeMutex_);
    if (HasEnded()) return false;
    if (channel_->Write(message, size) != size) {
      BreakWrites();
      return false;
    }
    return true;
  }

  // After a failed write, with writeMutex_ held. Reading goes on: what the
  // peer announced before it went is still delivered, and its end, or its
  // answer to our shut write side, ends the link.
  void BreakWrites() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      writeBroken_ = true;
      changed_.notify_all();
    }
    ::shutdown(descriptor_, SHUT_WR);
  }

  ioSize WriteEndMarker() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    if (HasEnded()) return 0;
    return channel_->Write(nullptr, 0);
  }

  bool Take(bool timed, std::chrono::milliseconds timeout, Item* item) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> hold(mutex_);
    const auto ready = [&] { return !inbox_.empty() || ended_ || cancelled_; };
    if (timed) {
      if (!changed_.wait_until(hold, deadline, ready)) return false;
    } else {
      changed_.wait(hold, ready);
    }
    if (cancelled_ || inbox_.empty()) return false;
    *item = std::move(inbox_.front());
    inbox_.pop_front();
    if (role_ == Role::kSender) replyBacklog_ -= item->size;
    return true;
  }

  // With readMutex_ held: a message with bytes left in current_, waiting for
  // the next when none is; false at the end or on Cancel.
  bool HoldCurrent() {
    if (current_.held && current_.position < current_.size) return true;
    DropCurrent();
    Item item;
    if (!Take(false, std::chrono::milliseconds(0), &item)) return false;
    current_.held = true;
    current_.slot = item.slot;
    current_.size = item.size;
    current_.position = 0;
    current_.reply = std::move(item.reply);
    current_.data = role_ == Role::kReceiver ? pool_->Slot(item.slot) : current_.reply.data();
    currentLeft_ = current_.size;
    return true;
  }

  void DropCurrent() {
    if (!current_.held) return;
    current_.held = false;
    current_.reply.clear();
    currentLeft_ = 0;
    if (role_ == Role::kReceiver) ReleaseSlot(current_.slot);
  }

  // Ends the link: a `fault` (the peer's) is logged and the socket shut
  // both ways, so that the peer sees the end too. The sender has its lent
  // slots back; a refused sender's frames not yet taken are dropped.
  void End(const std::string& fault) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (ended_) return;
      ended_ = true;
      if (role_ == Role::kSender) {
        for (std::uint32_t slot = 0; slot < ledger_.slotCount(); ++slot) {
          if (ledger_.AtReceiver(slot)) free_.push_back(slot);
        }
        ledger_.GiveAllBack();
      } else if (!fault.empty()) {
        inbox_.clear();
      }
      changed_.notify_all();
    }
    if (!fault.empty()) {
      LOG(ERROR) << "Ending the frame link " << text_ << ": " << fault;
      ::shutdown(descriptor_, SHUT_RDWR);
    }
  }

  // What the peer's message does here, under mutex_: "" with the size to
  // announce (0: none), or the fault.
  std::string Apply(const ControlMessage& message, ioSize* announce) {
    if (role_ == Role::kReceiver) {
      if (message.kind != ControlKind::kFrame) return "a message a sender does not send";
      std::string fault = ledger_.CheckFrame(message, geometry(), nextSequence_);
      if (!fault.empty()) return fault;
      ledger_.Lend(message.slot);
      ++nextSequence_;
      inbox_.push_back(Item{message.sequence, message.slot, message.size, {}});
      *announce = message.size;
      return "";
    }
    std::string fault = ledger_.CheckReleased(message);
    if (!fault.empty()) return fault;
    if (message.kind == ControlKind::kReleased) {
      ledger_.GiveBack(message.slot);
      free_.push_back(message.slot);
      return "";
    }
    if (replyBacklog_ + message.size > kLargestReplyBacklog) {
      return "more than " + std::to_string(kLargestReplyBacklog) + " bytes of replies wait unread";
    }
    replyBacklog_ += message.size;
    inbox_.push_back(Item{0, 0, message.size, std::vector<byte>(message.reply, message.reply + message.size)});
    *announce = message.size;
    return "";
  }

  void Pump(std::shared_ptr<HandlerBlock> handler) {
    std::vector<byte> buffer(kLargestControlMessage);
    for (;;) {
      const ioSize size = channel_->ReadHeader();
      if (size == 0) {
        End("");  // the end marker, the peer's death, or our own Cancel
        return;
      }
      // Not read: a peer that announces more is not trusted with our memory.
      if (size > buffer.size()) {
        End("a control message of " + std::to_string(size) + " bytes, more than the " +
            std::to_string(buffer.size()) + " any carries");
        return;
      }
      if (channel_->Read(buffer.data(), size) != size) {
        End("");  // the peer died mid-message: nothing of it is used
        return;
      }
      ControlMessage message;
      std::string fault = DecodeControl(buffer.data(), size, &message);
      ioSize announce = 0;
      if (fault.empty()) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (ended_) return;
        fault = Apply(message, &announce);
        changed_.notify_all();
      }
      if (!fault.empty()) {
        End(fault);
        return;
      }
      if (announce > 0) {
        {
          std::lock_guard<std::mutex> hold(handler->mutex);
          if (handler->handler != nullptr) handler->handler->OnDataAvailable(announce);
        }
        if (handler->orphaned) return;
      }
    }
  }

  const Role role_;
  const std::string text_;
  const boost::intrusive_ptr<IByteDataInputOutput> socket_;
  const int descriptor_;
  const std::shared_ptr<FramePool> pool_;
  boost::intrusive_ptr<IDataChannel> channel_;
  std::thread pump_;
  const std::shared_ptr<HandlerBlock> handler_ = std::make_shared<HandlerBlock>();

  // Guards what follows, up to the writers' lock.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;        // nothing more is read
  bool writeBroken_ = false;  // nothing more is written
  bool cancelled_ = false;
  SlotLedger ledger_;
  std::vector<std::uint32_t> free_;  // the sender's; the last is loaned next
  std::uint64_t nextSequence_ = 0;   // sent (sender) or due (receiver)
  std::deque<Item> inbox_;
  ioSize replyBacklog_ = 0;
  std::atomic<ioSize> currentLeft_{0};

  // One writer of the channel at a time; taken before mutex_, never after.
  std::mutex writeMutex_;
  // One reader of the IDataChannel half at a time.
  std::mutex readMutex_;
  Current current_;

  friend class FrameLinkEnd;
};

// ---------------------------------------------------------------------------
// Views and slots

FrameView::FrameView(std::shared_ptr<FrameLinkState> link, const byte* data, ioSize size, std::uint32_t slot,
                     std::uint64_t sequence)
    : link_(std::move(link)), data_(data), size_(size), slot_(slot), sequence_(sequence) {}

FrameView::FrameView(FrameView&& other) noexcept
    : link_(std::move(other.link_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(other.slot_),
      sequence_(other.sequence_) {}

FrameView& FrameView::operator=(FrameView&& other) noexcept {
  if (this != &other) {
    Release();
    link_ = std::move(other.link_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = other.slot_;
    sequence_ = other.sequence_;
  }
  return *this;
}

FrameView::~FrameView() { Release(); }

void FrameView::Release() {
  data_ = nullptr;
  size_ = 0;
  if (std::shared_ptr<FrameLinkState> link = std::move(link_)) {
    try {
      link->ReleaseSlot(slot_);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Could not release frame slot " << slot_ << ": " << ExceptionMessage(e);
    }
  }
}

FrameSlot::FrameSlot(std::weak_ptr<FrameLinkState> link, std::shared_ptr<FramePool> pool, byte* data,
                     ioSize capacity, std::uint32_t slot)
    : link_(std::move(link)), pool_(std::move(pool)), data_(data), capacity_(capacity), slot_(slot) {}

FrameSlot::FrameSlot(FrameSlot&& other) noexcept
    : link_(std::move(other.link_)),
      pool_(std::move(other.pool_)),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      slot_(other.slot_) {}

FrameSlot& FrameSlot::operator=(FrameSlot&& other) noexcept {
  if (this != &other) {
    Return();
    link_ = std::move(other.link_);
    pool_ = std::move(other.pool_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    slot_ = other.slot_;
  }
  return *this;
}

FrameSlot::~FrameSlot() { Return(); }

void FrameSlot::Return() {
  if (data_ != nullptr) {
    if (std::shared_ptr<FrameLinkState> link = link_.lock()) link->ReturnLoan(slot_);
  }
  link_.reset();
  pool_.reset();
  data_ = nullptr;
  capacity_ = 0;
}

// ---------------------------------------------------------------------------
// Both ends

FrameLinkEnd::FrameLinkEnd(std::shared_ptr<FrameLinkState> link) : link_(std::move(link)) {}

FrameLinkEnd::~FrameLinkEnd() { link_->SetHandler(nullptr); }

ioSize FrameLinkEnd::Read(byte* buffer, ioSize size) { return link_->Read(buffer, size); }
ioSize FrameLinkEnd::ReadHeader() { return link_->ReadHeader(); }
bool FrameLinkEnd::IsDataAvaliable() const { return link_->IsDataAvailable(); }
void FrameLinkEnd::SetDataAvailableHandler(IDataAvailableHandler* handler) { link_->SetHandler(handler); }
void FrameLinkEnd::Cancel() { link_->Cancel(); }
bool FrameLinkEnd::HasEnded() const { return link_->HasEnded(); }
std::string FrameLinkEnd::GetAddress() const { return link_->text(); }
ioSize FrameLinkEnd::GetSlotSize() const { return link_->geometry().slotSize; }
std::uint32_t FrameLinkEnd::GetSlotCount() const { return link_->geometry().slotCount; }

// ---------------------------------------------------------------------------
// The sender

boost::intrusive_ptr<FrameSender> FrameSender::Connect(const SocketAddress& address, const FramePoolOptions& pool) {
  return Connect(address, pool, SocketOptions());
}

boost::intrusive_ptr<FrameSender> FrameSender::Connect(const std::string& address, const FramePoolOptions& pool,
                                                       const SocketOptions& options) {
  return Connect(SocketAddress::Parse(address), pool, options);
}

boost::intrusive_ptr<FrameSender> FrameSender::Connect(const SocketAddress& address, const FramePoolOptions& pool,
                                                       const SocketOptions& options) {
  RequireShm(address);
  PoolGeometry geometry;
  const std::string fault = MakeGeometry(pool.slotSize, pool.slotCount, PageSize(), &geometry);
  if (!fault.empty()) {
    BOOST_THROW_EXCEPTION(std::invalid_argument("frame pool for '" + address.ToString() + "': " + fault));
  }
  const std::string text = address.ToString();
  Descriptor forReceiver;
  std::shared_ptr<FramePool> memory = FramePool::Create(geometry, text, &forReceiver);
  boost::intrusive_ptr<IByteDataInputOutput> socket;
  try {
    socket = DataInputOutputSocket::Connect(address.Plain(), options);
  } catch (IOException& e) {
    e << TagFilename(text);
    throw;
  }
  // On the descriptor, before the channel's reader reads ahead.
  const int error = SendGreeting(AsSocket(socket).GetSocketHandle(), geometry, forReceiver.get());
  if (error != 0) BOOST_THROW_EXCEPTION(SocketError(text, "Failed to send the frame pool", error));
  forReceiver.reset();
  auto link = std::make_shared<FrameLinkState>(FrameLinkState::Role::kSender, text, socket, std::move(memory));
  link->Start();
  return boost::intrusive_ptr<FrameSender>(new FrameSender(std::move(link)));
}

FrameSlot FrameSender::Loan() { return link_->Loan(false, std::chrono::milliseconds(0)); }

std::optional<FrameSlot> FrameSender::Loan(std::chrono::milliseconds timeout) {
  FrameSlot slot = link_->Loan(true, timeout);
  if (!slot) return std::nullopt;
  return std::optional<FrameSlot>(std::move(slot));
}

bool FrameSender::Send(FrameSlot&& slot, ioSize size) { return link_->Send(std::move(slot), size); }

bool FrameSender::Send(const byte* data, ioSize size) {
  return link_->SendCopy(data, size, false, std::chrono::milliseconds(0));
}

bool FrameSender::Send(const byte* data, ioSize size, std::chrono::milliseconds timeout) {
  return link_->SendCopy(data, size, true, timeout);
}

ioSize FrameSender::Write(const byte* buffer, ioSize size) { return link_->WriteFrame(buffer, size); }

// ---------------------------------------------------------------------------
// The receiver

FrameView FrameReceiver::Receive() { return link_->Receive(false, std::chrono::milliseconds(0)); }

FrameView FrameReceiver::Receive(std::chrono::milliseconds timeout) { return link_->Receive(true, timeout); }

ioSize FrameReceiver::Write(const byte* buffer, ioSize size) { return link_->WriteReply(buffer, size); }

// ---------------------------------------------------------------------------
// The listener

boost::intrusive_ptr<FrameListener> FrameListener::Create(const SocketAddress& address) {
  return Create(address, SocketOptions());
}

boost::intrusive_ptr<FrameListener> FrameListener::Create(const std::string& address, const SocketOptions& options) {
  return Create(SocketAddress::Parse(address), options);
}

boost::intrusive_ptr<FrameListener> FrameListener::Create(const SocketAddress& address, const SocketOptions& options) {
  return boost::intrusive_ptr<FrameListener>(new FrameListener(address, options));
}

FrameListener::FrameListener(const SocketAddress& address, const SocketOptions& options) {
  RequireShm(address);
  const std::string text = address.ToString();
  Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) BOOST_THROW_EXCEPTION(SocketError(text, "Failed to listen on socket", errno));
  try {
    listener_ = SocketListener::Create(address.Plain(), options);
  } catch (IOException& e) {
    e << TagFilename(text);
    throw;
  }
  wake_ = wake.release();
}

FrameListener::~FrameListener() { Descriptor closing(wake_); }

SocketAddress FrameListener::GetSocketAddress() const { return AsShm(listener_->GetSocketAddress()); }

void FrameListener::Cancel() {
  listener_->Cancel();
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

boost::intrusive_ptr<FrameReceiver> FrameListener::Accept() {
  return AcceptWithin(false, std::chrono::milliseconds(0), nullptr);
}

boost::intrusive_ptr<FrameReceiver> FrameListener::Accept(std::chrono::milliseconds timeout) {
  return AcceptWithin(true, timeout, nullptr);
}

boost::intrusive_ptr<FrameReceiver> FrameListener::Accept(std::chrono::milliseconds timeout,
                                                          IDataAvailableHandler* handler) {
  return AcceptWithin(true, timeout, handler);
}

boost::intrusive_ptr<FrameReceiver> FrameListener::AcceptWithin(bool timed, std::chrono::milliseconds timeout,
                                                                IDataAvailableHandler* handler) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string text = GetAddress();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    boost::intrusive_ptr<IByteDataInputOutput> peer;
    try {
      peer = timed ? listener_->Accept(left) : listener_->Accept();
    } catch (IOException& e) {
      e << TagFilename(text);
      throw;
    }
    if (!peer) return nullptr;
    // A greeting is sent right after the connect: even at the deadline it
    // gets a moment to arrive.
    const std::chrono::milliseconds wait =
        timed ? std::min(kGreetingWait, std::max(left, kGreetingLeast)) : kGreetingWait;
    PoolGeometry geometry;
    Descriptor descriptor;
    std::string fault;
    const GreetingEnd end =
        ReceiveGreeting(AsSocket(peer).GetSocketHandle(), wake_, wait, &geometry, &descriptor, &fault);
    if (end == GreetingEnd::kCancelled) return nullptr;
    if (end == GreetingEnd::kTimedOut) {
      LOG(WARNING) << "A peer on " << text << " sent no frame pool within " << wait.count() << " ms; closed it";
      continue;
    }
    std::shared_ptr<FramePool> pool;
    if (end == GreetingEnd::kReceived) pool = FramePool::Map(descriptor, geometry, &fault);
    if (!pool) {
      LOG(ERROR) << "Refused a frame sender on " << text << ": " << fault;
      continue;
    }
    auto link = std::make_shared<FrameLinkState>(FrameLinkState::Role::kReceiver, text, peer, std::move(pool));
    link->SetHandler(handler);
    link->Start();
    return boost::intrusive_ptr<FrameReceiver>(new FrameReceiver(std::move(link)));
  }
}

}  // namespace Core
}  // namespace Ostrel
