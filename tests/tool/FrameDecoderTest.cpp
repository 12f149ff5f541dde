/*
 * Checks FrameDecoder against byte streams that Frame and Join build in memory. One test runs a
 * table of streams, each fed whole and then byte by byte to a fresh decoder, and compares the
 * frames reported through the callback and the summary from Finish. The other caps how much of a
 * payload is kept and splits the input inside that payload.
 */
#include "FrameDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrelio {
namespace {

// `length` is written as given, whatever the payload's size, so a test can announce more bytes
// than follow: Frame(100, "0123456789") is a payload cut after 10.
std::vector<std::uint8_t> Frame(std::uint64_t length, const std::string& payload) {
  std::vector<std::uint8_t> bytes(Ostrel::Core::kMessageLengthSize + payload.size());
  Ostrel::Core::EncodeMessageLength(length, bytes.data());
  std::copy(payload.begin(), payload.end(), bytes.begin() + Ostrel::Core::kMessageLengthSize);
  return bytes;
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> stream;
  std::string events;  // "offset:length" per frame
  DecodeSummary::Truncation truncation;
  // For a cut frame: where it starts, how many bytes of the cut part are there, and how many that
  // part needs, as 3 of 8 for the cut header. `trailing` counts what follows the end marker: 8 + 4
  // = 12 for the late frame.
  std::uint64_t truncatedOffset, present, wanted, trailing;
};

// Decodes the whole stream in one piece and byte by byte: the results must agree.
TEST(FrameDecoder, DecodesStreamsWholeAndBytewise) {
  const std::uint64_t huge = ~0ull;
  // Offsets include the 8-byte headers: in the first row the frames start at 0, at 8 + 5 = 13 and
  // at 13 + 8 + 1 = 22.
  const std::vector<Case> cases = {
      {"two messages and the end marker", Join({Frame(5, "hello"), Frame(1, "x"), Frame(0, "")}),
       "0:5 13:1 22:0 ", DecodeSummary::Truncation::kNone, 0, 0, 0, 0},
      {"no end marker", Frame(3, "abc"), "0:3 ", DecodeSummary::Truncation::kNone, 0, 0, 0, 0},
      {"empty input", {}, "", DecodeSummary::Truncation::kNone, 0, 0, 0, 0},
      {"cut header", Join({Frame(2, "ab"), {1, 0, 0}}), "0:2 ", DecodeSummary::Truncation::kHeader, 10, 3, 8, 0},
      {"cut payload", Join({Frame(2, "ab"), Frame(100, "0123456789")}), "0:2 ",
       DecodeSummary::Truncation::kPayload, 10, 10, 100, 0},
      {"absurd length is not allocated", Frame(huge, "xy"), "", DecodeSummary::Truncation::kPayload, 0, 2, huge, 0},
      {"bytes after the end marker", Join({Frame(0, ""), Frame(4, "late")}), "0:0 ",
       DecodeSummary::Truncation::kNone, 0, 0, 0, 12},
  };
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      std::string events;
      FrameDecoder decoder([&](const ostrelio::Frame& f) {
        events += std::to_string(f.offset) + ":" + std::to_string(f.length) + " ";
      });
      if (bytewise) {
        for (std::uint8_t b : c.stream) decoder.Feed(&b, 1);
      } else {
        decoder.Feed(c.stream.data(), c.stream.size());
      }
      const DecodeSummary s = decoder.Finish();
      EXPECT_EQ(c.events, events);
      EXPECT_EQ(c.truncation, s.truncation);
      if (c.truncation != DecodeSummary::Truncation::kNone) {
        EXPECT_EQ(c.truncatedOffset, s.truncatedOffset);
        EXPECT_EQ(c.present, s.present);
        EXPECT_EQ(c.wanted, s.wanted);
      }
      EXPECT_EQ(c.trailing, s.trailingBytes);
    }
  }
}

TEST(FrameDecoder, KeepsOnlyTheFirstPayloadBytes) {
  std::vector<std::uint8_t> head;
  FrameDecoder decoder([&](const ostrelio::Frame& f) { head = f.head; }, 4);
  const auto stream = Frame(10, "0123456789");
  // The split falls inside the payload, so the head has to be gathered over two calls and still
  // stop at 4 bytes.
  decoder.Feed(stream.data(), 9);  // header and the first byte
  decoder.Feed(stream.data() + 9, stream.size() - 9);
  EXPECT_EQ(std::vector<std::uint8_t>({'0', '1', '2', '3'}), head);
  EXPECT_EQ(1u, decoder.Finish().messages);
  // The total counts all 10 bytes although 4 were kept, and a second Finish must still report it.
  EXPECT_EQ(10u, decoder.Finish().payloadBytes);
}

}  // namespace
}  // namespace ostrelio
