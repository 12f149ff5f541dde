// The tool's connecting side against a listener that never answers: its SYNs
// dropped by an nft rule in a network namespace of the test's own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "NetNamespace.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Testing {
namespace {

// Without --timeout the wait for a listener, whatever keeps it away, is the
// 10 s the tool's help states, not the kernel's two minutes of SYN retries.
TEST(ToolConnect, ASilentListenerIsWaitedForTenSeconds) {
  std::unique_ptr<NetNamespace> host;
  try {
    host.reset(new NetNamespace);
    host->Run({"nft", "table inet silent { chain out { type filter hook output priority 0; policy accept; "
                      "tcp dport 7000 drop; }; }"});
  } catch (const NetUnavailable& e) {
    GTEST_SKIP() << e.what();
  }
  TempDir dir;
  std::ofstream(dir.File("source")) << "data";
  const std::string log = dir.File("log");
  ChildProcess send([&] {
    host->Enter();
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) return 126;
    execl(OSTRELIO_PATH, OSTRELIO_PATH, "--no-log-files", "send", dir.File("source").c_str(), "--to",
          "tcp://127.0.0.1:7000", static_cast<char*>(nullptr));
    return 127;
  });
  // Killed, and failed, should it wait much longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int status = 0;
  while (waitpid(send.pid(), &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "still waiting after 40 s";
  const int code = WEXITSTATUS(status);
  std::stringstream read;
  read << std::ifstream(log).rdbuf();
  const std::string output = read.str();
  EXPECT_EQ(1, code);
  EXPECT_NE(std::string::npos, output.find("cannot connect to tcp://127.0.0.1:7000")) << output;
  EXPECT_NE(std::string::npos, output.find("timed out")) << output;
  EXPECT_NE(std::string::npos, output.find("(no listener came within 10 s)")) << output;
}

}  // namespace
}  // namespace Testing
}  // namespace Ostrel
