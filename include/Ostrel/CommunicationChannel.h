#pragma once

#include <memory>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <Ostrel/Interfaces.h>
#include <Ostrel/RefCounted.h>

namespace boost {
class thread;
}

namespace Ostrel {
namespace Core {

// A duplex message channel over one input and one output stream.
//
// Wire format, the same both ways: an 8-byte little-endian length, then that
// many payload bytes; messages follow each other with nothing in between. A
// length of 0 is the end marker and carries no payload.
//
// Threaded mode: one reader thread (a boost::thread) takes messages off the
// input one at a time. It holds the current message, calls the handler, and
// hands the bytes out to Read; it reads the next length only once the current
// message has been consumed, so at most one message is held at a time.
// Unthreaded mode: no thread; the user calls ReadHeader, then Read for that
// many bytes, straight from the input.
//
// The reader thread ends, and no message comes any more, when it reads the end
// marker, when the input delivers fewer bytes than a length or a payload needs
// (a peer that died mid-message: the partial message is neither stored nor
// announced), when the input, the handler or the allocation of an announced
// length throws, and when the channel is destroyed. Nothing of this escapes
// the thread and the process goes on; a message stored before a handler threw
// stays available to Read.
//
// Thread safety: Read, IsDataAvaliable and SetDataAvailableHandler may be
// called from any thread. Write takes no lock; callers writing from several
// threads serialize their writes themselves. A call starts while its caller
// holds a reference; a Read still waiting when the last reference is dropped
// elsewhere returns 0.
class OSTREL_IO_EXPORT CommunicationChannel : public RefCounted<IDataChannel> {
 public:
  // How a threaded channel's waiters wait: Read for a message, the reader
  // thread for its message to be taken. A waiter may look for what it waits
  // for, holding its core, before it sleeps: a wake-up costs more than a
  // round trip between two processes, or than copying a large message, but
  // a look on a core that the awaited thread needs only delays that thread.
  enum class Waiting {
    // The default. A waiter looks while most of its looks pay. A look pays
    // when it finds what it waits for within its budget without losing its
    // core; one that runs out (the peer is slow, or writes now and then) or
    // during which the thread lost its core to another (cores are scarce)
    // has the waiter sleep at once for a run of waits, a longer run after
    // each further look that does not pay, with one look after each run;
    // looks that pay shorten the runs until they end. A look lasts at most
    // about a round trip through both reader threads (Read), or a copy of
    // the message (the reader thread). Nothing to tune: a waiter learns from
    // its own looks, on whatever cores it runs.
    kAdaptive,
    // Never look: for processes that share their cores with work that
    // matters more than the channel's latency.
    kSleepAtOnce,
    // Look before every sleep, for the whole budget: for a process that owns
    // its cores and wants the shortest hand-off whatever it costs.
    kAlwaysLook,
  };

  // Throws std::invalid_argument (through AddStack, so what() is the message,
  // a line break and the call stack) with "input stream is null" or "output
  // stream is null" when a stream is missing; boost::thread_resource_error
  // when the reader thread cannot start. No channel results then.
  static boost::intrusive_ptr<IDataChannel> Create(boost::intrusive_ptr<IByteDataInput> input,
                                                   boost::intrusive_ptr<IByteDataOutput> output, bool threaded);

  // As above, with `handler` (null: none) installed before the reader thread
  // starts, so that a message already waiting in the input is announced too.
  // The handler's rules are SetDataAvailableHandler's.
  static boost::intrusive_ptr<IDataChannel> Create(boost::intrusive_ptr<IByteDataInput> input,
                                                   boost::intrusive_ptr<IByteDataOutput> output, bool threaded,
                                                   IDataAvailableHandler* handler);

  // As above, and the reader thread accepts no message longer than
  // `largestMessage` bytes: a longer announced length ends the thread as a
  // short payload does (nothing allocated, stored or announced; logged at
  // WARNING). For a peer that is not trusted with the reader's memory. The
  // unthreaded ReadHeader is not limited: its caller sees the length first.
  static boost::intrusive_ptr<IDataChannel> Create(boost::intrusive_ptr<IByteDataInput> input,
                                                   boost::intrusive_ptr<IByteDataOutput> output, bool threaded,
                                                   IDataAvailableHandler* handler, ioSize largestMessage);

  // As above, the waiters waiting as `waiting` says (see Waiting); the other
  // Creates wait as kAdaptive. Without effect in the unthreaded mode.
  static boost::intrusive_ptr<IDataChannel> Create(boost::intrusive_ptr<IByteDataInput> input,
                                                   boost::intrusive_ptr<IByteDataOutput> output, bool threaded,
                                                   IDataAvailableHandler* handler, ioSize largestMessage,
                                                   Waiting waiting);

