// The four protocols against a scripted endpoint: each raw call takes the next
// row of a script (result, count stored) and records where and how much it was
// asked for.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/Protocols/ByteDataInputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataInputRawProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputDefaultProtocol.h>
#include <Ostrel/Protocols/ByteDataOutputRawProtocol.h>
#include <Ostrel/RefCounted.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::ElementsAreArray;

struct Step {
  bool ok;
  std::optional<ioSize> count;  // nothing: the call stores no count
};

struct Call {
  ioSize offset;
  ioSize size;
  bool operator==(const Call& o) const { return offset == o.offset && size == o.size; }
};

std::ostream& operator<<(std::ostream& os, const Call& c) { return os << "{" << c.offset << ", " << c.size << "}"; }

class ScriptedEndpoint : public RefCounted<IByteDataInputEx>, public virtual IByteDataOutputEx {
 public:
  ScriptedEndpoint(const byte* base, std::vector<Step> script) : base_(base), script_(std::move(script)) {}

  bool ReadRaw(byte* buffer, ioSize size, ioSize* done) override { return Raw(buffer, size, done); }
  bool WriteRaw(const byte* buffer, ioSize size, ioSize* done) override { return Raw(buffer, size, done); }
  ioSize Read(byte*, ioSize) override { return 0; }
  ioSize Write(const byte*, ioSize) override { return 0; }
  std::uint64_t GetMaxReadSizeAtTime() override { return 1024; }
  std::uint64_t GetMaxWriteSizeAtTime() override { return 1024; }

  std::vector<Call> calls;

 private:
  bool Raw(const byte* buffer, ioSize size, ioSize* done) {
    calls.push_back({static_cast<ioSize>(buffer - base_), size});
    if (calls.size() > script_.size()) {
      ADD_FAILURE() << "more raw calls than the script has rows";
      return false;
    }
    const Step& step = script_[calls.size() - 1];
    if (step.count) *done = *step.count;
    return step.ok;
  }

  const byte* base_;
  std::vector<Step> script_;
};

enum class Kind { kDefault, kRaw };

struct Case {
  const char* name;
  Kind kind;
  ioSize size;
  std::vector<Step> script;
  std::vector<Call> calls;
  ioSize result;
};

const Case kCases[] = {
    {"Default, 3 bytes at a time", Kind::kDefault, 8, {{true, 3}, {true, 3}, {true, 2}}, {{0, 8}, {3, 5}, {6, 2}}, 8},
    {"Default, 4 then failure", Kind::kDefault, 10, {{true, 4}, {false, 2}}, {{0, 10}, {4, 6}}, 4},
    {"Default, first call fails", Kind::kDefault, 10, {{false, 7}}, {{0, 10}}, 0},
    {"Default, size 0", Kind::kDefault, 0, {{true, 0}}, {{0, 0}}, 0},
    {"Default, whole at once", Kind::kDefault, 10, {{true, 10}}, {{0, 10}}, 10},
    // A success that moves nothing would otherwise be asked again forever.
    {"Default, success moving nothing", Kind::kDefault, 10, {{true, 0}}, {{0, 10}}, 0},
    // A count beyond the request would send the next call past the buffer.
    {"Default, count beyond the request", Kind::kDefault, 10, {{true, 25}}, {{0, 10}}, 10},
    {"Raw, 5 and false", Kind::kRaw, 10, {{false, 5}}, {{0, 10}}, 5},
    {"Raw, no count stored", Kind::kRaw, 10, {{false, std::nullopt}}, {{0, 10}}, 0},
    {"Raw, success with no count stored", Kind::kRaw, 10, {{true, std::nullopt}}, {{0, 10}}, 0},
    {"Raw, short success", Kind::kRaw, 10, {{true, 3}}, {{0, 10}}, 3},
    {"Raw, size 0", Kind::kRaw, 0, {{true, 0}}, {{0, 0}}, 0},
};

std::unique_ptr<IByteDataInputProtocol> InputProtocol(Kind kind) {
  if (kind == Kind::kDefault) return std::make_unique<ByteDataInputDefaultProtocol>();
  return std::make_unique<ByteDataInputRawProtocol>();
}

std::unique_ptr<IByteDataOutputProtocol> OutputProtocol(Kind kind) {
  if (kind == Kind::kDefault) return std::make_unique<ByteDataOutputDefaultProtocol>();
  return std::make_unique<ByteDataOutputRawProtocol>();
}

