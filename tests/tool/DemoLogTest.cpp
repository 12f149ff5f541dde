// The demo's clean close as its logs tell it: many demos over each
// transport, each into a log folder of its own, leave no ERROR record.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ToolRunner.h"

namespace {

using namespace Ostrel::Testing;
namespace fs = std::filesystem;

// How many demos each transport runs: a hundred, but the frame demo moves
// 130 MiB a run, where the close is the same code as the socket's.
struct Transport {
  const char* name;
  int demos;
};

// The ERROR and FATAL records of every file in `folder` (glog starts each
// record with its severity's letter, then the date), and how many files.
struct Logged {
  int files = 0;
  std::string errors;
};

Logged ErrorsIn(const std::string& folder) {
  Logged logged;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++logged.files;
    std::istringstream lines(ReadFile(entry.path().string()));
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 1 && (line[0] == 'E' || line[0] == 'F') && std::isdigit(static_cast<unsigned char>(line[1]))) {
        logged.errors += line + "\n";
      }
    }
  }
  return logged;
}

// OSTREL_DEMO_LOG_RUNS caps the count, for builds (the sanitizers') that
// run each demo many times slower and look for other faults.
int Demos(int wanted) {
  const char* cap = std::getenv("OSTREL_DEMO_LOG_RUNS");
  return cap != nullptr && std::atoi(cap) > 0 ? std::min(wanted, std::atoi(cap)) : wanted;
}

class DemoLog : public ::testing::TestWithParam<Transport> {};

TEST_P(DemoLog, ManyDemosLogNoError) {
  TempDir dir;
  for (int run = 0; run < Demos(GetParam().demos); ++run) {
    const std::string logs = dir.File("logs-" + std::to_string(run));
    const Finished demo =
        RunTool(dir, {"--log-dir", logs, "demo", "--transport", GetParam().name, "--rounds", "1"});
    ASSERT_EQ(0, demo.code) << "run " << run << ": " << demo.err;
    const Logged logged = ErrorsIn(logs);
    // The demo and its peer each wrote their log.
    ASSERT_EQ(2, logged.files) << "run " << run;
    ASSERT_EQ("", logged.errors) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, DemoLog,
                         ::testing::Values(Transport{"fifo", 100}, Transport{"unix", 100}, Transport{"tcp", 100},
                                           Transport{"tls", 100}, Transport{"shm", 20}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
