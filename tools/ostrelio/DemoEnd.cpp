// How the demo's peer is watched: its death before the demo finishes ends the
// demo through its watchdog.
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "Demo.h"
#include "Errors.h"
#include "Output.h"

namespace ostrelio {
namespace demo {

PeerWatch::PeerWatch(pid_t peer, Watchdog& watchdog) : finishing_(std::make_shared<std::atomic<bool>>(false)) {
  watchdog.StopAtEnd(peer);
  std::promise<int> exit;
  status_ = exit.get_future();
  // The only waiter for the peer.
  std::thread([peer, &watchdog, finishing = finishing_, exit = std::move(exit)]() mutable {
    int status = 0;
    while (waitpid(peer, &status, 0) < 0 && errno == EINTR) {
    }
    watchdog.StopAtEnd(-1);
    if (!finishing->load()) watchdog.EndNow("the echo peer died (" + DescribeStatus(status) + ")", 1);
    exit.set_value(status);
  }).detach();
}

void PeerWatch::FinishingNow() { finishing_->store(true); }

int PeerWatch::Status() { return status_.get(); }

void PeerWatch::AwaitReport(std::chrono::seconds wait) { status_.wait_for(wait); }

void EndOnFailure(Watchdog& watchdog, const std::unique_ptr<PeerWatch>& watch, const std::function<void()>& talk) {
  try {
    talk();
  } catch (const ReaderGone&) {
    watchdog.EndByBrokenPipe();
  } catch (const PeerGone& e) {
    // A peer that died often ends the link before waitpid reports it.
    if (watch) watch->AwaitReport(std::chrono::seconds(10));
    watchdog.EndNow(Describe(e), 1);
  } catch (const std::exception& e) {
    watchdog.EndNow(Describe(e), 1);
  }
}

std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace demo
}  // namespace ostrelio
