// A listener's lock file beside its socket file, the log of refused peers
// under a flood, and Accept with a timeout.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>
#include <Ostrel/SocketListener.h>

#include "CommunicationChannelDoubles.h"
#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Testing::CatchAs;
using Testing::FolderEntries;
using Testing::ChildProcess;
using Testing::ItemsOf;
using Testing::TempDir;
using Testing::Watchdog;
using ::testing::HasSubstr;

typedef boost::intrusive_ptr<IByteDataInputOutput> SocketPtr;

const char kRefused[] = "Refusing to replace a file that is not a stale socket";
const char kListenFailed[] = "Failed to listen on socket";
const uid_t kNobody = 65534;

bool Exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends `text` from one end and reads it at the other: the two are one
// connection.
bool Carries(const SocketPtr& from, const SocketPtr& to, const std::string& text) {
  if (from->Write(reinterpret_cast<const byte*>(text.data()), text.size()) != text.size()) return false;
  std::string got(text.size(), '\0');
  return to->Read(reinterpret_cast<byte*>(&got[0]), got.size()) == got.size() && got == text;
}

// The description and errno of what Create threw, checking the items every
// listen failure carries; "" when it did not throw.
std::string CreateFailure(const std::string& address, int* error) {
  const auto e = CatchAs<IOException>([&] { SocketListener::Create(address); });
  if (!e) return "";
  EXPECT_EQ("TagFilename TagDescription TagSystemErrorCode TagDetails TagCallStack", ItemsOf(*e));
  EXPECT_EQ(address, *boost::get_error_info<TagFilename>(*e));
  *error = *boost::get_error_info<TagSystemErrorCode>(*e);
  EXPECT_EQ(std::strerror(*error), *boost::get_error_info<TagDetails>(*e));
  return *boost::get_error_info<TagDescription>(*e);
}

// ---------------------------------------------------------------------------
// The lock file

TEST(SocketListenerLock, ASecondListenerIsRefusedWithoutTakingTheFirstOnesPeer) {
  Watchdog watchdog(60);
  TempDir dir;
  const std::string address = "unix:" + dir.File("s");
  auto live = SocketListener::Create(address);
  int error = 0;
  EXPECT_EQ(kRefused, CreateFailure(address, &error));
  EXPECT_EQ(EADDRINUSE, error);
  // The real peer comes after the second Create: a probe of that Create
  // would have been queued before it, and handed out first.
  SocketPtr peer = DataInputOutputSocket::Connect(address);
  SocketPtr accepted = live->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(Carries(peer, accepted, "the real peer"));
  EXPECT_TRUE(Carries(accepted, peer, "and back"));
}

TEST(SocketListenerLock, TheLockFileLivesAsLongAsTheListenerInTheProcessThatMadeIt) {
  TempDir dir;
  const std::string path = dir.File("s");
  const std::string lock = path + ".lock";
  {
    auto listener = SocketListener::Create("unix:" + path);
    struct stat status;
    ASSERT_EQ(0, ::lstat(lock.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"s", "s.lock"}), FolderEntries(dir.path()));
    // A forked child dropping its copy leaves both files, and the lock held.
    ChildProcess child([&] {
      listener.reset();
      return 0;
    });
    EXPECT_EQ(0, child.ExitCode());
    EXPECT_EQ((std::vector<std::string>{"s", "s.lock"}), FolderEntries(dir.path()));
    int error = 0;
    EXPECT_EQ(kRefused, CreateFailure("unix:" + path, &error));
    EXPECT_EQ(EADDRINUSE, error);
  }
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
  // A Create refused for another reason takes no lock file along either.
  std::ofstream(path) << "not a socket";
  int error = 0;
  EXPECT_EQ(kRefused, CreateFailure("unix:" + path, &error));
  EXPECT_EQ(EEXIST, error);
  EXPECT_EQ(std::vector<std::string>{"s"}, FolderEntries(dir.path()));
}

