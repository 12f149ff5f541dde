#pragma once

// Frames through shared memory: a sender process lends a receiver process
// read-only views of large frames (decoded video: 3 to 32 MiB each) in a pool
// of slots it owns, so that no frame byte is copied between them.
//
// The pool is an unnamed memory file (memfd; nothing appears in /dev/shm)
// that the sender makes, maps, pre-faults and seals: nobody can shrink, grow
// or reseal it, and no writable mapping or write(2) can be made of it after
// the sender's own. A read-only descriptor of it travels once, beside a
// greeting with the pool's geometry, over the rendezvous Unix socket
// (shm:/path is unix:/path, shm:@name is unix:@name; SocketAddress::Plain).
// The receiver maps it read-only once it proved to be a memory file sealed
// against shrinking that covers the geometry (a sender that could shrink it
// would fault the receiver's reads). After the greeting, control messages
// travel as CommunicationChannel messages on the same socket: "frame N is in
// slot S, L bytes" one way, "slot S is free again" and the receiver's replies
// the other. A frame is announced only once the sender has written it whole,
// and its slot is the receiver's until it releases it.
//
// Each side distrusts the other: a message naming a slot outside the pool, a
// size of 0 or past the slot, a slot not lent to the peer or announced twice,
// a frame out of sequence, an unknown kind or a wrong length ends the link,
// with one ERROR line naming the fault. When a link ends, by such a refusal,
// by the peer's end marker, or by its death (end of stream on the socket,
// seen at once), the sender has every slot it had lent back at once, and a
// receiver's Receive delivers the frames already announced, then ends:
// never a torn frame.
//
// Thread safety: one producer thread may Loan and Send while another thread
// reads the receiver's replies (Read, ReadHeader, Receive on the receiver
// side), and any thread may Cancel, look at IsDataAvaliable or HasEnded, or
// drop a FrameSlot or a FrameView. Two threads must not read at once, and
// Receive must not be mixed with Read/ReadHeader on one receiver.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <Ostrel/Basalt/IRefCountable.h>
#include <Ostrel/Export.h>
#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>
#include <Ostrel/SocketAddress.h>
#include <Ostrel/SocketListener.h>
#include <Ostrel/SocketOptions.h>

namespace Ostrel {
namespace Core {

class FrameLinkState;
class FramePool;

// The sender's pool: `slotCount` slots (1 to 4096) of `slotSize` bytes each
// (at least 1; each slot starts on a page of its own).
struct OSTREL_IO_EXPORT FramePoolOptions {
  ioSize slotSize = 0;
  std::uint32_t slotCount = 0;
};

// A received frame, read-only, in place in the sender's pool. Move-only.
// Releasing or destroying it gives its slot back to the sender. It keeps the
// pool mapped and the link open: its bytes stay valid and unchanged after
// the sender died or the receiver object was dropped, until it goes (a
// receiver dropped with views out closes its link when the last one goes).
// Writing through data() faults: the mapping is read-only and cannot be made
// writable.
class OSTREL_IO_EXPORT FrameView {
 public:
  // Empty: no frame (the end of the stream, a Cancel or a timeout).
  FrameView() = default;
  FrameView(FrameView&& other) noexcept;
  FrameView& operator=(FrameView&& other) noexcept;
  ~FrameView();
  FrameView(const FrameView&) = delete;
  FrameView& operator=(const FrameView&) = delete;

  const byte* data() const { return data_; }
  ioSize size() const { return size_; }
  // The frame's number: 0 for the link's first frame, one more for each.
  std::uint64_t sequence() const { return sequence_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the slot back now; the view is empty after.
  void Release();

 private:
  friend class FrameLinkState;
  FrameView(std::shared_ptr<FrameLinkState> link, const byte* data, ioSize size, std::uint32_t slot,
            std::uint64_t sequence);

  std::shared_ptr<FrameLinkState> link_;
  const byte* data_ = nullptr;
  ioSize size_ = 0;
  std::uint32_t slot_ = 0;
  std::uint64_t sequence_ = 0;
};

// A slot lent to the producer, to write a frame into. Move-only. Hand it to
// FrameSender::Send; dropped unsent, it goes back to the free slots. It keeps
// the pool mapped, not the link: dropped after its sender, it just unmaps.
class OSTREL_IO_EXPORT FrameSlot {
 public:
  FrameSlot() = default;
  FrameSlot(FrameSlot&& other) noexcept;
  FrameSlot& operator=(FrameSlot&& other) noexcept;
  ~FrameSlot();
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;