TEST(ProtocolTest, ScriptedEndpointTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Testing::LogCapture log;
    std::vector<byte> buffer(32);
    {
      SCOPED_TRACE("input");
      boost::intrusive_ptr<ScriptedEndpoint> endpoint(new ScriptedEndpoint(buffer.data(), c.script));
      auto protocol = InputProtocol(c.kind);
      protocol->SetByteDataInput(endpoint.get());
      EXPECT_EQ(protocol->Read(buffer.data(), c.size), c.result);
      EXPECT_THAT(endpoint->calls, ElementsAreArray(c.calls));
    }
    {
      SCOPED_TRACE("output");
      boost::intrusive_ptr<ScriptedEndpoint> endpoint(new ScriptedEndpoint(buffer.data(), c.script));
      auto protocol = OutputProtocol(c.kind);
      protocol->SetByteDataOutput(endpoint.get());
      EXPECT_EQ(protocol->Write(buffer.data(), c.size), c.result);
      EXPECT_THAT(endpoint->calls, ElementsAreArray(c.calls));
    }
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST(ProtocolTest, UnboundProtocolsLogOnceAndMoveNothing) {
  byte buffer[8] = {};
  for (Kind kind : {Kind::kDefault, Kind::kRaw}) {
    Testing::LogCapture log;
    auto in = InputProtocol(kind);
    auto out = OutputProtocol(kind);
    EXPECT_EQ(in->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(out->Write(buffer, sizeof buffer), 0u);
    // Unbinding after a binding is the same as never binding.
    boost::intrusive_ptr<ScriptedEndpoint> endpoint(new ScriptedEndpoint(buffer, {}));
    in->SetByteDataInput(endpoint.get());
    in->SetByteDataInput(nullptr);
    EXPECT_EQ(in->Read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(endpoint->calls.empty());
    std::vector<std::string> errors;
    for (const Testing::LogLine& line : log.Lines()) {
      EXPECT_EQ(line.severity, google::GLOG_ERROR);
      errors.push_back(line.text);
    }
    EXPECT_THAT(errors, ::testing::ElementsAre("Implementation IByteDataInputEx not defined",
                                               "Implementation IByteDataOutputEx not defined",
                                               "Implementation IByteDataInputEx not defined"));
  }
}

// The one-call transfer of a length and its payload an endpoint lends: it
// records the pieces and answers from its row.
class RecordingPieces : public IByteDataOutputPiecesRaw {
 public:
  RecordingPieces(IByteDataOutputEx* owner, bool ok, ioSize bodyDone) : owner_(owner), ok_(ok), bodyDone_(bodyDone) {}
  IByteDataOutputEx* GetByteDataOutput() const override { return owner_; }
  bool WritePiecesRaw(const byte*, ioSize headSize, const byte*, ioSize bodySize, ioSize* done) override {
    calls.push_back({headSize, bodySize});
    if (done != nullptr) *done = headSize + bodyDone_;
    return ok_;
  }
  std::vector<Call> calls;  // {head size, body size}

 private:
  IByteDataOutputEx* owner_;
  bool ok_;
  ioSize bodyDone_;
};

// A protocol that has the side interface but keeps its default.
class TwoWrites : public IByteDataOutputPiecesProtocol {
 public:
  ioSize Write(const byte*, ioSize size) override {
    writes.push_back(size);
    return size;
  }
  void SetByteDataOutput(IByteDataOutputEx*) override {}
  std::vector<ioSize> writes;
};

// A length and its payload: the default makes two Writes and never touches
// the endpoint's transfer; the Default protocol bound to the lending endpoint
// makes that one call and reports its body count, failed or not, and falls
// back to two Writes for an endpoint it is not bound to.
TEST(ProtocolTest, PiecesGoInOneCallOnlyThroughTheirOwnEndpoint) {
  byte head[8] = {}, body[100] = {};
  {
    TwoWrites protocol;
    RecordingPieces raw(nullptr, true, 100);
    EXPECT_EQ(100u, protocol.WritePieces(head, 8, body, 100, raw));
    EXPECT_THAT(protocol.writes, ::testing::ElementsAre(8u, 100u));
    EXPECT_TRUE(raw.calls.empty());
  }
  struct Row {
    const char* label;
    bool bound;   // the protocol is bound to the lending endpoint
    bool ok;      // the one call's outcome
    ioSize done;  // of the body, as the call reports it
    ioSize expected;
    std::size_t oneCalls, rawWrites;
  };
  const Row rows[] = {
      {"all at once", true, true, 100, 100, 1, 0},
      {"failed midway", true, false, 40, 40, 1, 0},
      {"failed in the head", true, false, 0, 0, 1, 0},
      {"another endpoint's", false, true, 100, 100, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Two raw writes succeed whole, should the protocol make them.
    boost::intrusive_ptr<ScriptedEndpoint> endpoint(new ScriptedEndpoint(head, {{true, 8}, {true, 100}}));
    boost::intrusive_ptr<ScriptedEndpoint> other(new ScriptedEndpoint(head, {}));
    ByteDataOutputDefaultProtocol protocol;
    protocol.SetByteDataOutput(endpoint.get());
    RecordingPieces raw(row.bound ? endpoint.get() : other.get(), row.ok, row.done);
    EXPECT_EQ(row.expected, protocol.WritePieces(head, 8, body, 100, raw));
    EXPECT_EQ(row.oneCalls, raw.calls.size());
    EXPECT_EQ(row.rawWrites, endpoint->calls.size());
  }
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
