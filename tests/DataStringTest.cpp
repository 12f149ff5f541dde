#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "ErrorItems.h"

namespace Ostrel {
namespace Core {
namespace {

using namespace std::string_literals;
using Testing::CatchAs;
using Testing::ItemsOf;
using Testing::ThrowFile;
using Testing::ThrowFunction;

constexpr ioSize kMax = std::numeric_limits<ioSize>::max();

const byte* Bytes(const std::string& text) { return reinterpret_cast<const byte*>(text.data()); }

// Reads into a buffer one byte larger than asked and filled with '#', so a
// read that runs past its count shows.
std::string ReadUpTo(IDataInput& input, ioSize size) {
  std::string buffer(size + 1, '#');
  const ioSize count = input.Read(reinterpret_cast<byte*>(&buffer[0]), size);
  if (buffer.find_first_not_of('#', count) != std::string::npos) return "(wrote past its count)";
  return buffer.substr(0, count);
}

enum class Op { kRead, kSeekInput, kWrite, kSetSize, kSeekOutput };

// One operation on a stream over `initial`, after SetPosition(position).
struct Case {
  const char* name;
  std::string initial;
  ioSize position;
  Op op;
  ioSize number;     // the size to read, the size to set, the position to seek
  std::string text;  // the bytes to write
  std::string expected;
  ioSize expectedPosition;
  std::string result;  // "read '<bytes>'", "wrote N", "ok" or "refused seek N"
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Runs the case's operation and describes its outcome in the table's terms.
std::string Apply(const Case& c, std::string* data, ioSize* position) {
  const bool input = c.op == Op::kRead || c.op == Op::kSeekInput;
  boost::intrusive_ptr<IDataInput> in = input ? DataInputString::Create(data) : nullptr;
  boost::intrusive_ptr<IDataOutput> out = input ? nullptr : DataOutputString::Create(data);
  const auto seek = [&](ioSize to) { input ? in->SetPosition(to) : out->SetPosition(to); };
  seek(c.position);

  std::string result = "ok";
  try {
    switch (c.op) {
      case Op::kRead:
        result = "read '" + ReadUpTo(*in, c.number) + "'";
        break;
      case Op::kWrite:
        result = "wrote " + std::to_string(out->Write(Bytes(c.text), c.text.size()));
        break;
      case Op::kSetSize:
        out->SetSize(c.number);
        break;
      case Op::kSeekInput:
      case Op::kSeekOutput:
        seek(c.number);
        break;
    }
  } catch (const IOException& e) {
    const unsigned long long* asked = boost::get_error_info<IOException::TagSeek>(e);
    result = "refused seek " + (asked != nullptr ? std::to_string(*asked) : "without TagSeek");
  }
  *position = input ? in->GetPosition() : out->GetPosition();
  EXPECT_EQ(data->size(), input ? in->GetSize() : out->GetSize());
  return result;
}

class StringStreamTable : public ::testing::TestWithParam<Case> {};

TEST_P(StringStreamTable, LeavesStringPositionAndResultAsListed) {
  const Case& c = GetParam();
  std::string data = c.initial;
  ioSize position = 0;
  EXPECT_EQ(c.result, Apply(c, &data, &position));
  EXPECT_EQ(c.expected, data);
  EXPECT_EQ(c.expectedPosition, position);
}

// name, initial, position, op, number, text, expected string, position, result
INSTANTIATE_TEST_SUITE_P(
    Cases, StringStreamTable,
    ::testing::Values(
        Case{"read_inside", "hello world!", 0, Op::kRead, 5, "", "hello world!", 5, "read 'hello'"},
        Case{"read_across_end", "hello world!", 5, Op::kRead, 10, "", "hello world!", 12, "read ' world!'"},
        Case{"read_at_end", "abc", 3, Op::kRead, 4, "", "abc", 3, "read ''"},
        Case{"read_empty_string", "", 0, Op::kRead, 1, "", "", 0, "read ''"},
        Case{"read_nothing", "abc", 1, Op::kRead, 0, "", "abc", 1, "read ''"},
        Case{"read_binary", "a\0\xffz"s, 1, Op::kRead, 2, "", "a\0\xffz"s, 3, "read '\0\xff'"s},
        Case{"seek_input_to_end", "abc", 0, Op::kSeekInput, 3, "", "abc", 3, "ok"},
        Case{"seek_input_back", "abc", 3, Op::kSeekInput, 1, "", "abc", 1, "ok"},
        Case{"seek_input_past_end", "abc", 1, Op::kSeekInput, 4, "", "abc", 1, "refused seek 4"},
        Case{"seek_input_empty_to_0", "", 0, Op::kSeekInput, 0, "", "", 0, "ok"},
        Case{"seek_input_empty_to_1", "", 0, Op::kSeekInput, 1, "", "", 0, "refused seek 1"},
        Case{"seek_input_largest", "abc", 2, Op::kSeekInput, kMax, "", "abc", 2,
             "refused seek " + std::to_string(kMax)},
        Case{"write_inside", "abcdef", 1, Op::kWrite, 0, "XY", "aXYdef", 3, "wrote 2"},
        Case{"write_fewer_than_held", "0123456789", 0, Op::kWrite, 0, "ab", "ab23456789", 2, "wrote 2"},
        Case{"write_across_end", "abc", 2, Op::kWrite, 0, "WXYZ", "abWXYZ", 6, "wrote 4"},
        Case{"write_at_end_appends", "abc", 3, Op::kWrite, 0, "de", "abcde", 5, "wrote 2"},
        Case{"write_into_empty", "", 0, Op::kWrite, 0, "hi", "hi", 2, "wrote 2"},
        Case{"write_binary", "----", 1, Op::kWrite, 0, "\0\xff"s, "-\0\xff-"s, 3, "wrote 2"},
        Case{"write_nothing", "abc", 1, Op::kWrite, 0, "", "abc", 1, "wrote 0"},
        Case{"set_size_below_position", "0123456", 5, Op::kSetSize, 2, "", "01", 2, "ok"},
        Case{"set_size_to_position", "0123456", 5, Op::kSetSize, 5, "", "01234", 5, "ok"},
        Case{"set_size_longer_adds_zeros", "ab", 1, Op::kSetSize, 10, "", "ab\0\0\0\0\0\0\0\0"s, 1, "ok"},
        Case{"set_size_zero", "abc", 3, Op::kSetSize, 0, "", "", 0, "ok"},
        Case{"seek_output_to_end", "abc", 0, Op::kSeekOutput, 3, "", "abc", 3, "ok"},
        Case{"seek_output_back", "abc", 3, Op::kSeekOutput, 1, "", "abc", 1, "ok"},
        Case{"seek_output_past_end", "abc", 2, Op::kSeekOutput, 4, "", "abc", 2, "refused seek 4"},
        Case{"seek_output_empty_to_1", "", 0, Op::kSeekOutput, 1, "", "", 0, "refused seek 1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The refused seek carries its position and nothing else.
TEST(StringStreams, RefusedSeekCarriesOnlyTheAskedPosition) {
  std::string data = "abc";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&data);
  boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
  const std::optional<IOException> in = CatchAs<IOException>([&] { input->SetPosition(9); });
  const std::optional<IOException> out = CatchAs<IOException>([&] { output->SetPosition(9); });
  ASSERT_TRUE(in && out);
  for (const IOException* e : {&*in, &*out}) {
    EXPECT_EQ("TagSeek", ItemsOf(*e));
    EXPECT_EQ(9u, *boost::get_error_info<IOException::TagSeek>(*e));
  }
  EXPECT_EQ("virtual void Ostrel::Core::DataInputString::SetPosition(Ostrel::ioSize)", ThrowFunction(*in));
  EXPECT_EQ("DataInputString.cpp", ThrowFile(*in));
  EXPECT_EQ("virtual void Ostrel::Core::DataOutputString::SetPosition(Ostrel::ioSize)", ThrowFunction(*out));
  EXPECT_EQ("DataOutputString.cpp", ThrowFile(*out));
}

// An end beyond the string's maximum, or one that wraps past 2^64, is refused
// as a resize beyond the maximum would be, before a byte is touched. The
// buffer is far smaller than the sizes claimed: any copy would show.
TEST(StringStreams, WriteWhoseEndOverflowsThrowsLengthErrorAndChangesNothing) {
  std::string data = "abc";
  const ioSize maxSize = data.max_size();
  struct Overflow {
    ioSize position;
    ioSize size;
  };
  for (const Overflow o : {Overflow{3, kMax - 2}, Overflow{3, kMax}, Overflow{0, maxSize + 1},
                           Overflow{3, maxSize - 2}, Overflow{1, kMax / 2 + 1}}) {
    SCOPED_TRACE(std::to_string(o.position) + " + " + std::to_string(o.size));
    boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
    output->SetPosition(o.position);
    EXPECT_THROW(output->Write(Bytes("xyz"), o.size), std::length_error);
    EXPECT_EQ(o.position, output->GetPosition());
    EXPECT_EQ("abc", data);
  }
}

// The streams work on the caller's string in place: changes either side
// makes are seen by the next call of the other.
TEST(StringStreams, SeeTheCallersChangesAtOnce) {
  std::string data = "abc";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&data);
  EXPECT_EQ("ab", ReadUpTo(*input, 2));
  data += "defg";
  EXPECT_EQ(7u, input->GetSize());
  EXPECT_EQ("cdefg", ReadUpTo(*input, 10));

  boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
  output->Write(Bytes("AB"), 2);
  input->SetPosition(0);
  EXPECT_EQ("ABcd", ReadUpTo(*input, 4));
}

// The caller shortened the string below the stream's position: the input
// reads nothing, the output fills the gap with zeros.
TEST(StringStreams, StringShortenedBelowThePositionByTheCaller) {
  std::string data = "0123456789";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&data);
  boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
  input->SetPosition(8);
  output->SetPosition(6);
  data.resize(3);

  EXPECT_EQ("", ReadUpTo(*input, 4));
  EXPECT_EQ(3u, input->GetSize());
  input->SetPosition(1);
  EXPECT_EQ("12", ReadUpTo(*input, 4));

  EXPECT_EQ(2u, output->Write(Bytes("xy"), 2));
  EXPECT_EQ("012\0\0\0xy"s, data);
  EXPECT_EQ(8u, output->GetPosition());
}

TEST(StringStreams, HaveNoNameAndLeaveTheStringWithTheCaller) {
  std::string data;
  {
    boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&data);
    boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&data);
    EXPECT_TRUE(output->GetFilename().empty());
    EXPECT_TRUE(input->GetFilename().empty());
    output->Write(Bytes("kept"), 4);
  }
  EXPECT_EQ("kept", data);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
