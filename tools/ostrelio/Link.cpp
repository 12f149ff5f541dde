#include "Link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <glog/logging.h>

#include "Errors.h"
#include "Logging.h"

namespace ostrelio {
namespace {

using namespace Ostrel::Core;

std::string Cause(int error) { return std::strerror(error); }


boost::intrusive_ptr<IByteDataOutputEx> OpenForWriting(const std::string& path) {
  try {
    return DataOutputPipe::Create(path, false);
  } catch (const std::exception& e) {
    throw Failure("cannot open " + path + " for writing: " + Describe(e));
  }
}

boost::intrusive_ptr<IByteDataInputEx> OpenForReading(const std::string& path, bool raw) {
  // A folder opens for reading and then fails every read, which would look
  // like a stream that ended before it began.
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw Failure("cannot read " + path + ": it is a folder");
  }
  try {
    if (!raw) return DataInputPipe::Create(path, false);
    // One ReadRaw per Read: a short count is exactly what arrived.
    return DataInputPipe::Create(path, std::make_unique<ByteDataInputRawProtocol>(), false);
  } catch (const std::exception& e) {
    throw Failure("cannot open " + path + " for reading: " + Describe(e));
  }
}

std::string WithNote(const std::string& text, const std::string& note) {
  return note.empty() ? text : text + " " + note;
}

// How long a connecting side waits, without a timeout, for a listener: one
// that is not up yet, so that `recv --listen A & send --to A` needs no pause,
// and one that does not answer at all (its SYNs dropped).
constexpr std::chrono::seconds kListenerGrace{10};
constexpr std::chrono::milliseconds kConnectRetry{20};

}  // namespace

bool IsFrameLink(const SocketAddress& address) {
  return address.family == SocketAddress::Family::kShmPath || address.family == SocketAddress::Family::kShmAbstract;
}

