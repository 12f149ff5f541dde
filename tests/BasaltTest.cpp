/*
 * Checks the basic pieces of Ostrel/Basalt.h: the reference count, the recursive lock, the path
 * type and the call stack text. The count and the lock are also tried from several threads, which
 * are joined before their results are read, so plain variables can carry results back. The stack
 * tests depend on helper functions whose names must appear as frames of their own.
 */
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/Basalt.h>

namespace Ostrel {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kThreads = 4;
// Per thread, so 4 threads make 80000 calls of each kind.
constexpr int kRounds = 20000;

TEST(RefCountImpl, StartsAtZeroAndReturnsTheNewCount) {
  RefCountImpl count;
  EXPECT_EQ(0, count.GetRefCountImpl());
  EXPECT_EQ(1, count.AddRefImpl());
  EXPECT_EQ(2, count.AddRefImpl());
  EXPECT_EQ(1, count.ReleaseImpl());
  EXPECT_EQ(0, count.ReleaseImpl());
}

// A lost update would leave the count off, or let two threads (or none) see
// the final 0 that tells an owner to delete itself.
TEST(RefCountImpl, ConcurrentAddAndReleaseLoseNoUpdateAndReachZeroOnce) {
  RefCountImpl count;
  // This reference is held through the first phase, so the paired calls of the threads never bring
  // the count down to 0.
  count.AddRefImpl();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&count] {
      for (int i = 0; i < kRounds; ++i) {
        count.AddRefImpl();
        count.ReleaseImpl();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(1, count.GetRefCountImpl());

  // Starts at 1 for the reference already held: 79999 more make 80000, exactly what the threads
  // release below.
  for (int i = 1; i < kThreads * kRounds; ++i) count.AddRefImpl();
  std::atomic<int> zeros{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&count, &zeros] {
      for (int i = 0; i < kRounds; ++i) {
        // Judged by the returned value; a separate read of the count could show the same 0 to
        // several threads.
        if (count.ReleaseImpl() == 0) ++zeros;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, count.GetRefCountImpl());
  EXPECT_EQ(1, zeros.load());
}

// Recursive on one thread, exclusive between threads.
TEST(LockImpl, RecursiveForItsHolderExclusiveForOthers) {
  LockImpl lock;
  lock.Lock_Impl();
  EXPECT_TRUE(lock.TryLock_Impl());

  // Needs a new thread, since the holder's own attempt would succeed. A lock it gets is released
  // on that same thread, leaving the state as it was.
  const auto tryFromOtherThread = [&lock] {
    bool taken = false;
    std::thread other([&] {
      taken = lock.TryLock_Impl();
      if (taken) lock.Unlock_Impl();
    });
    other.join();
    return taken;
  };
  EXPECT_FALSE(tryFromOtherThread());
  lock.Unlock_Impl();
  EXPECT_FALSE(tryFromOtherThread()) << "one Unlock released two levels";
  lock.Unlock_Impl();
  EXPECT_TRUE(tryFromOtherThread());
}

TEST(IoPath, KeepsTheTextAsGivenFromEveryConstruction) {
  // The doubled slash and the "/./" would vanish if a constructor normalized the path, and the
  // two-byte letters would show a change of encoding.
  const std::string utf8 = "/tmp/d\xC3\xA9j\xC3\xA0//./vu.txt";
  // A typed null, so that the C string constructor is the one called.
  const char* const noText = nullptr;
  EXPECT_EQ(utf8, ioPath(utf8).utf8string());
  EXPECT_EQ(utf8, ioPath(utf8.c_str()).utf8string());
  EXPECT_EQ(utf8, ioPath(std::filesystem::path(utf8)).utf8string());
  EXPECT_EQ(utf8, ioPath(std::filesystem::u8path(utf8)).utf8string());
  EXPECT_EQ("", ioPath(noText).utf8string());
  EXPECT_TRUE(ioPath().empty());

  const ioPath original(utf8);
  ioPath copy = original;
  EXPECT_EQ(original, copy);
  copy = ioPath("other");
  EXPECT_NE(original, copy);
  EXPECT_EQ(utf8, original.utf8string());
}

// Kept out of line so that it has its own frame, the first one the test expects.
__attribute__((noinline)) std::string StackOfCaller() {
  std::string stack = GetCallStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return stack;
}

// Gives the worker thread a named function to look for in its stack.
void TakeStackInto(std::string* stack) { *stack = StackOfCaller(); }

// This build carries debug information: frames name functions with file:line,
// and the first frame is GetCallStack's caller.
TEST(GetCallStack, NamesTheCallersWithFileAndLine) {
  const std::string stack = StackOfCaller();
  EXPECT_THAT(stack, StartsWith(" 0# "));
  const std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_THAT(first, HasSubstr("StackOfCaller"));
  EXPECT_THAT(first, ContainsRegex("BasaltTest\\.cpp:[0-9]+"));
  EXPECT_THAT(stack, HasSubstr("NamesTheCallersWithFileAndLine"));
}

TEST(GetCallStack, DescribesTheCallingThread) {
  std::string stack;
  std::thread worker(&TakeStackInto, &stack);
  worker.join();
  EXPECT_THAT(stack, HasSubstr("TakeStackInto"));
  // The test's own frame is on the thread that started the worker, so it must be absent here.
  EXPECT_THAT(stack, Not(HasSubstr("DescribesTheCallingThread")));
}

}  // namespace
}  // namespace Ostrel
