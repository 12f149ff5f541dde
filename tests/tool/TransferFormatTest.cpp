/*
 * Checks the begin, end and reply records of a transfer from four sides: against fixed bytes, with
 * malformed input, with values at the limits and with random ones. The expected records are built
 * once from hex, and small helpers that work on copies cut, lengthen or patch them into the
 * variants a test needs. A decoder takes a pointer, a length and a struct to fill, and returns an
 * empty string on success or the reason it refused. The fixed bytes catch a mistake that encoder
 * and decoder share, which a round trip alone would let through. The last test names a message's
 * kind from its first bytes, its length and its place in the stream.
 */
#include "TransferFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ostrelio {
namespace {

typedef std::vector<std::uint8_t> Bytes;

// "42 6f73..." as bytes; spaces are for the reader.
Bytes FromHex(const std::string& hex) {
  // Two digits are taken at a time, so a space must fall between pairs, never inside one: "4 2"
  // would yield the single byte 0x04, then 0x02.
  Bytes bytes;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The vector comes in by value, here and in the two helpers below, so the shared constants stay as
// they are.
Bytes Cat(Bytes bytes, const std::string& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return bytes;
}

// A length beyond the current size would pad with zeros rather than cut.
Bytes Cut(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// The index is not checked, so it must lie inside the record.
Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// 32 digits, the 16 bytes that Id() builds as a value. It must stay above the records that append
// it: constants of one source file are initialized in the order they are written.
const std::string kId = "000102030405060708090a0b0c0d0e0f";

// The begin and end of doc/transfer-format.md's example ("abc"), and a reply
// to it: the bytes other implementations write.
const Bytes kBegin = FromHex("42 6f7374727866657201 01 0300000000000000" + kId);
// Kind 'E' at 0, size at 1 to 8, digest at 9 to 24, id at 25 to 40; 41 bytes.
const Bytes kEnd = FromHex("45 0300000000000000 06b05ab6733a618578af5f94892f3950" + kId);
// Kind 'R' at 0, status at 1 (0 means written), id at 2 to 17, then the text up to the record's
// end, with no length of its own.
const Bytes kReply = Cat(FromHex("52 00" + kId), "f written");

// Each byte differs from its neighbours, so an id that is shifted or reversed in a record does not
// compare equal.
TransferId Id() {
  TransferId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(TransferFormat, EncodesTheDocumentedBytes) {
  const TransferDigest digest = {0x06, 0xb0, 0x5a, 0xb6, 0x73, 0x3a, 0x61, 0x85,
                                 0x78, 0xaf, 0x5f, 0x94, 0x89, 0x2f, 0x39, 0x50};
  EXPECT_EQ(kBegin, EncodeBegin({true, 3, Id()}));
  EXPECT_EQ(kEnd, EncodeEnd({3, digest, Id()}));
  EXPECT_EQ(kReply, EncodeReply({true, Id(), "f written"}));
  // Without flag bit 0 the size field is 0, whatever the struct holds.
  EXPECT_EQ(With(With(kBegin, 10, 0), 11, 0), EncodeBegin({false, 3, Id()}));
  // A failure with no begin taken: status 1, a zero id.
  EXPECT_EQ(Cat(FromHex("52 01" + std::string(32, '0')), "why"), EncodeReply({false, TransferId{}, "why"}));
  // The text is cut to the limit, never sent whole.
  const Bytes cut = EncodeReply({false, Id(), std::string(kReplyTextLimit + 1, 'x')});
  EXPECT_EQ(kReplyHeadLength + kReplyTextLimit, cut.size());
}

// What a refused decode leaves behind: the struct as the caller had it.
const TransferBegin kBeginBefore = {true, 77, TransferId{9, 9, 9}};
const TransferEnd kEndBefore = {77, TransferDigest{8, 8}, TransferId{9, 9, 9}};
const TransferReply kReplyBefore = {true, TransferId{9, 9, 9}, "before"};

// Scoped, so that its names can repeat those of the byte constants above.
enum class Decoder { kBegin, kEnd, kReply };

// The reason is compared whole, not searched for a part.
struct Refusal {
  const char* name;
  Decoder decoder;
  Bytes payload;
  std::string reason;
};

// The cases also fix the order of the checks. A begin is judged by kind and magic, then version,
// then length, so a record of another version is reported as such even when its length is wrong
// too.
TEST(TransferFormat, RefusesMalformedRecordsWithTheirReason) {
  const std::string noBegin = "its first message is no begin message";
  const std::string noReply = "the reply is not one that ostrelio recv sends";
  // Takes text rather than a number because a record that ends before its version byte is reported
  // with "?".
  auto version = [](const std::string& v) {
    return "it carries a transfer of format version " + v + ", this ostrelio reads version 1";
  };
  auto beginLength = [](int n) { return "a begin message of " + std::to_string(n) + " bytes (35 expected)"; };
  auto endLength = [](int n) { return "a final message of " + std::to_string(n) + " bytes (41 expected)"; };
  // An 18 byte head and 4097 bytes of text: the 4115 bytes that the expected reason names.
  const Bytes longReply = Cat(Cut(kReply, kReplyHeadLength), std::string(kReplyTextLimit + 1, 't'));
  // A cut to n bytes keeps indexes 0 to n - 1. Cut(kBegin, 9) therefore loses the version at index
  // 9, while Cut(kBegin, 10) still has a valid version and fails on its length instead.
  const std::vector<Refusal> cases = {
      {"begin: empty", Decoder::kBegin, {}, noBegin},
      {"begin: one byte", Decoder::kBegin, {'B'}, noBegin},
      {"begin: kind E", Decoder::kBegin, With(kBegin, 0, 'E'), noBegin},
      {"begin: kind b", Decoder::kBegin, With(kBegin, 0, 'b'), noBegin},
      {"begin: magic's first byte", Decoder::kBegin, With(kBegin, 1, 'O'), noBegin},
      {"begin: magic's last byte", Decoder::kBegin, With(kBegin, 8, 'R'), noBegin},
      {"begin: magic cut by one", Decoder::kBegin, Cut(kBegin, 8), noBegin},
      {"begin: version cut", Decoder::kBegin, Cut(kBegin, 9), version("?")},
      {"begin: version 0", Decoder::kBegin, With(kBegin, 9, 0), version("0")},
      {"begin: version 2", Decoder::kBegin, With(kBegin, 9, 2), version("2")},
      {"begin: version 255", Decoder::kBegin, With(kBegin, 9, 255), version("255")},
      {"begin: version 2, of any length", Decoder::kBegin, Cut(With(kBegin, 9, 2), 10), version("2")},
      {"begin: flags cut", Decoder::kBegin, Cut(kBegin, 10), beginLength(10)},
      {"begin: size cut by one", Decoder::kBegin, Cut(kBegin, 18), beginLength(18)},
      {"begin: id cut by one", Decoder::kBegin, Cut(kBegin, 34), beginLength(34)},
      {"begin: one byte too long", Decoder::kBegin, Cat(kBegin, "x"), beginLength(36)},

      {"end: empty", Decoder::kEnd, {}, endLength(0)},
      {"end: one byte", Decoder::kEnd, {'E'}, endLength(1)},
      {"end: size cut by one", Decoder::kEnd, Cut(kEnd, 8), endLength(8)},
      {"end: digest cut by one", Decoder::kEnd, Cut(kEnd, 24), endLength(24)},
      {"end: id cut by one", Decoder::kEnd, Cut(kEnd, 40), endLength(40)},
      {"end: one byte too long", Decoder::kEnd, Cat(kEnd, "x"), endLength(42)},
      {"end: kind D", Decoder::kEnd, With(kEnd, 0, 'D'), "a final message of kind 0x44 (0x45 expected)"},
      {"end: kind 0xff", Decoder::kEnd, With(kEnd, 0, 0xff), "a final message of kind 0xff (0x45 expected)"},

      {"reply: empty", Decoder::kReply, {}, noReply},
      {"reply: one byte", Decoder::kReply, {'R'}, noReply},
      {"reply: id cut by one", Decoder::kReply, Cut(kReply, 17), noReply},
      {"reply: kind B", Decoder::kReply, With(kReply, 0, 'B'), noReply},
      {"reply: status 2", Decoder::kReply, With(kReply, 1, 2), noReply},
      {"reply: status 0xff", Decoder::kReply, With(kReply, 1, 0xff), noReply},
      {"reply: text one byte past the limit", Decoder::kReply, longReply,
       "a reply of 4115 bytes, more than a reply can be"},
      // As send does: the length is judged before any byte of it.
      {"reply: too long and of kind B", Decoder::kReply, With(longReply, 0, 'B'),
       "a reply of 4115 bytes, more than a reply can be"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the payload's size, so that ASan sees a read past it.
    const Bytes exact(c.payload.begin(), c.payload.end());
    // For the empty payloads data() may be null, so a decoder has to look at the size before it
    // reads a byte.
    if (c.decoder == Decoder::kBegin) {
      TransferBegin begin = kBeginBefore;
      EXPECT_EQ(c.reason, DecodeBegin(exact.data(), exact.size(), &begin));
      // Comparing the encodings covers the fields of the struct in one check.
      EXPECT_EQ(EncodeBegin(kBeginBefore), EncodeBegin(begin));
    } else if (c.decoder == Decoder::kEnd) {
      TransferEnd end = kEndBefore;
      EXPECT_EQ(c.reason, DecodeEnd(exact.data(), exact.size(), &end));
      EXPECT_EQ(EncodeEnd(kEndBefore), EncodeEnd(end));
    } else {
      TransferReply reply = kReplyBefore;
      EXPECT_EQ(c.reason, DecodeReply(exact.data(), exact.size(), &reply));
      EXPECT_EQ(EncodeReply(kReplyBefore), EncodeReply(reply));
    }
  }
}

// Flag bits other than bit 0 belong to later versions and are ignored; the
// size field is passed on whatever bit 0 says, recv reading it only with it.
TEST(TransferFormat, BeginIgnoresUnknownFlagBits) {
  struct Case {
    std::uint8_t flags;
    bool sizeKnown;
  } cases[] = {{0x00, false}, {0x01, true}, {0x02, false}, {0x80, false}, {0xfe, false}, {0xff, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    TransferBegin begin;
    const Bytes payload = With(kBegin, 10, c.flags);
    // Stops the test on a refusal, since the checks below would read fields that were not filled
    // in.
    ASSERT_EQ("", DecodeBegin(payload.data(), payload.size(), &begin));
    EXPECT_EQ(c.sizeKnown, begin.sizeKnown);
    // The size is 3 even where bit 0 is clear. Encoding such a struct again would write 0, so this
    // test does not compare bytes.
    EXPECT_EQ(3u, begin.size);
    EXPECT_EQ(Id(), begin.id);
  }
}

// The text is bytes: recv's names any file name, and send escapes what it
// prints. Only its length is bounded.
TEST(TransferFormat, ReplyTakesAnyTextUpToTheLimit) {
  // The text with the NUL needs its explicit length of 9; built from the bare literal it would end
  // at the first byte and be empty.
  const std::string cases[] = {
      "",
      "f written",
      "\xff\xfe \xc0\x80 \xed\xa0\x80 \xe2\x82",  // invalid, overlong, a surrogate, cut short
      std::string("\0\x1b[2J\r\n\xc2\x9b", 9),    // controls, a NUL, a C1 in UTF-8
      std::string(kReplyTextLimit, '\xff'),
  };
  for (const std::string& text : cases) {
    for (std::uint8_t status : {0, 1}) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes, status " + std::to_string(status));
      // Cutting to the head drops "f written" but keeps the id; then the status is patched and the
      // text appended.
      const Bytes payload = Cat(With(Cut(kReply, kReplyHeadLength), 1, status), text);
      TransferReply reply;
      ASSERT_EQ("", DecodeReply(payload.data(), payload.size(), &reply));
      EXPECT_EQ(status == 0, reply.written);
      EXPECT_EQ(Id(), reply.id);
      EXPECT_EQ(text, reply.text);
      // For the longest text this also shows that the limit is inclusive: the encoder cuts nothing
      // at exactly kReplyTextLimit bytes.
      EXPECT_EQ(payload, EncodeReply(reply));
    }
  }
}

// Random values through encode, decode and encode again: the same values, the
// same bytes. Sizes lean on the edges of their 8 bytes.
TEST(TransferFormat, RandomValuesRoundTrip) {
  // The fixed seed gives the same values on each run, so a failing round can be repeated.
  std::mt19937_64 random(20240917);
  const std::uint64_t edges[] = {0, 1, 0xff, 0x100, 0xffffffff, 0x100000000, 0x7fffffffffffffff, ~0ull};
  // About half the draws are an edge. The 8 in the modulo is the number of edges and must change
  // with the list.
  auto size = [&]() { return random() % 2 ? edges[random() % 8] : random(); };
  auto fill = [&](std::array<std::uint8_t, 16>* bytes) {
    for (std::uint8_t& b : *bytes) b = static_cast<std::uint8_t>(random());
  };
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    TransferBegin begin;
    begin.sizeKnown = random() % 2;
    // An unknown size must be 0 here, because the encoder writes 0 for it and any other value
    // would not come back.
    begin.size = begin.sizeKnown ? size() : 0;
    fill(&begin.id);
    const Bytes beginBytes = EncodeBegin(begin);
    TransferBegin beginBack;
    ASSERT_EQ("", DecodeBegin(beginBytes.data(), beginBytes.size(), &beginBack));
    EXPECT_EQ(begin.sizeKnown, beginBack.sizeKnown);
    EXPECT_EQ(begin.size, beginBack.size);
    EXPECT_EQ(begin.id, beginBack.id);
    EXPECT_EQ(beginBytes, EncodeBegin(beginBack));

    TransferEnd end;
    end.size = size();
    fill(&end.digest);
    fill(&end.id);
    const Bytes endBytes = EncodeEnd(end);
    TransferEnd endBack;
    ASSERT_EQ("", DecodeEnd(endBytes.data(), endBytes.size(), &endBack));
    EXPECT_EQ(end.size, endBack.size);
    EXPECT_EQ(end.digest, endBack.digest);
    EXPECT_EQ(end.id, endBack.id);
    EXPECT_EQ(endBytes, EncodeEnd(endBack));

    TransferReply reply;
    reply.written = random() % 2;
    fill(&reply.id);
    // The + 1 lets the length reach the limit itself; a longer text would be cut by the encoder
    // and fail the round trip.
    reply.text.resize(random() % (kReplyTextLimit + 1));
    for (char& c : reply.text) c = static_cast<char>(random());
    const Bytes replyBytes = EncodeReply(reply);
    TransferReply replyBack;
    ASSERT_EQ("", DecodeReply(replyBytes.data(), replyBytes.size(), &replyBack));
    EXPECT_EQ(reply.written, replyBack.written);
    EXPECT_EQ(reply.id, replyBack.id);
    EXPECT_EQ(reply.text, replyBack.text);
    EXPECT_EQ(replyBytes, EncodeReply(replyBack));
  }
}

// frames labels a capture's messages from their first bytes and length alone.
TEST(TransferFormat, NamesKindsFromTheHead) {
  // The head may hold fewer bytes than the message has, which is why the full length is given
  // separately.
  struct Case {
    const char* name;
    Bytes head;
    std::uint64_t length;
    bool first;
    const char* kind;  // null: none
  };
  // A begin needs its kind and whole magic, 9 bytes, but its version is not judged. A reply needs
  // its status byte, 0 or 1, and a length of at least 18. Data and end are named only when they
  // are not the first message, and an end only at exactly 41 bytes.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, true, nullptr},
      {"a begin", kBegin, 35, true, "begin"},
      {"a begin of another version", With(kBegin, 9, 7), 35, true, "begin"},
      {"a begin's head cut in the magic", Cut(kBegin, 8), 35, true, nullptr},
      {"a begin's head with the magic", Cut(kBegin, 9), 35, false, "begin"},
      {"a wrong magic", With(kBegin, 4, 'X'), 35, true, nullptr},
      {"a reply", kReply, kReply.size(), true, "reply"},
      {"a reply's bare head", Cut(kReply, 2), kReplyHeadLength, true, "reply"},
      {"a reply too short", Cut(kReply, 17), 17, true, nullptr},
      {"a reply's head cut before its status", {'R'}, kReplyHeadLength, true, nullptr},
      {"a reply of status 2", With(kReply, 1, 2), kReply.size(), true, nullptr},
      {"data", {'D', 'x'}, 2, false, "data"},
      {"data first", {'D', 'x'}, 2, true, nullptr},
      {"an end", kEnd, 41, false, "end"},
      {"an end first", kEnd, 41, true, nullptr},
      {"an end of 40 bytes", Cut(kEnd, 40), 40, false, nullptr},
      {"an unknown kind", {'X'}, 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* kind = TransferKindName(c.head, c.length, c.first);
    // Null becomes "(none)" on both sides, since a std::string must not be built from null; the
    // comparison is then by content, not by pointer.
    EXPECT_EQ(c.kind == nullptr ? "(none)" : c.kind, kind == nullptr ? "(none)" : std::string(kind));
  }
}

}  // namespace
}  // namespace ostrelio
