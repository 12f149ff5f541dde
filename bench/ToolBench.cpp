// The tool end to end: `ostrelio send | ostrelio recv` moving 256 MiB through
// a FIFO, two processes with the tool's default logging, against the same
// file through the same FIFO by standard programs.
//
//   ToolFifo256MiB/ostrel         ostrelio send FILE --to F | ostrelio recv --from F
//   ToolFifo256MiB/baseline       dd bs=1024 writing F | dd bs=1024 reading F
//   ToolFifo256MiBVsCat/ostrel    as above
//   ToolFifo256MiBVsCat/baseline  cat FILE > F | cat F
//
// Both ends write to /dev/null: the transport is measured, not the disk.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

constexpr std::size_t kBytes = 256u << 20;

enum class Tool { kOstrelio, kDd, kCat };

std::string g_folder;  // made by the first row that runs

// The folder with the 256 MiB source, made once for the whole program.
const std::string& Folder() {
  if (g_folder.empty()) g_folder = [] {
    char pattern[] = "/tmp/ostrel-toolbench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::vector<char> block(1 << 20);
    std::uint64_t state = 88172645463325252ull;
    std::ofstream out(dir + "/source", std::ios::binary);
    for (std::size_t at = 0; at < kBytes; at += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&block[i], &state, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return dir;
  }();
  return g_folder;
}

// Starts `args` with standard output on `out`; standard error stays.
pid_t Spawn(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return error == 0 ? pid : -1;
}

bool Succeeded(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ToolFifo(benchmark::State& state, Tool tool) {
  const std::string& dir = Folder();
  const std::string source = dir + "/source", fifo = dir + "/fifo";
  for (auto _ : state) {
    ::unlink(fifo.c_str());
    ::mkfifo(fifo.c_str(), 0600);
    pid_t reader = -1, writer = -1;
    switch (tool) {
      case Tool::kOstrelio:
        // No --log-dir: a folder named there turns INFO on.
        reader = Spawn({OSTRELIO_PATH, "recv", "--from", fifo, "--out", "/dev/null"}, "/dev/null");
        writer = Spawn({OSTRELIO_PATH, "send", source, "--to", fifo}, "/dev/null");
        break;
      case Tool::kDd:
        reader = Spawn({"dd", "if=" + fifo, "of=/dev/null", "bs=1024", "status=none"}, "/dev/null");
        writer = Spawn({"dd", "if=" + source, "of=" + fifo, "bs=1024", "status=none"}, "/dev/null");
        break;
      case Tool::kCat:
        reader = Spawn({"cat", fifo}, "/dev/null");
        // cat's standard output is the FIFO: the open waits for the reader.
        writer = Spawn({"cat", source}, fifo);
        break;
    }
    const bool wrote = Succeeded(writer);
    if (!Succeeded(reader) || !wrote) state.SkipWithError("a process of the pair failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

}  // namespace

BENCHMARK_CAPTURE(ToolFifo, ostrel, Tool::kOstrelio)->Name("ToolFifo256MiB/ostrel")->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(ToolFifo, baseline, Tool::kDd)->Name("ToolFifo256MiB/baseline")->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(ToolFifo, ostrel, Tool::kOstrelio)->Name("ToolFifo256MiBVsCat/ostrel")->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(ToolFifo, baseline, Tool::kCat)->Name("ToolFifo256MiBVsCat/baseline")->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
  return 0;
}