  byte* data() const { return data_; }
  // The pool's slot size: the most a frame in it may hold.
  ioSize capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  friend class FrameLinkState;
  FrameSlot(std::weak_ptr<FrameLinkState> link, std::shared_ptr<FramePool> pool, byte* data, ioSize capacity,
            std::uint32_t slot);
  void Return();

  std::weak_ptr<FrameLinkState> link_;
  std::shared_ptr<FramePool> pool_;
  byte* data_ = nullptr;
  ioSize capacity_ = 0;
  std::uint32_t slot_ = 0;
};

// What both ends of a frame link share: the reading half of IDataChannel
// (the sender reads the receiver's replies, the receiver reads frames), end
// and Cancel. Compared with CommunicationChannel:
// - each message read is one reply (sender) or one frame (receiver); Read
//   hands out up to `size` bytes of the current one and never reaches into
//   the next; the Read that takes its last byte lets it go (a frame's slot
//   goes back to the sender); a Read of 0 bytes waits for one and leaves it
//   in place; 0 once the link has ended and nothing is left, or after Cancel;
// - ReadHeader waits as a Read of 0 bytes does and returns the bytes left of
//   the current message (all of it when none was read yet), 0 at the end.
//   It works with the link's pump thread, in the channel's threaded manner:
//   there is no unthreaded mode;
// - IsDataAvaliable is true while a message is waiting or partly read;
// - the handler's OnDataAvailable(size) runs once for each message on the
//   link's own thread, after the message can be read, with no lock of the
//   link held but the handler's: it must not call SetDataAvailableHandler,
//   nor wait for a message (Read, ReadHeader, Receive: only that thread
//   brings them); it may call Write, and drop the last reference. Once
//   SetDataAvailableHandler has returned, no call of the previous handler
//   runs; destroying the end removes the handler;
// - Write of 0 bytes sends the channel's end marker, which ends the link for
//   the peer (a receiver's ends it for both: the sender takes its slots back).
class OSTREL_IO_EXPORT FrameLinkEnd : public RefCounted<IDataChannel> {
 public:
  ioSize Read(byte* buffer, ioSize size) override;
  ioSize ReadHeader() override;
  bool IsDataAvaliable() const override;
  void SetDataAvailableHandler(IDataAvailableHandler* handler) override;

  // Ends every waiting Loan, Send, Receive, Read and ReadHeader of this end,
  // on any thread, and makes later ones return at once (empty, false, 0).
  // The link itself goes on: slots still come back. From any thread,
  // idempotent.
  void Cancel() override;

  // True once the link has ended: the peer's end marker, its death, a
  // refused message, a failed write.
  bool HasEnded() const;
  // The link's address in its shm: text form.
  std::string GetAddress() const;
  ioSize GetSlotSize() const;
  std::uint32_t GetSlotCount() const;

 protected:
  explicit FrameLinkEnd(std::shared_ptr<FrameLinkState> link);
  // Removes the handler. The link closes (the peer reads end of stream) once
  // no FrameView holds it either; a FrameSlot does not.
  ~FrameLinkEnd() override;

  const std::shared_ptr<FrameLinkState> link_;
};

// The side that owns the pool and writes frames into it.
class OSTREL_IO_EXPORT FrameSender : public FrameLinkEnd {
 public:
  // Makes the pool and connects to the FrameListener at `address` (shm:/path
  // or shm:@name) with `options` (requireSameUser is advised: the pool's
  // frames go to whoever listens there). Returns once the pool went out with
  // the greeting; a receiver that refuses it ends the link (HasEnded).
  // Throws std::invalid_argument for an address of another scheme or a pool
  // that cannot be (0 slots, a size of 0, more than 4096 slots, a size that
  // overflows), and IOException with TagFilename (the address's text),
  // TagDescription ("Failed to make the frame pool", "Failed to connect
  // socket", "Refusing a listener of another user", "Failed to send the
  // frame pool"), TagSystemErrorCode, TagDetails and TagCallStack.
  static boost::intrusive_ptr<FrameSender> Connect(const SocketAddress& address, const FramePoolOptions& pool);
  static boost::intrusive_ptr<FrameSender> Connect(const SocketAddress& address, const FramePoolOptions& pool,
                                                   const SocketOptions& options);
  static boost::intrusive_ptr<FrameSender> Connect(const std::string& address, const FramePoolOptions& pool,
                                                   const SocketOptions& options);

  // A free slot, waiting while every slot is lent out or loaned; empty once
  // Cancel was called. Slots come back when the receiver releases them, and
  // all at once when the link ends, so Loan never fails for a dead peer.
  FrameSlot Loan();
  // As Loan, waiting at most `timeout`: nothing when it ran out or on Cancel.
  std::optional<FrameSlot> Loan(std::chrono::milliseconds timeout);

