// frames: decodes a captured channel byte stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include <Ostrel/IO.h>

#include "CommandLine.h"
#include "Commands.h"
#include "Errors.h"
#include "FrameDecoder.h"
#include "FullIo.h"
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

// What frames reads: standard input, a file, or a FIFO or device opened once
// (a writer waiting on a FIFO writes into the first open, so there is no
// second) and read as its bytes come, each read progress for the watchdog.
class Capture {
 public:
  explicit Capture(const std::string& file) {
    if (file.empty() || file == "-") {
      unsigned long maxAtOnce = 0;
      if (!StandardInputClosed()) input_ = Ostrel::Core::DataStdInput::Create(maxAtOnce);
      if (!input_) throw Failure("standard input is closed");
      return;
    }
    struct stat status;
    if (stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      RequireReadableFile(file);
      input_ = Ostrel::Core::DataInputFile::Create(Ostrel::ioPath(file));
      return;
    }
    descriptor_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) throw Failure("cannot read " + file + ": " + std::strerror(errno));
    if (fstat(descriptor_, &status) == 0 && S_ISDIR(status.st_mode)) {
      close(descriptor_);
      throw Failure("cannot read " + file + ": " + std::strerror(EISDIR));
    }
    name_ = file;
  }
  ~Capture() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Some bytes, 0 at the end.
  std::size_t Read(Ostrel::byte* buffer, std::size_t size) {
    if (ended_) return 0;
    if (input_) {
      const Ostrel::ioSize got = input_->Read(buffer, size);
      ended_ = got < size;  // the stream's Read fills the buffer unless it ended
      return static_cast<std::size_t>(got);
    }
    // What has come, as soon as the writer pauses.
    const long n = ReadFully(descriptor_, buffer, size, true, &ended_);
    if (n < 0) throw Failure("reading " + name_ + " failed: " + std::strerror(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  boost::intrusive_ptr<Ostrel::Core::IByteDataInput> input_;
  int descriptor_ = -1;
  std::string name_;
  bool ended_ = false;
};

// The first payload bytes a frame shows in hex.
constexpr std::size_t kShownHead = 16;
// What the decoder keeps of a payload: a whole begin, end or short reply.
constexpr std::size_t kKeptHead = 128;

// The fields of a whole begin, end or reply message, by name; empty for
// anything else. Values are JSON's, so that both forms print the same.
Json TransferFields(const Frame& f, const char* kind) {
  Json fields = Json::object();
  if (kind == nullptr || f.head.size() != f.length) return fields;
  const std::string name = kind;
  if (name == "begin") {
    TransferBegin begin;
    if (!DecodeBegin(f.head.data(), f.head.size(), &begin).empty()) return fields;
    fields["size"] = begin.sizeKnown ? Json(begin.size) : Json(nullptr);
    fields["id"] = Hex(begin.id.data(), begin.id.size());
  } else if (name == "end") {
    TransferEnd end;
    if (!DecodeEnd(f.head.data(), f.head.size(), &end).empty()) return fields;
    fields["size"] = end.size;
    fields["digest"] = Hex(end.digest.data(), end.digest.size());
    fields["id"] = Hex(end.id.data(), end.id.size());
  } else if (name == "reply") {
    TransferReply reply;
    if (!DecodeReply(f.head.data(), f.head.size(), &reply).empty()) return fields;
    fields["written"] = reply.written;
    fields["id"] = Hex(reply.id.data(), reply.id.size());
    SetText(fields, "text", reply.text);
  }
  return fields;
}

// "size 10240, id 9f..." for the table.
std::string FieldsText(const Json& fields) {
  std::string text;
  for (const auto& [key, value] : fields.items()) {
    if (key.size() > 6 && key.compare(key.size() - 6, 6, "_bytes") == 0) continue;
    if (!text.empty()) text += ", ";
    if (value.is_null()) {
      text += key + " unknown";
    } else if (value.is_string()) {
      text += key + " " + (key == "text" ? "'" + Printable(value.get<std::string>()) + "'" : value.get<std::string>());
    } else {
      text += key + " " + value.dump();
    }
  }
  return text;
}

}  // namespace

namespace {

// Prints each frame as it is decoded, one per line (a capture may hold
// millions), as a table row or a JSON array element. The library makes each
// value; only the brackets are ours.
class FramePrinter {
 public:
  explicit FramePrinter(bool json) : json_(json) {
    if (json_) Print("{\"frames\": [");
  }

  void operator()(const Frame& f) {
    // A capture of ostrelio send or recv --reply, told by its first message:
    // each message then shows its kind.
    if (first_) transfer_ = TransferKindName(f.head, f.length, true) != nullptr;
    const char* kind = nullptr;
    if (transfer_ && f.length != 0) {
      kind = TransferKindName(f.head, f.length, first_);
      if (kind == nullptr) kind = "?";
    }
    const std::size_t shown = std::min(f.head.size(), kShownHead);
    const Json fields = TransferFields(f, kind);
    if (json_) {
      Json frame;
      frame["offset"] = f.offset;
      frame["length"] = f.length;
      frame["end_marker"] = f.length == 0;
      frame["kind"] = kind != nullptr ? Json(kind) : Json(nullptr);
      frame["head"] = Hex(f.head.data(), shown);
      if (!fields.empty()) frame["fields"] = fields;
      Print(first_ ? "\n  " : ",\n  ");
      Print(DumpJson(frame));
    } else if (f.length == 0) {
      Printf("%12" PRIu64 "  end marker\n", f.offset);
    } else {
      std::string label = kind != nullptr ? kind : "";
      if (kind != nullptr) label.resize(7, ' ');  // a column: "begin  ", "data   "
      // A begin, an end, a reply: their fields rather than their bytes.
      const std::string shownText =
          fields.empty() ? Hex(f.head.data(), shown, " ") + (f.length > shown ? " ..." : "") : FieldsText(fields);
      Printf("%12" PRIu64 "  %12" PRIu64 " bytes  %s%s\n", f.offset, f.length, label.c_str(), shownText.c_str());
    }
    first_ = false;
  }

  // The summary line, or the JSON object's members after the array.
  void Summary(const DecodeSummary& s) const {
    const bool truncated = s.truncation != DecodeSummary::Truncation::kNone;
    if (json_) {
      Json summary;
      summary["messages"] = s.messages;
      summary["payload_bytes"] = s.payloadBytes;
      summary["end_marker"] = s.endMarker;
      summary["trailing_bytes"] = s.trailingBytes;
      summary["error"] = truncated ? Json(TruncationText(s)) : Json(nullptr);
      Print(std::string(first_ ? "" : "\n") + "], " + DumpJson(summary).substr(1) + "\n");
      return;
    }
    Printf("%" PRIu64 " message%s, %" PRIu64 " payload bytes, %s\n", s.messages, s.messages == 1 ? "" : "s",
           s.payloadBytes, s.endMarker ? "ended by the end marker" : "no end marker");
    if (s.trailingBytes > 0) {
      Printf("%" PRIu64 " bytes follow the end marker; a receiver never reads them\n", s.trailingBytes);
    }
  }

 private:
  const bool json_;
  bool first_ = true;
  bool transfer_ = false;
};

}  // namespace

int RunFrames(const std::string& file, bool json, double timeout) {
  Watchdog watchdog("frames", timeout);
  const std::string name = file.empty() || file == "-" ? std::string("standard input") : file;
  // A FIFO's open waits for its writer.
  watchdog.Expect("a writer to open " + name);
  Capture input(file);
  watchdog.Expect("data on " + name);

  FramePrinter printer(json);
  FrameDecoder decoder([&printer](const Frame& f) { printer(f); }, kKeptHead);
  std::vector<Ostrel::byte> buffer(64 * 1024);
  for (;;) {
    const std::size_t got = input.Read(buffer.data(), buffer.size());
    watchdog.Advance();
    if (got == 0) break;
    decoder.Feed(buffer.data(), got);
  }
  const DecodeSummary s = decoder.Finish();
  printer.Summary(s);
  if (s.truncation != DecodeSummary::Truncation::kNone) throw Failure(TruncationText(s));
  return 0;
}

CommandRun DeclareFrames(CLI::App& command) {
  auto options = std::make_shared<FramesOptions>();
  command.description(
      "Decode a captured channel byte stream: offset, length, the transfer message kind and first bytes of each "
      "message, and the fields of a begin, an end and a reply");
  command.add_option("FILE", options->file, "The capture (default: standard input)");
  command.add_flag("--json", options->json, "Machine-readable output: one JSON object");
  command
      .add_option("--timeout", options->timeout,
                  "Give up after SECONDS without a writer on a FIFO or without data (0: never)")
      ->capture_default_str()
      ->check(SecondsCheck());
  command.footer(
      "Examples:\n"
      "  ostrelio send film.bin --capture capture.bin; ostrelio frames capture.bin\n"
      "  ostrelio frames capture.bin --json\n"
      "  ostrelio frames /tmp/f --timeout 10        # what a sender writes into the FIFO /tmp/f");
  return [options](const Globals&) { return RunFrames(options->file, options->json, options->timeout); };
}

}  // namespace ostrelio