TEST(SocketListenerLock, AListenerKilledWithSigkillLeavesFilesTheNextOneTakesOver) {
  Watchdog watchdog(60);
  TempDir dir;
  const std::string path = dir.File("s");
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  ChildProcess owner([&] {
    auto listener = SocketListener::Create("unix:" + path);
    const char up = 1;
    if (::write(ready[1], &up, 1) != 1) return 2;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char up = 0;
  ASSERT_EQ(1, ::read(ready[0], &up, 1));
  ::close(ready[0]);
  ASSERT_EQ(0, ::kill(owner.pid(), SIGKILL));
  ASSERT_EQ(-SIGKILL, owner.ExitCode());
  ASSERT_EQ((std::vector<std::string>{"s", "s.lock"}), FolderEntries(dir.path()));

  Testing::LogCapture log;
  auto next = SocketListener::Create("unix:" + path);
  EXPECT_THAT(log.Texts(google::GLOG_WARNING), ::testing::Contains("Removed the stale socket file " + path));
  SocketPtr peer = DataInputOutputSocket::Connect("unix:" + path);
  SocketPtr accepted = next->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(Carries(peer, accepted, "to the next listener"));
  next.reset();
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(SocketListenerLock, WhatIsNotALockFileAtTheLockPathFailsTheCreateUntouched) {
  Watchdog watchdog(60);  // a FIFO opened without O_NONBLOCK would hang
  TempDir dir;
  const std::string path = dir.File("s");
  const std::string lock = path + ".lock";
  const std::string target = dir.File("target");
  const std::string kept = dir.File("kept");
  const struct {
    const char* name;
    std::function<int()> plant;  // 0 when planted
    int error;
  } cases[] = {
      {"a link to nothing", [&] { return ::symlink(target.c_str(), lock.c_str()); }, ELOOP},
      {"a link to a file", [&] { return ::symlink(kept.c_str(), lock.c_str()); }, ELOOP},
      {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600); }, EEXIST},
      {"a folder", [&] { return ::mkdir(lock.c_str(), 0700); }, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(kept) << "keep me";
    ASSERT_EQ(0, c.plant());
    const std::vector<std::string> before = FolderEntries(dir.path());
    int error = 0;
    EXPECT_EQ(kListenFailed, CreateFailure("unix:" + path, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_FALSE(Exists(target));
    EXPECT_EQ("keep me", Contents(kept));
    EXPECT_EQ(before, FolderEntries(dir.path()));  // no socket file, no binding folder
    ASSERT_EQ(0, ::remove(lock.c_str()));
  }
}

TEST(SocketListenerLock, AnotherUsersLockFileServesWhenItCanBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  Watchdog watchdog(60);
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
  const struct {
    mode_t mode;
    int exitCode;  // of the child as nobody: 0 listened, 3 EACCES, 2 anything else
  } cases[] = {{0644, 0}, {0600, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.File("s");
    const std::string lock = path + ".lock";
    std::ofstream(lock).close();
    ASSERT_EQ(0, ::chmod(lock.c_str(), c.mode));
    ChildProcess nobody([&] {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
      const auto e = CatchAs<IOException>([&] { SocketListener::Create("unix:" + path); });
      if (!e) return 0;
      return *boost::get_error_info<TagDescription>(*e) == kListenFailed &&
                     *boost::get_error_info<TagSystemErrorCode>(*e) == EACCES
                 ? 3
                 : 2;
    });
    EXPECT_EQ(c.exitCode, nobody.ExitCode());
    // Nothing is chmod'ed or given away: a file still there is as planted.
    struct stat status;
    if (::lstat(lock.c_str(), &status) == 0) {
      EXPECT_EQ(c.mode, status.st_mode & 07777);
      EXPECT_EQ(0u, status.st_uid);
    }
    ::unlink(lock.c_str());
    ::unlink(path.c_str());
  }
}

// ---------------------------------------------------------------------------
// Refused peers

// Counts the bytes of the WARNING lines and keeps those about refused peers.
class RefusalLines : public google::LogSink {
 public:
  RefusalLines() { google::AddLogSink(this); }
  ~RefusalLines() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*, const char* message,
            size_t length) override {
    if (severity != google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> hold(mutex_);
    bytes_ += length;
    const std::string text(message, length);
    if (text.compare(0, 8, "Refused ") == 0 && lines_.size() < 1000) lines_.push_back(text);
  }

  std::size_t Bytes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t bytes_ = 0;
  std::vector<std::string> lines_;
};

// The number `text` holds between `prefix` and `suffix`, or -1.
long long NumberBetween(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

// How many refused peers the lines of `address` account for; a line of
// another form fails the test.
long long Accounted(const std::vector<std::string>& lines, const std::string& address) {
  const std::string first = "Refused a peer of user 65534 on " + address;
  long long total = 0;
  for (const std::string& line : lines) {
    long long n;
    if (line == first) {
      total += 1;
    } else if ((n = NumberBetween(line, first + " (and ", " more refused since the last report)")) > 0) {
      total += 1 + n;
    } else if ((n = NumberBetween(line, "Refused ", " more peers on " + address + " since the last report")) > 1) {
      total += n;
    } else if (line == "Refused 1 more peer on " + address + " since the last report") {
      total += 1;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return total;
}

// Connects to the abstract `name` as nobody, repeatedly, until `seconds` have
// passed; writes the number of connections made to `report`.
int FloodAsNobody(const std::string& name, int seconds, int report) {
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
  ::alarm(static_cast<unsigned>(seconds) + 30);  // a blocked connect must not outlive the test
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long long made = 0;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 11;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) ++made;
    ::close(fd);
  }
  return ::write(report, &made, sizeof made) == sizeof made ? 0 : 12;
}

TEST(SocketListenerRefusals, AFloodOfAnotherUsersPeersLogsAFewLinesThatCountThemAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  Watchdog watchdog(120);
  const std::string name = "ostrel-flood-" + std::to_string(::getpid());
  const std::string address = "unix:@" + name;
  RefusalLines log;
  auto listener = SocketListener::Create(address);
  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
  int report[2];
  ASSERT_EQ(0, ::pipe(report));
  ChildProcess flood([&] { return FloodAsNobody(name, 5, report[1]); });
  ::close(report[1]);
  long long made = 0;
  EXPECT_EQ(static_cast<ssize_t>(sizeof made), ::read(report[0], &made, sizeof made));
  ::close(report[0]);
  ASSERT_EQ(0, flood.ExitCode());
  // Queued after every one of nobody's: handed out once all were refused.
  SocketPtr own = DataInputOutputSocket::Connect(address);
  SocketPtr accepted = accepting.get();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(Carries(own, accepted, "own"));
  listener.reset();  // reports what was counted last

  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Refused a peer of user 65534 on " + address, lines.front());
  EXPECT_LT(log.Bytes(), 4096u) << lines.size() << " lines for " << made << " peers";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" more refused since the last report)") != std::string::npos;
  }));
  EXPECT_EQ(made, Accounted(lines, address));
  EXPECT_GT(made, 100) << "hardly a flood";
}

TEST(SocketListenerRefusals, ACountNoFurtherRefusalReportsIsLoggedByTheWaitingAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  Watchdog watchdog(60);
  const std::string address = "unix:@ostrel-three-" + std::to_string(::getpid());
  auto listener = SocketListener::Create(address);
  // Three of nobody's peers queued before the Accept, which takes them within
  // its first second: one line at once, two counted.
  int queued[2];
  ASSERT_EQ(0, ::pipe(queued));
  ChildProcess nobody([&] {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
    std::vector<SocketPtr> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(DataInputOutputSocket::Connect(address));
    const char done = 1;
    if (::write(queued[1], &done, 1) != 1) return 11;
    ::pause();
    return 0;
  });
  ::close(queued[1]);
  char done = 0;
  ASSERT_EQ(1, ::read(queued[0], &done, 1));
  ::close(queued[0]);
  RefusalLines log;
  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
  const std::string counted = "Refused 2 more peers on " + address + " since the last report";
  // Our own peer comes only once the count is out: the Accept logged it while
  // waiting, not on its way out.
  for (int i = 0; i < 1000 && log.Lines().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((std::vector<std::string>{"Refused a peer of user 65534 on " + address, counted}), log.Lines());
  SocketPtr own = DataInputOutputSocket::Connect(address);
  SocketPtr accepted = accepting.get();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(Carries(own, accepted, "own"));
}

// ---------------------------------------------------------------------------
// Accept with a timeout

TEST(SocketListenerAccept, ATimedAcceptGivesAQueuedPeerAtOnceAndNullWhenNobodyCame) {
  Watchdog watchdog(60);
  TempDir dir;
  for (const std::string& address : {"unix:" + dir.File("s"), "unix:@ostrel-timed-" + std::to_string(::getpid()),
                                     std::string("tcp://127.0.0.1:0")}) {
    SCOPED_TRACE(address);
    auto listener = SocketListener::Create(address);
    EXPECT_FALSE(listener->Accept(std::chrono::milliseconds(0)));
    EXPECT_FALSE(listener->Accept(std::chrono::milliseconds(-5)));
    EXPECT_FALSE(listener->Accept(std::chrono::milliseconds(50)));
    SocketPtr peer = DataInputOutputSocket::Connect(listener->GetAddress());
    SocketPtr accepted = listener->Accept(std::chrono::milliseconds(0));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(Carries(peer, accepted, "queued"));
    // A peer that comes while a timed Accept waits, and the longest timeout.
    auto later = std::async(std::launch::async, [&] { return listener->Accept(std::chrono::milliseconds::max()); });
    SocketPtr second = DataInputOutputSocket::Connect(listener->GetAddress());
    accepted = later.get();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(Carries(second, accepted, "came later"));
  }
}

TEST(SocketListenerAccept, CancelEndsATimedAcceptWithNull) {
  Watchdog watchdog(60);
  auto listener = SocketListener::Create("tcp://127.0.0.1:0");
  std::promise<void> started;
  auto accepting = std::async(std::launch::async, [&] {
    started.set_value();
    return listener->Accept(std::chrono::seconds(600));
  });
  started.get_future().wait();
  listener->Cancel();
  EXPECT_FALSE(accepting.get());
  // A queued peer is not handed out after Cancel either.
  SocketPtr peer = DataInputOutputSocket::Connect(listener->GetAddress());
  EXPECT_FALSE(listener->Accept(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
