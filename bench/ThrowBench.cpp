// Throws per second: a failure the library throws, caught by the caller,
// against the same failed system call and a throw of a plain
// std::runtime_error.
//
//   MissingFile/ostrel          DataInputFile::Create of a missing file: the
//                               IOException with its items and the call
//                               stack from the symbol tables
//   MissingFile/baseline        fopen of the missing file, then a throw of a
//                               std::runtime_error with the strerror text
//   MissingFile/debuginfo       the same IOException with the call stack
//                               resolved from the debug information
//                               (GetCallStack), as the throw sites took it
//   FirstMissingFile/...        the same, once, as the first throw of a
//                               fresh process (bench/ratios runs each row in
//                               a process of its own): what a command pays
//                               for its one failure
//   ConnectRefused/ostrel       DataInputOutputSocket::Connect to a loopback
//                               port that refuses, caught
//   ConnectRefused/baseline     socket and connect refused, then a throw of a
//                               std::runtime_error
//   ConnectRefused/try          TryConnect: the failed try without a throw,
//                               as a connect retry loop would use it

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/exception/info.hpp>
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <Ostrel/DataInputFile.h>
#include <Ostrel/DataInputOutputSocket.h>
#include <Ostrel/Exceptions.h>

namespace {

using Ostrel::Core::IOException;

const char kMissing[] = "/nonexistent-folder/missing";

void MissingFileOstrel() {
  try {
    Ostrel::Core::DataInputFile::Create(kMissing);
  } catch (const IOException& e) {
    benchmark::DoNotOptimize(&e);
  }
}

void MissingFileBaseline() {
  try {
    if (std::FILE* file = std::fopen(kMissing, "rb")) {
      std::fclose(file);
    } else {
      throw std::runtime_error(std::string("Can not open file for reading: ") + kMissing + ": " +
                               std::strerror(errno));
    }
  } catch (const std::runtime_error& e) {
    benchmark::DoNotOptimize(&e);
  }
}

// The library's throw site with the stack as GetCallStack resolves it.
void MissingFileDebugInfo() {
  try {
    if (std::FILE* file = std::fopen(kMissing, "rb")) {
      std::fclose(file);
    } else {
      BOOST_THROW_EXCEPTION(IOException() << Ostrel::TagFilename(kMissing)
                                          << Ostrel::TagDescription("Can not open file for reading")
                                          << Ostrel::TagCallStack(Ostrel::GetCallStack()));
    }
  } catch (const IOException& e) {
    benchmark::DoNotOptimize(&e);
  }
}

template <void (*kThrow)()>
void Repeated(benchmark::State& state) {
  for (auto _ : state) {
    kThrow();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address_), length) != 0 ||
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    text_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
  }
  ~RefusingPort() { ::close(descriptor_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  const std::string& text() const { return text_; }
  const sockaddr_in& address() const { return address_; }

 private:
  const int descriptor_;
  sockaddr_in address_{};
  std::string text_;
};

void ConnectRefused_ostrel(benchmark::State& state) {
  const RefusingPort port;
  for (auto _ : state) {
    try {
      Ostrel::Core::DataInputOutputSocket::Connect(port.text());
    } catch (const IOException& e) {
      benchmark::DoNotOptimize(&e);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ConnectRefused_baseline(benchmark::State& state) {
  const RefusingPort port;
  for (auto _ : state) {
    try {
      const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int result = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&port.address()),
                                   sizeof port.address());
      const int error = errno;
      ::close(descriptor);
      if (result != 0) {
        throw std::runtime_error("Failed to connect socket: " + port.text() + ": " + std::strerror(error));
      }
    } catch (const std::runtime_error& e) {
      benchmark::DoNotOptimize(&e);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ConnectRefused_try(benchmark::State& state) {
  const RefusingPort port;
  for (auto _ : state) {
    int error = 0;
    benchmark::DoNotOptimize(
        Ostrel::Core::DataInputOutputSocket::TryConnect(port.text(), Ostrel::Core::SocketOptions(), &error));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(Repeated<MissingFileOstrel>)->Name("MissingFile/ostrel");
BENCHMARK(Repeated<MissingFileBaseline>)->Name("MissingFile/baseline");
BENCHMARK(Repeated<MissingFileDebugInfo>)->Name("MissingFile/debuginfo");
// One iteration: the first throw of the process when run alone.
BENCHMARK(Repeated<MissingFileOstrel>)->Name("FirstMissingFile/ostrel")->Iterations(1);
BENCHMARK(Repeated<MissingFileBaseline>)->Name("FirstMissingFile/baseline")->Iterations(1);
BENCHMARK(Repeated<MissingFileDebugInfo>)->Name("FirstMissingFile/debuginfo")->Iterations(1);
BENCHMARK(ConnectRefused_ostrel)->Name("ConnectRefused/ostrel");
BENCHMARK(ConnectRefused_baseline)->Name("ConnectRefused/baseline");
BENCHMARK(ConnectRefused_try)->Name("ConnectRefused/try");

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // The refused connects' ERROR lines would measure glog.
  FLAGS_minloglevel = google::GLOG_FATAL;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
