// frames: decodes a captured channel byte stream.
#include <cinttypes>
#include <string>
#include <vector>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "FrameDecoder.h"
#include "Json.h"
#include "Output.h"
#include "TransferFormat.h"
#include "Watchdog.h"

namespace ostrelio {
namespace {

std::string TruncationText(const DecodeSummary& s) {
  const bool header = s.truncation == DecodeSummary::Truncation::kHeader;
  return std::string("truncated ") + (header ? "header" : "payload") + " at offset " +
         std::to_string(s.truncatedOffset) + ": " + std::to_string(s.present) + " of " + std::to_string(s.wanted) +
         (header ? " length bytes present" : " announced payload bytes present");
}

boost::intrusive_ptr<Ostrel::Core::IByteDataInput> OpenCapture(const std::string& file) {
  if (file.empty() || file == "-") {
    unsigned long maxAtOnce = 0;
    boost::intrusive_ptr<Ostrel::Core::IByteDataInput> input;
    if (!StandardInputClosed()) input = Ostrel::Core::DataStdInput::Create(maxAtOnce);
    if (!input) throw Failure("standard input is closed");
    return input;
  }
  RequireReadableFile(file);
  return Ostrel::Core::DataInputFile::Create(Ostrel::ioPath(file));
}

}  // namespace

int RunFrames(const std::string& file, bool json, double timeout) {
  Watchdog watchdog("frames", timeout);
  const bool standardInput = file.empty() || file == "-";
  // A FIFO's open waits for its writer.
  watchdog.Expect("a writer to open " + (standardInput ? std::string("standard input") : file));
  boost::intrusive_ptr<Ostrel::Core::IByteDataInput> input = OpenCapture(file);
  watchdog.Expect("data on " + (standardInput ? std::string("standard input") : file));

  // Frames go out as they are decoded, one per line: a capture may hold
  // millions. The library makes each value; only the brackets are ours.
  bool first = true;
  // A capture of ostrelio send or recv --reply, told by its first message: each
  // message then shows its kind.
  bool transfer = false;
  if (json) Print("{\"frames\": [");
  FrameDecoder decoder([&](const Frame& f) {
    if (first) transfer = TransferKindName(f.head, f.length, true) != nullptr;
    const char* kind = nullptr;
    if (transfer && f.length != 0) {
      kind = TransferKindName(f.head, f.length, first);
      if (kind == nullptr) kind = "?";
    }
    if (json) {
      Json frame;
      frame["offset"] = f.offset;
      frame["length"] = f.length;
      frame["end_marker"] = f.length == 0;
      frame["kind"] = kind != nullptr ? Json(kind) : Json(nullptr);
      frame["head"] = Hex(f.head.data(), f.head.size());
      Print(first ? "\n  " : ",\n  ");
      Print(DumpJson(frame));
    } else if (f.length == 0) {
      Printf("%12" PRIu64 "  end marker\n", f.offset);
    } else {
      std::string label = kind != nullptr ? kind : "";
      if (kind != nullptr) label.resize(7, ' ');  // a column: "begin  ", "data   "
      Printf("%12" PRIu64 "  %12" PRIu64 " bytes  %s%s%s\n", f.offset, f.length, label.c_str(),
             Hex(f.head.data(), f.head.size(), " ").c_str(), f.length > f.head.size() ? " ..." : "");
    }
    first = false;
  });

  std::vector<Ostrel::byte> buffer(64 * 1024);
  for (;;) {
    const Ostrel::ioSize got = input->Read(buffer.data(), buffer.size());
    watchdog.Advance();
    if (got == 0) break;
    decoder.Feed(buffer.data(), static_cast<std::size_t>(got));
    if (got < buffer.size()) break;
  }
  const DecodeSummary s = decoder.Finish();
  const bool truncated = s.truncation != DecodeSummary::Truncation::kNone;

  if (json) {
    Json summary;
    summary["messages"] = s.messages;
    summary["payload_bytes"] = s.payloadBytes;
    summary["end_marker"] = s.endMarker;
    summary["trailing_bytes"] = s.trailingBytes;
    summary["error"] = truncated ? Json(TruncationText(s)) : Json(nullptr);
    // The summary's members follow the array in the same object.
    Print(std::string(first ? "" : "\n") + "], " + DumpJson(summary).substr(1) + "\n");
  } else {
    Printf("%" PRIu64 " message%s, %" PRIu64 " payload bytes, %s\n", s.messages, s.messages == 1 ? "" : "s",
           s.payloadBytes,
           s.endMarker ? "ended by the end marker" : "no end marker");
    if (s.trailingBytes > 0) {
      Printf("%" PRIu64 " bytes follow the end marker; a receiver never reads them\n", s.trailingBytes);
    }
  }
  if (truncated) {
    throw Failure(TruncationText(s));
  }
  return 0;
}

}  // namespace ostrelio