  // Announces the frame of `size` bytes (1 to capacity()) written into
  // `slot`, which goes to the receiver until it releases it; `slot` is empty
  // after, whatever happened. False when the link has ended or the
  // announcement could not be written (the slot is free again then). Throws
  // std::invalid_argument for an empty slot, another sender's, or a size out
  // of range (the slot goes back to the free ones).
  bool Send(FrameSlot&& slot, ioSize size);
  // Copies `size` bytes into a free slot, waiting for one as Loan does, and
  // sends it. False when the link has ended or on Cancel. Throws
  // std::invalid_argument for a size of 0 or past the slot size.
  bool Send(const byte* data, ioSize size);
  // As above, waiting at most `timeout` for a slot: false when it ran out.
  bool Send(const byte* data, ioSize size, std::chrono::milliseconds timeout);

  // The channel's Write, through the copy path: Send(buffer, size), `size`
  // when it went, 0 otherwise. A message longer than a slot is not sent:
  // logged at ERROR, 0. Size 0 sends the end marker: the receiver delivers
  // the frames announced so far, then ends.
  ioSize Write(const byte* buffer, ioSize size) override;

 private:
  explicit FrameSender(std::shared_ptr<FrameLinkState> link) : FrameLinkEnd(std::move(link)) {}
};

// The side that maps the pool read-only and takes frames out of it.
class OSTREL_IO_EXPORT FrameReceiver : public FrameLinkEnd {
 public:
  // The next frame, waiting for it; empty at the end of the stream (the
  // frames announced before it came first) or after Cancel.
  FrameView Receive();
  // As Receive, waiting at most `timeout`; empty also when it ran out
  // (HasEnded tells the end from a silent sender).
  FrameView Receive(std::chrono::milliseconds timeout);

  // A reply to the sender, which reads it as one message: `size` when it
  // went, 0 when not (the link has ended). More than 64 KiB is not sent:
  // logged at ERROR, 0. Size 0 sends the end marker, which ends the link.
  ioSize Write(const byte* buffer, ioSize size) override;

 private:
  friend class FrameListener;
  explicit FrameReceiver(std::shared_ptr<FrameLinkState> link) : FrameLinkEnd(std::move(link)) {}
};

// Listens for frame senders on the rendezvous socket of an shm: address,
// with SocketListener's rules: a socket file made with mode 0600 beside its
// lock file, a stale one replaced, only peers of the listener's own user
// unless SocketOptions::allowOtherUsers. Threads: one Accept at a time;
// Cancel from any thread.
class OSTREL_IO_EXPORT FrameListener : public RefCounted<IRefCountable> {
 public:
  // Throws std::invalid_argument for an address that is not shm:, and
  // IOException as SocketListener::Create does, TagFilename being this
  // address's text.
  static boost::intrusive_ptr<FrameListener> Create(const SocketAddress& address);
  static boost::intrusive_ptr<FrameListener> Create(const SocketAddress& address, const SocketOptions& options);
  static boost::intrusive_ptr<FrameListener> Create(const std::string& address, const SocketOptions& options);

  // The next sender whose pool passed every check, waiting for one. A peer
  // that sends no greeting within 5 s, or whose greeting or pool is refused
  // (no descriptor or more than one, not a sealed memory file, smaller than
  // announced), is closed with one line naming why (WARNING for silence,
  // ERROR for a refusal) and passed over. Null once Cancel was called.
  // Throws IOException as SocketListener::Accept does.
  boost::intrusive_ptr<FrameReceiver> Accept();
  // As Accept, null when no sender came within `timeout`.
  boost::intrusive_ptr<FrameReceiver> Accept(std::chrono::milliseconds timeout);
  // As above, with `handler` installed before the link's thread starts, so
  // that no frame goes unannounced (as CommunicationChannel::Create's).
  boost::intrusive_ptr<FrameReceiver> Accept(std::chrono::milliseconds timeout, IDataAvailableHandler* handler);
  // Ends a pending Accept and every later one.
  void Cancel();

  // The bound address in its shm: text form.
  std::string GetAddress() const { return GetSocketAddress().ToString(); }
  SocketAddress GetSocketAddress() const;

 protected:
  ~FrameListener() override;

 private:
  FrameListener(const SocketAddress& address, const SocketOptions& options);
  boost::intrusive_ptr<FrameReceiver> AcceptWithin(bool timed, std::chrono::milliseconds timeout,
                                                   IDataAvailableHandler* handler);

  boost::intrusive_ptr<SocketListener> listener_;
  // Readable once Cancel was called: ends a wait for a greeting.
  int wake_ = -1;
};

}  // namespace Core
}  // namespace Ostrel