bool IsFifo(const std::string& path) {
  struct stat status;
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

Ends OpenFifos(const FifoEnd& out, const FifoEnd& in, bool outFirst, bool raw, Watchdog* watchdog) {
  Ends ends;
  auto expect = [watchdog](const std::string& what) {
    if (watchdog != nullptr) watchdog->Expect(what);
  };
  auto openOut = [&] {
    if (out.path.empty()) {
      ends.output = DataOutputFF::Create(Ostrel::ioPath());
      return;
    }
    expect(WithNote("a reader to open " + out.path, out.note));
    ends.output = OpenForWriting(out.path);
  };
  auto openIn = [&] {
    if (in.path.empty()) {
      ends.input = DataInputFF::Create(Ostrel::ioPath());
      return;
    }
    // A capture in a regular file opens at once.
    expect(WithNote(IsFifo(in.path) ? "a writer to open " + in.path : "data on " + in.path, in.note));
    ends.input = OpenForReading(in.path, raw);
  };
  if (outFirst) {
    openOut();
    openIn();
  } else {
    openIn();
    openOut();
  }
  return ends;
}

namespace {

// One try of a connect with `options`: true once connected; false with
// `*error` set for a failure that another try may get past. The `last` try
// throws what names its failure.
using ConnectTry = std::function<bool(const SocketOptions& options, bool last, int* error)>;

// The tries of a connect to `target`, as ConnectSocket describes them.
void ConnectTrying(const SocketAddress& target, double timeout, Watchdog* watchdog, const SocketOptions& base,
                   const ConnectTry& attempt) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const std::string address = target.ToString();
  const std::string waitingFor = address + " to accept the connection";
  if (watchdog != nullptr) watchdog->Expect(waitingFor);
  // The tries' failures are told once, by the Failure below.
  QuietLog quiet;
  const bool untilExpiry = timeout > 0 && watchdog != nullptr;
  const auto deadline =
      Clock::now() + (timeout > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout))
                                  : Clock::duration(kListenerGrace));
  const milliseconds each(static_cast<std::int64_t>(std::ceil(timeout * 1000)));
  bool retried = false;
  for (;;) {
    const auto left = std::max(milliseconds(1), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
    SocketOptions options = base;
    options.connectTimeout = untilExpiry ? each : left;
    // Nothing of the transfer may reach a squatter on the name.
    options.requireSameUser = true;
    int error = 0;
    try {
      if (attempt(options, false, &error)) return;
      const bool over = !untilExpiry && Clock::now() + kConnectRetry >= deadline;
      if ((error != ENOENT && error != ECONNREFUSED) || over) {
        // Once more, to throw what names the failure; the time was spent.
        options.connectTimeout = milliseconds(1);
        attempt(options, true, &error);
        return;  // it came up meanwhile
      }
    } catch (const std::exception& e) {
      if (const uid_t* user = boost::get_error_info<TagPeerUser>(e)) {
        throw Failure("refusing " + address + ": it is served by user " + std::to_string(*user) +
                      ", not by this one");
      }
      const bool over = !untilExpiry && Clock::now() + kConnectRetry >= deadline;
      const std::string waited =
          timeout == 0 && (retried || over)
              ? " (no listener came within " + std::to_string(kListenerGrace.count()) + " s)"
              : "";
      throw Failure("cannot connect to " + address + ": " + Describe(e, address) + waited);
    }
    // Should the watchdog end the wait, its line says what kept the listener
    // away.
    if (watchdog != nullptr) watchdog->Retell(waitingFor + " (last try: " + Cause(error) + ")");
    retried = true;
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

Ends ConnectSocket(const SocketAddress& target, double timeout, Watchdog* watchdog, const SocketOptions& base) {
  boost::intrusive_ptr<IByteDataInputOutput> socket;
  ConnectTrying(target, timeout, watchdog, base, [&](const SocketOptions& options, bool last, int* error) {
    // Tried without a throw, whose call stack would cost each try; only the
    // last try, whose failure is told, throws.
    socket = last ? DataInputOutputSocket::Connect(target, options)
                  : DataInputOutputSocket::TryConnect(target, options, error);
    return socket != nullptr;
  });
  const std::string address = target.ToString();
  return {socket, socket, address, address};
}

boost::intrusive_ptr<FrameSender> ConnectFrameSender(const SocketAddress& target, const FramePoolOptions& pool,
                                                     double timeout, Watchdog* watchdog) {
  boost::intrusive_ptr<FrameSender> sender;
  ConnectTrying(target, timeout, watchdog, SocketOptions(), [&](const SocketOptions& options, bool last, int* error) {
    // Each try makes and pre-faults a pool: a socket file not there yet is
    // found missing without one.
    struct stat status;
    if (!last && target.IsUnixFile() && lstat(target.path.c_str(), &status) != 0 && errno == ENOENT) {
      *error = ENOENT;
      return false;
    }
    try {
      sender = FrameSender::Connect(target, pool, options);
    } catch (const IOException& e) {
      const int* code = boost::get_error_info<Ostrel::TagSystemErrorCode>(e);
      if (last || code == nullptr || (*code != ENOENT && *code != ECONNREFUSED)) throw;
      *error = *code;
      return false;
    }
    return true;
  });
  return sender;
}

Ends ConnectFrames(const SocketAddress& target, const FramePoolOptions& pool, double timeout, Watchdog* watchdog) {
  Ends ends;
  ends.name = ends.replyName = target.ToString();
  ends.channel = ConnectFrameSender(target, pool, timeout, watchdog);
  ends.markerEndsBothWays = true;
  return ends;
}

Ends ConnectSocket(const std::string& address, double timeout, Watchdog* watchdog, const SocketOptions& base) {
  SocketAddress parsed;
  try {
    parsed = SocketAddress::Parse(address);
  } catch (const std::invalid_argument& e) {
    throw Failure("cannot connect to " + address + ": " + Describe(e, address));
  }
  return ConnectSocket(parsed, timeout, watchdog, base);
}

Listening::Listening(const std::string& announcer, const SocketAddress& address, Watchdog& watchdog,
                     const SocketOptions& options)
    : watchdog_(watchdog) {
  const std::string text = address.ToString();
  watchdog.Make([&] {
    try {
      if (IsFrameLink(address)) {
        frames_ = FrameListener::Create(address, options);
      } else {
        listener_ = SocketListener::Create(address, options);
      }
    } catch (const std::exception& e) {
      throw Failure("cannot listen on " + text + ": " + Describe(e, text));
    }
    if (address.IsUnixFile()) files_ = {address.path, address.path + ".lock"};
    return files_;
  });
  name_ = frames_ ? frames_->GetAddress() : listener_->GetAddress();
  if (address.family == SocketAddress::Family::kTls) {
    boost::intrusive_ptr<SocketListener> listener = listener_;
    const std::string announced = announcer;
    watchdog.OnHangUp([listener, announced, text] {
      try {
        listener->ReloadTls();
        LOG(INFO) << "Reloaded the TLS files of " << text;
      } catch (const std::exception& e) {
        // The old files stay in use; the line says why the new ones are not.
        const std::string line = announced + ": keeping the TLS files in use on " + text + ": " + Describe(e) + "\n";
        if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        }
      }
    });
  }
  if (!announcer.empty() && address.IsInternet() && address.port == 0) {
    std::fprintf(stderr, "%s: listening on %s\n", announcer.c_str(), name_.c_str());
  }
}

Listening::~Listening() { watchdog_.OnHangUp(nullptr); }

// The command line let through only well-formed addresses.
Listening::Listening(const std::string& announcer, const std::string& address, Watchdog& watchdog)
    : Listening(announcer, SocketAddress::Parse(address), watchdog) {}

Ends Listening::AcceptOne(const Chooser& choose) {
  watchdog_.Expect("a peer to connect to " + name_);
  if (frames_) return AcceptFrames();
  boost::intrusive_ptr<IByteDataInputOutput> socket;
  if (choose) {
    socket = choose(*listener_, name_);
  } else {
    try {
      socket = listener_->Accept();
    } catch (const std::exception& e) {
      throw Failure("cannot accept a peer on " + name_ + ": " + Describe(e));
    }
    if (!socket) throw Failure("no peer connected to " + name_);
  }
  // The listener goes now, one peer at a time, and its files with it.
  watchdog_.OnHangUp(nullptr);
  watchdog_.Commit(files_, [&] { listener_.reset(); });
  return {socket, socket, name_, name_};
}

// The frame listener has passed over the peers whose pool it refused.
Ends Listening::AcceptFrames() {
  boost::intrusive_ptr<FrameReceiver> receiver;
  try {
    receiver = frames_->Accept();
  } catch (const std::exception& e) {
    throw Failure("cannot accept a peer on " + name_ + ": " + Describe(e));
  }
  if (!receiver) throw Failure("no peer connected to " + name_);
  watchdog_.Commit(files_, [&] { frames_.reset(); });
  Ends ends;
  ends.name = ends.replyName = name_;
  ends.channel = receiver;
  ends.markerEndsBothWays = true;
  return ends;
}

}  // namespace ostrelio
