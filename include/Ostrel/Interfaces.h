#pragma once

// The abstract streams every endpoint is used through. Every base is inherited
// virtually, so an object has one reference count, and at most one input and
// one output part, however many interfaces lead to it.

#include <cstdint>

#include <Ostrel/Basalt/ILockable.h>
#include <Ostrel/Basalt/IRefCountable.h>
#include <Ostrel/Basalt/ioPath.h>
#include <Ostrel/Export.h>
#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

class IByteDataInputEx;
class IByteDataOutputEx;

// ---------------------------------------------------------------------------
// Sequential streams

class OSTREL_IO_EXPORT IByteDataInput : public virtual IRefCountable {
 public:
  ~IByteDataInput() override {}

  // Moves at most `size` bytes into `buffer` and returns how many it moved.
  // What a short count means is stated by each class.
  virtual ioSize Read(byte* buffer, ioSize size) = 0;
  // Asks a pending Read to end. The default, kept by most classes, does nothing.
  virtual void Cancel() {}
};

class OSTREL_IO_EXPORT IByteDataOutput : public virtual IRefCountable {
 public:
  ~IByteDataOutput() override {}

  // Moves at most `size` bytes from `buffer` and returns how many it moved.
  virtual ioSize Write(const byte* buffer, ioSize size) = 0;
  // The default does nothing.
  virtual void Cancel() {}
};

// ---------------------------------------------------------------------------
// Random-access, named sources and sinks. The lock is for callers only: no
// operation takes it. A caller sharing an object between threads brackets each
// sequence (SetPosition then Read) with Lock/Unlock.

class OSTREL_IO_EXPORT IDataInput : public virtual IByteDataInput,
                                    public virtual IRefCountable,
                                    public virtual ILockable {
 public:
  ~IDataInput() override {}

  // The stored path; the reference is valid while the object lives.
  virtual const ioPath& GetFilename() const = 0;
  virtual ioSize GetSize() const = 0;
  virtual ioSize GetPosition() const = 0;
  virtual void SetPosition(ioSize position) = 0;
};

class OSTREL_IO_EXPORT IDataOutput : public virtual IByteDataOutput,
                                     public virtual IRefCountable,
                                     public virtual ILockable {
 public:
  ~IDataOutput() override {}

  virtual const ioPath& GetFilename() const = 0;
  virtual ioSize GetSize() const = 0;
  virtual void SetSize(ioSize size) = 0;
  virtual ioSize GetPosition() const = 0;
  virtual void SetPosition(ioSize position) = 0;
};

// ---------------------------------------------------------------------------
// Streams with a raw transfer, driven by a protocol object.

class OSTREL_IO_EXPORT IByteDataInputEx : public virtual IByteDataInput {
 public:
  ~IByteDataInputEx() override {}

  // Stores the bytes moved through `done` (when not null); true exactly when
  // that count equals `size`.
  virtual bool ReadRaw(byte* buffer, ioSize size, ioSize* done) = 0;
  // The most bytes one transfer on the underlying channel moves.
  virtual std::uint64_t GetMaxReadSizeAtTime() = 0;
};

class OSTREL_IO_EXPORT IByteDataOutputEx : public virtual IByteDataOutput {
 public:
  ~IByteDataOutputEx() override {}

  // As ReadRaw, for writing.
  virtual bool WriteRaw(const byte* buffer, ioSize size, ioSize* done) = 0;
  virtual std::uint64_t GetMaxWriteSizeAtTime() = 0;
};

// An output that sends two buffers as one run of bytes in fewer system calls
// than two Writes would make. CommunicationChannel sends each message's length
// and payload through it where its output has it.
class OSTREL_IO_EXPORT IByteDataOutputPieces : public virtual IByteDataOutput {
 public:
  ~IByteDataOutputPieces() override {}

  // Writes `head`, then `body`; returns the count of `body`'s bytes written,
  // all of them exactly when all of both went out.
  virtual ioSize WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize) = 0;
};

