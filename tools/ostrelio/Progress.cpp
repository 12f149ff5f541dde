/*
 * Keeps one status line on standard error up to date while bytes move. Advance adds to the count
 * and, when enough time has passed, calls Draw, which rewrites the line from its start; Done draws
 * the final state and ends the line. The flag behind ProgressLineOpen is shared by the whole
 * process, so other output can tell that the cursor stands on an unfinished line.
 */
#include "Progress.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace ostrelio {
namespace {

// Atomic so that a signal handler may read it; relaxed order is enough, since no other data is
// published through it.
std::atomic<bool> lineOpen{false};

}  // namespace

bool ProgressLineOpen() { return lineOpen.load(std::memory_order_relaxed); }

// Divides by 1024 until the value fits: 1536 becomes "1.5 KiB". TiB is the last unit, so larger
// values just grow in it.
std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

Progress::Progress(std::string label, std::uint64_t total, bool forced)
    : label_(std::move(label)),
      total_(total),
      enabled_(forced || isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() {
  // After Done, drawn_ is false, so only a line cut short, as by an exception, gets its break
  // here.
  if (drawn_) std::fputc('\n', stderr);
  lineOpen.store(false, std::memory_order_relaxed);
}

void Progress::Advance(std::uint64_t bytes) {
  // Counted even when disabled. lastDraw_ begins at start_, so a transfer done within 100 ms draws
  // nothing before Done.
  done_ += bytes;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ >= std::chrono::milliseconds(100)) {
    lastDraw_ = now;
    Draw();
  }
}

void Progress::Done() {
  if (!enabled_) return;
  Draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
  drawn_ = false;
  lineOpen.store(false, std::memory_order_relaxed);
}

void Progress::Draw() {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? done_ / seconds : 0;
  std::string line = "\r" + label_ + " " + FormatBytes(static_cast<double>(done_));
  if (total_ > 0) line += " of " + FormatBytes(static_cast<double>(total_));
  line += ", " + FormatBytes(rate) + "/s";
  // The first test also keeps the unsigned subtraction from wrapping once more than total_ has
  // arrived. 300 MiB left at 4 MiB/s is 75 seconds, shown as "1:15"; minutes run on past 59.
  if (total_ > done_ && rate > 0) {
    const long left = static_cast<long>((total_ - done_) / rate + 0.5);
    char eta[32];
    std::snprintf(eta, sizeof eta, ", %ld:%02ld left", left / 60, left % 60);
    line += eta;
  }
  line += "\033[K";  // clear what a longer earlier line left
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
  lineOpen.store(true, std::memory_order_relaxed);
}

}  // namespace ostrelio
