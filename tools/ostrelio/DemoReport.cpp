// What the demo sends, how it times the echoes, and what it prints.
#include <algorithm>
#include <cstdio>
#include <random>

#include "Demo.h"
#include "Errors.h"
#include "Output.h"
#include "Progress.h"

namespace ostrelio {
namespace demo {
namespace {

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * (values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::string Millis(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000);
  return text;
}

// The steady clock never goes back, so setting the system time cannot distort a measurement.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::vector<Kind> MakeKinds() {
  // The fixed seed makes each run send the same bytes, so that runs compare.
  std::mt19937 random(20261222);
  auto randomBytes = [&](std::size_t n) {
    std::vector<Ostrel::byte> v(n);
    for (Ostrel::byte& b : v) b = static_cast<Ostrel::byte>(random());
    return v;
  };
  std::vector<Kind> kinds;
  kinds.push_back({"1 byte", {'x'}, {}});
  const std::string text = "hello over a named pipe";
  kinds.push_back({"small text", std::vector<Ostrel::byte>(text.begin(), text.end()), {}});
  // Holds each byte value once, zero and the control bytes included, so a channel that treats one
  // of them specially would fail the comparison.
  std::vector<Ostrel::byte> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<Ostrel::byte>(i);
  kinds.push_back({"binary 00..ff", all, {}});
  kinds.push_back({"4 KiB", randomBytes(4096), {}});
  kinds.push_back({"64 KiB", randomBytes(64 * 1024), {}});
  kinds.push_back({"1 MiB", randomBytes(kLargestMessage), {}});
  return kinds;
}

// Has one message under way at a time: the next goes out only after the previous echo was read and
// compared. The round trips are appended to the kinds, where PrintReport finds them.
Totals Exchange(Ostrel::Core::IDataChannel& channel, Announcements& announcements, std::vector<Kind>& kinds,
                unsigned rounds) {
  Totals totals;
  std::vector<Ostrel::byte> echo;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned round = 0; round < rounds; ++round) {
    for (Kind& kind : kinds) {
      const Ostrel::ioSize size = kind.bytes.size();
      // Sizes the buffer for this kind and clears it, so that bytes of an earlier echo cannot pass
      // for this one.
      echo.assign(size, 0);
      const auto sent = std::chrono::steady_clock::now();
      if (channel.Write(kind.bytes.data(), size) != size) throw PeerGone("the echo peer stopped reading");
      if (!ReadMessage(channel, echo.data(), size)) throw PeerGone("the echo peer closed the channel");
      // Taken before the comparison, whose cost therefore stays out of the round trip but does
      // count in totals.seconds.
      kind.roundTrips.push_back(Since(sent));
      const Ostrel::ioSize announced = announcements.Take();
      if (announced != size || echo != kind.bytes) {
        throw Failure(std::string("the echo of the ") + kind.name + " message differs from what was sent");
      }
      // Counts one direction only; PrintReport doubles it.
      totals.bytes += size;
    }
  }
  totals.seconds = Since(start);
  return totals;
}

std::string LogsText(const LogSetup& log) {
  return log.dir.empty() ? std::string("warnings and errors on standard error") : log.dir + " (everything)";
}

void PrintHeader(const Link& link, pid_t peer, const LogSetup& log) {
  const std::string logs = LogsText(log);
  Printf("ostrelio demo: two processes, %s, a threaded channel on each side\n", link.Title().c_str());
  Printf("%s  peer pid       %d\n  logs           %s\n\n", link.Details().c_str(), static_cast<int>(peer),
         logs.c_str());
  FlushOutput();
}

void PrintReport(const std::vector<Kind>& kinds, const Totals& totals, const std::string& removed) {
  Printf("%-14s %9s %9s %12s %12s %12s\n", "message", "bytes", "echoes", "median RTT", "99th pct RTT", "throughput");
  // Gathers the single round trips, since the percentiles of the last row cannot be had from those
  // of the rows above.
  std::vector<double> all;
  for (const Kind& kind : kinds) {
    double total = 0;
    for (double t : kind.roundTrips) total += t;
    all.insert(all.end(), kind.roundTrips.begin(), kind.roundTrips.end());
    // Divides by the summed round trips of this kind, while the last row divides by the whole
    // elapsed time. For example, 100 echoes of 4096 bytes in 0.01 s give 2 * 4096 * 100 / 0.01 =
    // 81920000 bytes per second.
    Printf("%-14s %9zu %9zu %12s %12s %10s/s\n", kind.name, kind.bytes.size(), kind.roundTrips.size(),
           Millis(Percentile(kind.roundTrips, 0.5)).c_str(), Millis(Percentile(kind.roundTrips, 0.99)).c_str(),
           FormatBytes(2.0 * kind.bytes.size() * kind.roundTrips.size() / total).c_str());
  }
  Printf("%-14s %9llu %9zu %12s %12s %10s/s\n", "all", static_cast<unsigned long long>(totals.bytes), all.size(),
         Millis(Percentile(all, 0.5)).c_str(), Millis(Percentile(all, 0.99)).c_str(),
         FormatBytes(2.0 * totals.bytes / totals.seconds).c_str());
  const std::string note = removed.empty() ? "" : "; " + removed;
  Printf("\nevery echo identical; end marker sent%s (throughput counts both directions)\n", note.c_str());
}

}  // namespace demo
}  // namespace ostrelio
