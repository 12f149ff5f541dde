// The demo's peer: started by the demo, echoes every message back.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CommandLine.h"
#include "Commands.h"
#include "Demo.h"
#include "Logging.h"
#include "Watchdog.h"
#include "Errors.h"

extern char** environ;

namespace ostrelio {
namespace demo {
namespace {

std::string SelfPath() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw Failure("cannot find this program's own path: " + std::string(std::strerror(errno)));
  path[n] = '\0';
  return path;
}

}  // namespace

pid_t StartPeer(const std::vector<std::string>& echoArguments, const LogOptions& log, const LogSetup& setup) {
  const std::string self = SelfPath();
  // The peer logs as the demo does; a --log-dir that did not work for the
  // demo it is told of, so that it says so no second time.
  std::vector<std::string> args = {"ostrelio"};
  if (!log.dir.empty()) args.insert(args.end(), {"--log-dir", log.dir});
  if (log.verbose) args.push_back("--verbose");
  if (setup.dir.empty()) args.push_back("--no-log-files");
  args.push_back("echo");
  args.insert(args.end(), echoArguments.begin(), echoArguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // The peer starts with the default handling of the stop signals this
  // process takes (one ignored on entry stays ignored) and of SIGPIPE, not
  // with this process's blocked set, so Ctrl-C reaches it too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = StopSignals();
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, self.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw Failure("cannot start the echo peer: " + std::string(std::strerror(error)));
  return pid;
}

void Announcements::OnDataAvailable(Ostrel::ioSize size) {
  std::lock_guard<std::mutex> hold(mutex_);
  sizes_.push_back(size);
}

Ostrel::ioSize Announcements::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (sizes_.empty()) throw Failure("a message was read that the channel had not announced");
  const Ostrel::ioSize size = sizes_.front();
  sizes_.pop_front();
  return size;
}

bool ReadMessage(Ostrel::Core::IDataChannel& channel, Ostrel::byte* buffer, Ostrel::ioSize size) {
  Ostrel::ioSize got = 0;
  while (got < size) {
    const Ostrel::ioSize n = channel.Read(buffer + got, size - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

}  // namespace demo

int RunEcho(const EchoOptions& options) {
  using namespace Ostrel::Core;
#ifdef __linux__
  // Do not outlive a demo that was killed without a chance to stop us.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  if (!options.frames.empty()) return demo::RunFrameEcho(options);
  Ends ends = demo::OpenEchoEnds(options);
  // Declared before the channel, so that it outlives the reader thread.
  demo::Announcements announcements;
  boost::intrusive_ptr<IDataChannel> channel =
      CommunicationChannel::Create(ends.input, ends.output, true, &announcements, demo::kLargestMessage);

  std::vector<Ostrel::byte> message;
  for (;;) {
    Ostrel::byte first = 0;
    // Waits for the next message; 0 once the end marker (or the end of the
    // input) has ended the channel's reader.
    if (channel->Read(&first, 1) == 0) break;
    const Ostrel::ioSize size = announcements.Take();
    message.resize(static_cast<std::size_t>(size));
    message[0] = first;
    if (!demo::ReadMessage(*channel, message.data() + 1, size - 1)) {
      throw Failure("the channel ended inside a message");
    }
    if (channel->Write(message.data(), size) != size) throw Failure("the demo stopped reading");
  }
  // The demo may have closed once it had its echoes: the end both meant.
  QuietLog quiet;
  channel->Write(nullptr, 0);
  return 0;
}

CommandRun DeclareEcho(CLI::App& command) {
  auto options = std::make_shared<EchoOptions>();
  command.description("The demo's peer: echoes every message from --in to --out, or over --connect");
  CLI::Option* in = command.add_option("--in", options->in, "FIFO to read messages from");
  CLI::Option* out = command.add_option("--out", options->out, "FIFO to write the echoes to");
  CLI::Option* connect =
      command.add_option("--connect", options->connect, "Socket address to connect to")->excludes(in)->excludes(out);
  command.add_option("--frames", options->frames, "shm: address to take the demo's frames on first, then --connect")
      ->needs(connect);
  AddTlsOptions(command, &options->tls);
  command.group("");  // started by demo, not by people
  return [options](const Globals&) { return RunEcho(*options); };
}

}  // namespace ostrelio
