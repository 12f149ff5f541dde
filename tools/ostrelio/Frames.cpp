// frames: decodes a captured channel byte stream.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <Ostrel/IO.h>

#include "Commands.h"
#include "Errors.h"
#include "FrameDecoder.h"

namespace ostrelio {
namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes, const char* separator) {
  std::string out;
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    if (i > 0) out += separator;
    out += digits;
  }
  return out;
}

std::string TruncationText(const DecodeSummary& s) {
  const bool header = s.truncation == DecodeSummary::Truncation::kHeader;
  return std::string("truncated ") + (header ? "header" : "payload") + " at offset " +
         std::to_string(s.truncatedOffset) + ": " + std::to_string(s.present) + " of " + std::to_string(s.wanted) +
         (header ? " length bytes present" : " announced payload bytes present");
}

}  // namespace

int RunFrames(const std::string& file, bool json) {
  boost::intrusive_ptr<Ostrel::Core::IByteDataInput> input;
  if (file.empty() || file == "-") {
    unsigned long maxAtOnce = 0;
    input = Ostrel::Core::DataStdInput::Create(maxAtOnce);
    if (!input) throw Failure("standard input is closed");
  } else {
    input = Ostrel::Core::DataInputFile::Create(Ostrel::ioPath(file));
  }

  bool first = true;
  if (json) std::printf("{\"frames\": [");
  FrameDecoder decoder([&](const Frame& f) {
    if (json) {
      std::printf("%s\n  {\"offset\": %" PRIu64 ", \"length\": %" PRIu64 ", \"end_marker\": %s, \"head\": \"%s\"}",
                  first ? "" : ",", f.offset, f.length, f.length == 0 ? "true" : "false", Hex(f.head, "").c_str());
    } else if (f.length == 0) {
      std::printf("%12" PRIu64 "  end marker\n", f.offset);
    } else {
      std::printf("%12" PRIu64 "  %12" PRIu64 " bytes  %s%s\n", f.offset, f.length, Hex(f.head, " ").c_str(),
                  f.length > f.head.size() ? " ..." : "");
    }
    first = false;
  });

  std::vector<Ostrel::byte> buffer(64 * 1024);
  for (;;) {
    const Ostrel::ioSize got = input->Read(buffer.data(), buffer.size());
    if (got == 0) break;
    decoder.Feed(buffer.data(), static_cast<std::size_t>(got));
    if (got < buffer.size()) break;
  }
  const DecodeSummary s = decoder.Finish();
  const bool truncated = s.truncation != DecodeSummary::Truncation::kNone;

  if (json) {
    std::printf("%s], \"messages\": %" PRIu64 ", \"payload_bytes\": %" PRIu64
                ", \"end_marker\": %s, \"trailing_bytes\": %" PRIu64 ", \"error\": %s}\n",
                first ? "" : "\n", s.messages, s.payloadBytes, s.endMarker ? "true" : "false", s.trailingBytes,
                truncated ? JsonString(TruncationText(s)).c_str() : "null");
  } else {
    std::printf("%" PRIu64 " messages, %" PRIu64 " payload bytes, %s\n", s.messages, s.payloadBytes,
                s.endMarker ? "ended by the end marker" : "no end marker");
    if (s.trailingBytes > 0) {
      std::printf("%" PRIu64 " bytes follow the end marker; a receiver never reads them\n", s.trailingBytes);
    }
  }
  if (truncated) {
    throw Failure(TruncationText(s));
  }
  return 0;
}

}  // namespace ostrelio