  // As Create. In the threaded mode the reader thread runs when it returns.
  CommunicationChannel(boost::intrusive_ptr<IByteDataInput> input, boost::intrusive_ptr<IByteDataOutput> output,
                       bool threaded);
  CommunicationChannel(boost::intrusive_ptr<IByteDataInput> input, boost::intrusive_ptr<IByteDataOutput> output,
                       bool threaded, IDataAvailableHandler* handler, ioSize largestMessage);
  CommunicationChannel(boost::intrusive_ptr<IByteDataInput> input, boost::intrusive_ptr<IByteDataOutput> output,
                       bool threaded, IDataAvailableHandler* handler, ioSize largestMessage, Waiting waiting);

  // Threaded: hands out up to `size` bytes of the current message, waiting for
  // one if none is held, and returns the count. Never more than the rest of
  // the current message: a message takes as many Reads as the caller likes,
  // and a Read never reaches into the next one. The Read that takes the last
  // byte lets the reader thread go on to the next message. A Read of 0 bytes
  // waits for a message and leaves it in place. Returns 0 at once when no
  // message is held and the reader thread has ended, or is being stopped by
  // the destruction of the channel. A Read that finds no message may look for
  // one before it sleeps, as the channel's Waiting says. The sleep is a boost
  // interruption point: an interrupted boost::thread gets
  // boost::thread_interrupted out of it.
  // Unthreaded: the input stream's Read, unchanged.
  ioSize Read(byte* buffer, ioSize size) override;

  // Installs the handler, or removes it with null. Once this has returned, no
  // call of the previous handler is running and none will start. A message
  // that arrived with no handler installed is not announced later.
  //
  // The handler's OnDataAvailable(length) runs on the reader thread once for
  // each message, with the channel lock held, before any Read of that message
  // proceeds. It must not call Read, IsDataAvaliable or
  // SetDataAvailableHandler of the same channel (the lock is not recursive);
  // it may call Write. It may drop the last reference to the channel: see the
  // destructor.
  void SetDataAvailableHandler(IDataAvailableHandler* handler) override;

  // True from the moment a message is stored until its last byte has been
  // read. Always false in the unthreaded mode.
  bool IsDataAvaliable() const override;

  // Reads one length straight from the input (one Read of 8 bytes) and
  // returns it; an input that delivers fewer than 8 bytes gives 0, the end
  // marker. For the unthreaded mode: in the threaded mode the reader thread is
  // the only reader of the input. Exceptions of the input pass unchanged.
  ioSize ReadHeader() override;

  // Sends one message: one Write of the 8-byte length, then one Write of the
  // payload (also when `size` is 0, which sends the end marker). Returns the
  // payload Write's count; the length Write's count is not looked at. An
  // exception of the output passes unchanged, after the length went out if
  // the payload Write threw. An output that is an IByteDataOutputPieces (a
  // DataInputOutputSocket) gets both in one WritePieces call instead, whose
  // count is returned.
  ioSize Write(const byte* data, ioSize size) override;

 protected:
  // Destruction, in the threaded mode: interrupts the reader thread, calls the
  // input's Cancel (an exception from it is swallowed), wakes every waiting
  // Read (which returns 0 unless a message is held), then joins the thread. A
  // held message is discarded.
  //
  // Join waits for a Read of the input that is pending in the reader thread.
  // An input whose Cancel ends such a Read is stopped at once; one whose Cancel
  // does nothing (the named pipe input) is stopped only when its Read returns:
  // when data arrives or the peer closes its end. A caller that wants a prompt
  // destruction over pipes has the peer send the end marker, or close its
  // end, first.
  //
  // On the reader thread itself (a handler that drops the last reference) the
  // thread cannot be joined: it is detached instead. It keeps what it needs
  // (the lock, the message, the input) alive on its own, touches nothing of
  // the destroyed channel, and ends as soon as the handler returns. The input
  // is released when it ends.
  ~CommunicationChannel() override;

  // The reader loop, run by the reader thread. A replacement in a derived
  // class must not touch the object after a handler call, which may have
  // destroyed it. The thread starts in this class's constructor, before any
  // derived part is built.
  virtual void Thread();

 private:
  struct State;

  static void RunReader(CommunicationChannel* channel, std::shared_ptr<State> state);

  const bool threaded_;
  const ioSize largestMessage_;
  const Waiting waiting_;
  boost::shared_ptr<boost::thread> thread_;
  const boost::intrusive_ptr<IByteDataInput> input_;
  const boost::intrusive_ptr<IByteDataOutput> output_;
  // The output when it takes a message's length and payload in one call.
  IByteDataOutputPieces* const pieces_;
  // The lock, the two conditions, the message and its flags, shared with the
  // reader thread so that it outlives a channel destroyed by a handler.
  const std::shared_ptr<State> state_;
};

}  // namespace Core
}  // namespace Ostrel