class OSTREL_IO_EXPORT IByteDataInputOutput : public virtual IRefCountable,
                                              public virtual IByteDataInput,
                                              public virtual IByteDataOutput {
 public:
  ~IByteDataInputOutput() override {}

  // One Cancel for both sides, so that a caller holding this interface can
  // call it; the default does nothing.
  void Cancel() override {}
};

// ---------------------------------------------------------------------------
// Messages

// Implemented by the library's users; the library only points to it and never
// destroys it.
class OSTREL_IO_EXPORT IDataAvailableHandler {
 public:
  // `size` is the byte count of the message just received.
  virtual void OnDataAvailable(ioSize size) = 0;

 protected:
  virtual ~IDataAvailableHandler() {}
};

class OSTREL_IO_EXPORT INotifyingByteDataInput : public virtual IByteDataInput,
                                                 public virtual IRefCountable {
 public:
  ~INotifyingByteDataInput() override {}

  // Null removes the handler. The object never owns or deletes it.
  virtual void SetDataAvailableHandler(IDataAvailableHandler* handler) = 0;
  virtual bool IsDataAvaliable() const = 0;
  // The length of the next message.
  virtual ioSize ReadHeader() = 0;
};

class OSTREL_IO_EXPORT IDataChannel : public virtual INotifyingByteDataInput,
                                      public virtual IByteDataOutput,
                                      public virtual IRefCountable {
 public:
  ~IDataChannel() override {}
};

// ---------------------------------------------------------------------------
// Transfer protocols: strategy objects a pipe owns outright. Not reference
// counted; the pointer back to the pipe is not owned.

class OSTREL_IO_EXPORT IByteDataInputProtocol {
 public:
  virtual ~IByteDataInputProtocol() {}

  // The number of bytes the protocol reports as read into `buffer`.
  virtual ioSize Read(byte* buffer, ioSize size) = 0;
  // The endpoint to read through; null unbinds.
  virtual void SetByteDataInput(IByteDataInputEx* input) = 0;
};

class OSTREL_IO_EXPORT IByteDataOutputProtocol {
 public:
  virtual ~IByteDataOutputProtocol() {}

  virtual ioSize Write(const byte* buffer, ioSize size) = 0;
  virtual void SetByteDataOutput(IByteDataOutputEx* output) = 0;
};

// The raw transfer of two buffers as one run of bytes, which an endpoint
// lends its output protocol for one IByteDataOutputPiecesProtocol::WritePieces
// call. Neither reference counted nor owned: it lives for that call only.
class OSTREL_IO_EXPORT IByteDataOutputPiecesRaw {
 public:
  // The endpoint whose transfer this is: a protocol bound to another one
  // must not use it.
  virtual IByteDataOutputEx* GetByteDataOutput() const = 0;
  // As the endpoint's WriteRaw of `head` followed by `body`: stores the bytes
  // of both moved through `done` (when not null); true exactly when all went.
  virtual bool WritePiecesRaw(const byte* head, ioSize headSize, const byte* body, ioSize bodySize,
                              ioSize* done) = 0;

 protected:
  virtual ~IByteDataOutputPiecesRaw() {}
};

// An output protocol that can write two buffers (a message's length and its
// payload) in fewer raw transfers than two Writes make. An endpoint that has
// a transfer of two pieces asks its protocol for this side; a protocol
// without it gets two Writes.
class OSTREL_IO_EXPORT IByteDataOutputPiecesProtocol : public virtual IByteDataOutputProtocol {
 public:
  ~IByteDataOutputPiecesProtocol() override {}

  // Writes `head`, then `body`; returns the count of `body`'s bytes written,
  // all of them exactly when all of both went out. `raw` is the calling
  // endpoint's transfer of both; the default ignores it and makes the two
  // Writes, returning the second's count.
  virtual ioSize WritePieces(const byte* head, ioSize headSize, const byte* body, ioSize bodySize,
                             IByteDataOutputPiecesRaw& raw) {
    static_cast<void>(raw);
    Write(head, headSize);
    return Write(body, bodySize);
  }
};

}  // namespace Core
}  // namespace Ostrel
