#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrelio {

// Bytes, rate and time left on one line of standard error, redrawn at most ten
// times a second; silent when standard error is not a terminal, unless
// `forced` (--progress).
class Progress {
 public:
  // `total` 0: unknown, no time left shown.
  Progress(std::string label, std::uint64_t total, bool forced = false);
  ~Progress();

  void SetTotal(std::uint64_t total) { total_ = total; }
  void Advance(std::uint64_t bytes);
  // Draws the last state and ends the line.
  void Done();

 private:
  void Draw();

  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Whether a progress line is drawn and not ended: a line written over it
// starts with a line break. Async-signal-safe.
bool ProgressLineOpen();

// "1.5 MiB", "512 B"
std::string FormatBytes(double bytes);

}  // namespace ostrelio
