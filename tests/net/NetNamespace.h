#pragma once

// Test hosts made of network namespaces: two hosts joined by a veth pair or by
// a delayed link, and a partition between them, driving ip, nft, vde_switch
// and wirefilter as programs.
//
// Every namespace is anonymous and held by a child process that does nothing
// else; that child, and every program started inside, dies with the thread
// that made it (PR_SET_PDEATHSIG). So nothing of a test is left behind, not
// even when the test process is killed, and programs running in parallel
// share no name: interfaces and nft tables live inside the namespaces only.
//
// Not thread-safe: make and destroy these objects on one thread, the one that
// runs the test.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Testing {

// This machine cannot make test hosts: not root (no CAP_NET_ADMIN), or a
// program is missing. what() says which, for a test to skip with.
class NetUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `argv` (the program found on PATH) inside the network namespace
// `netns` (a descriptor; -1: the caller's own) and returns its exit code, or
// -signal. Its standard output and error go to `output` when not null. Throws
// NetUnavailable when the program is not installed, std::runtime_error when
// it runs longer than `limit` (it is killed then). Safe to call while other
// threads run: the child only enters the namespace and execs.
int RunProgram(const std::vector<std::string>& argv, int netns, std::string* output,
               std::chrono::seconds limit = std::chrono::seconds(20));

// One network namespace with its loopback up.
class NetNamespace {
 public:
  // Throws NetUnavailable when the kernel refuses a namespace.
  NetNamespace();
  // Closes its descriptor and ends the holder: the namespace goes with the
  // last socket or process inside it.
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Its descriptor (/proc/<holder>/ns/net), open while this object lives.
  int descriptor() const { return descriptor_; }
  // The holding process, for "ip link set ... netns <pid>".
  pid_t holder() const { return holder_->pid(); }

  // Runs a program inside; throws std::runtime_error with its output when it
  // does not exit 0.
  void Run(const std::vector<std::string>& argv) const;
  // As Run, returning the output.
  std::string Output(const std::vector<std::string>& argv) const;

  // Moves the calling thread into the namespace for good: for a forked child
  // before it makes its sockets.
  void Enter() const;

 private:
  std::unique_ptr<ChildProcess> holder_;
  int descriptor_ = -1;
};

// The calling thread inside a namespace while this lives, then back where it
// was. Sockets made meanwhile stay in the namespace for their whole life.
class InsideNamespace {
 public:
  explicit InsideNamespace(const NetNamespace& ns);
  ~InsideNamespace();
  InsideNamespace(const InsideNamespace&) = delete;
  InsideNamespace& operator=(const InsideNamespace&) = delete;

 private:
  int previous_ = -1;
};

// A program running inside a namespace until this is destroyed (SIGTERM, then
// SIGKILL after a second), with its output in a log file. Its standard input
// is a pipe kept open, since the vde programs take EOF there as a command to
// leave.
class BackgroundProgram {
 public:
  BackgroundProgram(const NetNamespace& ns, const std::vector<std::string>& argv, const std::string& log);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  // False once it has ended (it is reaped then).
  bool Running();
  // Its log so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  std::string log_;
};

// Two hosts, each a namespace whose link to the other is "ostrel0" with the
// address firstAddress() or secondAddress() (a /30 of 10.213.0.0: the
// namespaces are private, so every pair may use the same range).
class HostPair {
 public:
  // Joined by a veth pair.
  static std::unique_ptr<HostPair> Veth();
  // Joined through a hub and a wirefilter that holds every frame `oneWay`
  // in each direction (the round trip takes twice that): a tap in the first
  // host, made by vde_switch, and one in the second, made by wirefilter.
  static std::unique_ptr<HostPair> Delayed(std::chrono::milliseconds oneWay);

  // Stops the link's programs, then ends both namespaces.
  ~HostPair();
  HostPair(const HostPair&) = delete;
  HostPair& operator=(const HostPair&) = delete;

  const NetNamespace& first() const { return first_; }
  const NetNamespace& second() const { return second_; }
  static std::string firstAddress() { return "10.213.0.1"; }
  static std::string secondAddress() { return "10.213.0.2"; }
  static constexpr const char* kInterface = "ostrel0";

  // The processes of the pair: the holders and the link's programs.
  std::vector<pid_t> Processes() const;

 private:
  HostPair() = default;
  // Addresses both ends, brings them up and waits until both carry.
  void Configure();

  NetNamespace first_;
  NetNamespace second_;
  std::unique_ptr<TempDir> dir_;
  std::vector<std::unique_ptr<BackgroundProgram>> programs_;
};

// The kinds of link a test runs over, as a table for parameterised tests:
// "Veth", and "Delayed20ms" (20 ms each way).
struct LinkKind {
  const char* name;
  std::unique_ptr<HostPair> (*make)();
};
std::vector<LinkKind> LinkKinds();
// Names a case in test listings instead of dumping its bytes.
void PrintTo(const LinkKind& kind, std::ostream* out);
std::string LinkKindName(const ::testing::TestParamInfo<LinkKind>& info);

// Drops every packet between `a` and `b`, both ways, inside `ns` (an nft
// table of its own) until destroyed.
class Partition {
 public:
  Partition(const NetNamespace& ns, const std::string& a, const std::string& b);
  ~Partition();
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;

 private:
  const NetNamespace& ns_;
};

}  // namespace Testing
}  // namespace Ostrel
