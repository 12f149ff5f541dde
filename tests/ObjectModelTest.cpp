/*
 * Checks the reference counting, construction failure, default Cancel and locking behind the
 * library's input and output interfaces. Probe classes built on RefCounted report through counters
 * that the test owns, so the outcome can still be read once the object is gone. String-backed
 * endpoints serve where real positions, reads and locks are needed. The tests share no state.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/IO.h>

namespace Ostrel {
namespace Core {
namespace {

// Reachable as an input and as an output; counts its destructions.
class DuplexProbe : public RefCounted<IByteDataInputOutput> {
 public:
  explicit DuplexProbe(int* destroyed) : destroyed_(destroyed) {}
  ioSize Read(byte* /*buffer*/, ioSize /*size*/) override { return 0; }
  ioSize Write(const byte* /*buffer*/, ioSize size) override { return size; }

 protected:
  // Runs when the last reference goes. It writes through the pointer, so the int must outlive the
  // probe.
  ~DuplexProbe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(ObjectModel, FreshObjectHasOneReferenceAndCopiesShareIt) {
  std::string text = "abc";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&text);
  EXPECT_EQ(1, input->GetRefCount());
  boost::intrusive_ptr<IByteDataInput> same = input;
  // The converted pointer counts on the same object, so the first pointer sees 2.
  EXPECT_EQ(2, input->GetRefCount());
}

TEST(ObjectModel, AddRefAndReleaseReturnTheCountAndTheLastReleaseDestroys) {
  int destroyed = 0;
  // detach() gives up the pointer's reference without releasing it, so the test now owns that one
  // count and must release it by hand.
  const IRefCountable* object = MakeObject<IByteDataInputOutput, DuplexProbe>(&destroyed).detach();
  EXPECT_EQ(1, object->GetRefCount());
  EXPECT_EQ(2, object->AddRef());
  EXPECT_EQ(1, object->Release());
  EXPECT_EQ(0, destroyed);
  // After this call the pointer dangles; only the returned 0 and the outside counter may be looked
  // at.
  EXPECT_EQ(0, object->Release());
  EXPECT_EQ(1, destroyed);
}

// Whichever interface lets go last, the object dies once, with its last pointer.
TEST(ObjectModel, TwoInterfacesShareOneCount) {
  for (const bool inputGoesLast : {false, true}) {
    SCOPED_TRACE(inputGoesLast ? "input goes last" : "output goes last");
    int destroyed = 0;
    boost::intrusive_ptr<IByteDataInputOutput> made = MakeObject<IByteDataInputOutput, DuplexProbe>(&destroyed);
    boost::intrusive_ptr<IByteDataInput> input = made;
    boost::intrusive_ptr<IByteDataOutput> output = made;
    // Without this reset the count below would be 3, and the object would outlive both interface
    // pointers.
    made.reset();
    // The two interface pointers may hold different addresses, so both are converted to the common
    // base before comparing. Equality means there is one base, and so one count.
    EXPECT_EQ(static_cast<const IRefCountable*>(input.get()), static_cast<const IRefCountable*>(output.get()));
    EXPECT_EQ(2, output->GetRefCount());

    if (inputGoesLast) {
      output.reset();
    } else {
      input.reset();
    }
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(1, inputGoesLast ? input->GetRefCount() : output->GetRefCount());
    // One of the two is null already, and resetting a null pointer does nothing.
    input.reset();
    output.reset();
    EXPECT_EQ(1, destroyed);
  }
}

struct ConstructionFailed {
  int code;
};

// Its members, one holding memory, are built before the constructor throws;
// the sanitizer build reports it if anything of the object leaks.
class ThrowingProbe : public RefCounted<IByteDataInput> {
 public:
  struct Counts {
    int built = 0;
    int alive = 0;
  };

  // Members are built in declaration order, payload_ and then tracked_, before the body throws.
  // The language then destroys both, though the destructor of ThrowingProbe itself never runs.
  ThrowingProbe(int code, Counts* counts) : payload_(64 * 1024, 0x5a), tracked_(counts) {
    throw ConstructionFailed{code};
  }
  ioSize Read(byte* /*buffer*/, ioSize /*size*/) override { return 0; }

 private:
  struct Tracked {
    explicit Tracked(Counts* c) : counts(c) {
      ++counts->built;
      ++counts->alive;
    }
    ~Tracked() { --counts->alive; }
    Counts* counts;
  };
  std::vector<byte> payload_;
  Tracked tracked_;
};

TEST(ObjectModel, ConstructorThrowingInsideCreatePassesItsExceptionAndLeavesNothing) {
  ThrowingProbe::Counts counts;
  boost::intrusive_ptr<IByteDataInput> made;
  try {
    made = MakeObject<IByteDataInput, ThrowingProbe>(17, &counts);
    FAIL() << "the constructor's exception did not pass";
  } catch (const ConstructionFailed& e) {
    EXPECT_EQ(17, e.code);
  }
  // The throw came before the assignment, so the pointer is still null. Tracked was built once and
  // destroyed during unwinding: built 1, alive 0.
  EXPECT_FALSE(made);
  EXPECT_EQ(1, counts.built);
  EXPECT_EQ(0, counts.alive);
}

TEST(ObjectModel, DefaultCancelChangesNothing) {
  std::string text = "abcdef";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&text);
  input->SetPosition(2);
  static_cast<IByteDataInput&>(*input).Cancel();
  byte two[2] = {};
  ASSERT_EQ(2u, input->Read(two, 2));
  // Position 2 of "abcdef" is 'c', so Cancel neither moved the position nor stopped later reads.
  EXPECT_EQ('c', two[0]);

  boost::intrusive_ptr<IDataOutput> output = DataOutputString::Create(&text);
  output->SetPosition(4);
  static_cast<IByteDataOutput&>(*output).Cancel();
  EXPECT_EQ(4u, output->GetPosition());
  EXPECT_EQ("abcdef", text);
}

// The lock belongs to the callers: while one thread holds it, another cannot
// take it, yet the endpoint's own operations run unhindered.
TEST(ObjectModel, EndpointLockExcludesOtherThreadsButNotOperations) {
  std::string text = "0123456789";
  boost::intrusive_ptr<IDataInput> input = DataInputString::Create(&text);
  input->Lock();

  bool triedWhileHeld = true;
  std::string readWhileHeld;
  std::thread other([&] {
    triedWhileHeld = input->TryLock();
    input->SetPosition(3);
    byte buffer[4] = {};
    // The returned count ends the range, so only bytes actually read reach the string: four from
    // position 3, "3456".
    readWhileHeld.assign(buffer, buffer + input->Read(buffer, sizeof buffer));
  });
  other.join();
  EXPECT_FALSE(triedWhileHeld);
  EXPECT_EQ("3456", readWhileHeld);

  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    input->Lock();
    locked = true;
    input->Unlock();
  });
  // Gives the waiter time to reach Lock. If it starts late, the check below still passes, so a
  // slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(locked) << "Lock did not wait for the holder";
  input->Unlock();
  waiter.join();
  EXPECT_TRUE(locked);

  bool triedAfterUnlock = false;
  std::thread later([&] {
    triedAfterUnlock = input->TryLock();
    if (triedAfterUnlock) input->Unlock();
  });
  later.join();
  EXPECT_TRUE(triedAfterUnlock);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
