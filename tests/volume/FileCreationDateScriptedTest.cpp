// The creation-date query when Foundation raises: nothing escapes, nothing is
// logged, and the call's own pool takes every object with it.

#include <gtest/gtest.h>

#include <Ostrel/FileCreationDate.h>
#include <Ostrel/Platform/Foundation.h>

#include "ScriptedPlatform.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

TEST(FileCreationDateScripted, FoundationExceptionsAreDroppedWithEverythingTheCallMade) {
  Platform::Testing::ScriptedPlatform script;
  Testing::TempDir dir;
  Testing::LogCapture log;
  Platform::NSAutoreleasePool callersPool;
  const long before = Platform::Testing::LiveObjects();

  script.raiseOnAttributes = true;
  std::string text = "unset";
  EXPECT_NO_THROW(text = GetFileCreationDateString(ioPath(dir.path())));
  EXPECT_EQ("", text);
  EXPECT_EQ(before, Platform::Testing::LiveObjects()) << "the call's pool drains on a raise too";

  script.raiseOnAttributes = false;
  GetFileCreationDateString(ioPath(dir.path()));
  EXPECT_EQ(before, Platform::Testing::LiveObjects()) << "nothing lands in the caller's pool";
  EXPECT_TRUE(log.Texts().empty());
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
