// GetCallStackFromSymbols: the frames a throw site records, named from the
// modules' symbol tables.
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/IO.h>

namespace Ostrel {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

__attribute__((noinline)) std::string SymbolStackOfCaller() {
  std::string stack = GetCallStackFromSymbols();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return stack;
}

void TakeSymbolStackInto(std::string* stack) { *stack = SymbolStackOfCaller(); }

// The first frame is the caller, named with its module; no source lines.
TEST(GetCallStackFromSymbols, NamesTheCallersAndTheirModule) {
  const std::string stack = SymbolStackOfCaller();
  EXPECT_THAT(stack, StartsWith(" 0# "));
  const std::string first = stack.substr(0, stack.find('\n'));
  EXPECT_THAT(first, ContainsRegex("SymbolStackOfCaller\\(\\) in /.*SymbolCallStackTest$"));
  EXPECT_THAT(stack, HasSubstr("NamesTheCallersAndTheirModule"));
  EXPECT_THAT(stack, Not(HasSubstr(".cpp:")));
}

TEST(GetCallStackFromSymbols, DescribesTheCallingThread) {
  std::string stack;
  std::thread worker(&TakeSymbolStackInto, &stack);
  worker.join();
  EXPECT_THAT(stack, HasSubstr("TakeSymbolStackInto"));
  EXPECT_THAT(stack, Not(HasSubstr("DescribesTheCallingThread")));
}

// The library's hidden functions are named too: the table read is the full
// symbol table, not the exported names alone.
TEST(GetCallStackFromSymbols, NamesTheLibrarysHiddenFunctions) {
  try {
    Core::DataInputOutputSocket::Connect("unix:/nonexistent-folder/x.sock");
    ADD_FAILURE() << "connected";
  } catch (const Core::IOException& e) {
    const std::string stack = *boost::get_error_info<TagCallStack>(e);
    EXPECT_THAT(stack, StartsWith(" 0# Ostrel::Core::SocketError("));
    EXPECT_THAT(stack, ContainsRegex("Ostrel::Core::DataInputOutputSocket::Connect\\(.* in /"));
    EXPECT_THAT(stack, HasSubstr("NamesTheLibrarysHiddenFunctions"));
  }
}

}  // namespace
}  // namespace Ostrel
