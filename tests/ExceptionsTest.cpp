/*
 * Checks what a caller can rely on when the library throws: which handlers match, which items
 * travel with the exception, and what survives a copy. Two helpers provoke real failures inside
 * the library, and most of the exception tests pass them to a catching helper and inspect the
 * result. The second half covers AddStack, first at compile time for the types it accepts and
 * returns, then at run time for the message it builds. The last test combines it with
 * BOOST_THROW_EXCEPTION.
 */
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/info.hpp>
#include <boost/exception_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "ErrorItems.h"

namespace Ostrel {
namespace Core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Testing::CatchAs;
using Testing::ItemsOf;
using Testing::ThrowFile;
using Testing::ThrowFunction;

// Two real throw sites of the library: one with a single item, one with
// three, a call stack among them.
void ThrowSeekPastEnd() {
  // The string has length 0, so position 7 lies past its end, and 7 is the value the tests look
  // for in the seek item. The string is declared first so that it outlives the input reading from
  // it.
  const std::string empty;
  DataInputString::Create(&empty)->SetPosition(7);
}

void ThrowMissingFile() { DataInputFile::Create("/nonexistent-folder/missing"); }

// True only if a handler for Catch matches. Another exception and no exception at all both give
// false, so a false result means something only beside a true one for the same thrower. A base
// inherited ambiguously would not match either.
template <class Catch>
bool CaughtAs(void (*thrower)()) {
  try {
    thrower();
  } catch (const Catch&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Thrown inside libOstrel.io, caught here: the type information is shared
// across the library boundary, so every base catches.
TEST(Exceptions, LibraryThrowIsCaughtByEveryBase) {
  EXPECT_TRUE(CaughtAs<IOException>(&ThrowSeekPastEnd));
  EXPECT_TRUE(CaughtAs<CoreException>(&ThrowSeekPastEnd));
  EXPECT_TRUE(CaughtAs<Exception>(&ThrowSeekPastEnd));
  EXPECT_TRUE(CaughtAs<std::exception>(&ThrowSeekPastEnd));
  EXPECT_TRUE(CaughtAs<boost::exception>(&ThrowSeekPastEnd));
  // The checks above have shown that the thrower does throw, so false here means the type did not
  // match.
  EXPECT_FALSE(CaughtAs<std::logic_error>(&ThrowSeekPastEnd));
}

// Callers read the items; what() is the standard library's default text.
TEST(Exceptions, WhatGivesNoMessageOfItsOwn) {
  // The text is implementation-defined, so it is asked of the standard library instead of being
  // written out.
  const std::string noMessage = std::exception().what();
  const std::optional<IOException> io = CatchAs<IOException>(&ThrowMissingFile);
  ASSERT_TRUE(io);
  EXPECT_EQ(noMessage, io->what());
  EXPECT_EQ("Can not open file for reading", *boost::get_error_info<TagDescription>(*io));

  // Even an exception that carries a description keeps the default text; the description is
  // reached through its item.
  const std::optional<CoreException> core =
      CatchAs<CoreException>([] { BOOST_THROW_EXCEPTION(CoreException() << TagDescription("core")); });
  ASSERT_TRUE(core);
  EXPECT_EQ(noMessage, core->what());
}

// A copy taken with boost::current_exception rethrows as the same class,
// with the same items and the same throw site.
TEST(Exceptions, CurrentExceptionCopyRethrowsWithItsItems) {
  for (void (*thrower)() : {&ThrowSeekPastEnd, &ThrowMissingFile}) {
    boost::exception_ptr copy;
    std::string items;
    std::string function;
    try {
      thrower();
    } catch (const IOException& e) {
      // Must be taken inside the handler, while the exception is current. The items and function
      // are rendered to text here too, because the reference ends with the handler.
      copy = boost::current_exception();
      items = ItemsOf(e);
      function = ThrowFunction(e);
    }
    ASSERT_TRUE(copy);
    SCOPED_TRACE(function);

    // The original is gone by now, so whatever is found from here on was carried by the copy.
    const std::optional<IOException> again = CatchAs<IOException>([&] { boost::rethrow_exception(copy); });
    ASSERT_TRUE(again);
    EXPECT_EQ(items, ItemsOf(*again));
    EXPECT_EQ(function, ThrowFunction(*again));
    // get_error_info gives null for an absent item, so the presence of a seek position tells which
    // of the two throwers ran.
    if (const unsigned long long* seek = boost::get_error_info<IOException::TagSeek>(*again)) {
      EXPECT_EQ(7u, *seek);
    } else {
      EXPECT_EQ("/nonexistent-folder/missing", *boost::get_error_info<TagFilename>(*again));
      EXPECT_EQ("Can not open file for reading", *boost::get_error_info<TagDescription>(*again));
      EXPECT_THAT(*boost::get_error_info<TagCallStack>(*again), HasSubstr("DataInputFile::Create"));
    }
  }
}

TEST(Exceptions, DiagnosticInformationShowsThrowSiteAndItems) {
  const std::optional<IOException> e = CatchAs<IOException>(&ThrowSeekPastEnd);
  ASSERT_TRUE(e);
  const std::string text = boost::diagnostic_information(*e);
  EXPECT_THAT(text, HasSubstr("DataInputString.cpp("));
  EXPECT_THAT(text, HasSubstr("DataInputString::SetPosition"));
  // Matches only the end of the tag's printed type name, leaving its qualification open.
  EXPECT_THAT(text, HasSubstr("TagSeekTag*] = 7"));
}

template <class E, class = void>
struct TakesStack : std::false_type {};
// Chosen only when AddStack accepts a const E&; otherwise substitution fails quietly and the
// primary template answers false. The cast to void makes the type equal the default argument
// whatever AddStack returns.
template <class E>
struct TakesStack<E, decltype(void(AddStack(std::declval<const E&>())))> : std::true_type {};

static_assert(TakesStack<std::invalid_argument>::value, "AddStack serves logic errors");
static_assert(TakesStack<std::length_error>::value, "AddStack serves every logic error");
static_assert(!TakesStack<std::runtime_error>::value, "AddStack is not offered for other exceptions");
// An exact comparison: returning a base such as std::logic_error would cut the class down and fail
// to compile here.
static_assert(std::is_same<decltype(AddStack(std::invalid_argument(""))), const std::invalid_argument>::value,
              "AddStack keeps the class");

TEST(AddStack, AppendsALineBreakAndTheCallStackToTheMessage) {
  // The temporary exception lives until the end of this statement, long enough for its text to be
  // copied into the string.
  const std::string empty = AddStack(std::invalid_argument("")).what();
  // An empty message still gets the line break, so the stack starts on the second line in every
  // case tested here.
  EXPECT_THAT(empty, StartsWith("\n 0# "));
  EXPECT_THAT(empty, HasSubstr("ExceptionsTest.cpp:"));

  const std::string message = AddStack(std::invalid_argument("volumePath is empty")).what();
  EXPECT_THAT(message, StartsWith("volumePath is empty\n 0# "));
}

// The form the volume queries throw: a std::invalid_argument that is also a
// boost::exception with its throw site.
TEST(AddStack, ThrownWithBoostThrowExceptionIsBothKinds) {
  const auto thrower = [] { BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty"))); };
  const std::optional<std::invalid_argument> caught = CatchAs<std::invalid_argument>(thrower);
  ASSERT_TRUE(caught);
  EXPECT_THAT(caught->what(), StartsWith("deviceId is empty\n"));

  // Thrown a second time because the copy above is a plain std::invalid_argument; the throw site
  // is reachable only through the boost::exception side.
  try {
    thrower();
    ADD_FAILURE() << "nothing thrown";
  } catch (const boost::exception& e) {
    EXPECT_EQ("ExceptionsTest.cpp", ThrowFile(e));
    // The stack is part of the message and not an item, so the list of items stays empty.
    EXPECT_EQ("", ItemsOf(e));
  }
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
