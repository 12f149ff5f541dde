// Temporary-file and pipe names: their form, the directory they are in, and
// the failure when no name can be made.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Ostrel/Exceptions.h>
#include <Ostrel/IPCTools.h>

#include "ErrorItems.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

// Sets TMPDIR (or unsets it for null) while it lives.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    value ? setenv("TMPDIR", value, 1) : unsetenv("TMPDIR");
  }
  ~ScopedTmpdir() { old_ ? setenv("TMPDIR", old_->c_str(), 1) : unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
std::string FileOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

void ExpectUuidText(const std::string& name) {
  ASSERT_EQ(name.size(), 36u) << name;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(name[i], '-') << name;
    } else {
      EXPECT_TRUE((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')) << name;
    }
  }
  EXPECT_EQ(name[14], '4') << name;
  EXPECT_THAT(std::string("89ab"), ::testing::HasSubstr(std::string(1, name[19]))) << name;
}

TEST(IPCToolsTest, NamesAreFreshUuidPathsInTmpdir) {
  Testing::TempDir dir;
  ScopedTmpdir tmpdir(dir.path().c_str());
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string temp = GenerateTempFileName();
    const std::string pipe = GeneratePipeName();
    for (const std::string& name : {temp, pipe}) {
      EXPECT_EQ(DirectoryOf(name), dir.path());
      ExpectUuidText(FileOf(name));
      struct stat status;
      EXPECT_NE(::lstat(name.c_str(), &status), 0);
      seen.insert(name);
    }
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IPCToolsTest, TmpdirThatIsNoDirectoryFallsBackToTheSystemDirectory) {
  Testing::TempDir dir;
  const std::string file = dir.File("plain");
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  for (const char* value : {file.c_str(), "/no/such/directory", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "(unset)");
    ScopedTmpdir tmpdir(value);
    const std::string name = GenerateTempFileName();
    EXPECT_EQ(DirectoryOf(name), P_tmpdir);
    ExpectUuidText(FileOf(name));
  }
}

void ExpectNoTempName() {
  const auto e = Testing::CatchAs<CoreException>([] { GenerateTempFileName(); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(Testing::ItemsOf(*e), "TagDescription TagCallStack");
  EXPECT_EQ(*boost::get_error_info<TagDescription>(*e), "Failed to generate temp name");
  EXPECT_FALSE(boost::get_error_info<TagCallStack>(*e)->empty());
  EXPECT_EQ(Testing::ThrowFile(*e), "IPCTools.cpp");
}

// A directory whose path leaves no room for the 36 characters of a name.
TEST(IPCToolsTest, DirectoryTooDeepForANameThrows) {
  Testing::TempDir dir;
  std::string deep = dir.path();
  int fd = ::open(deep.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(fd, 0);
  const size_t target = 4070;  // stat-able, but with "/" and a UUID past PATH_MAX
  while (deep.size() < target) {
    const std::string part(std::min<size_t>(200, target - deep.size() - 1), 'd');
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0700), 0);
    const int next = ::openat(fd, part.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + part;
  }
  ::close(fd);
  ScopedTmpdir tmpdir(deep.c_str());
  Testing::LogCapture log;
  ExpectNoTempName();
  EXPECT_TRUE(log.Lines().empty());
}

// A directory the process cannot search. Root searches everything, so a root
// test run checks this in a child that has given up its privileges.
TEST(IPCToolsTest, DirectoryThatCannotBeSearchedThrows) {
  Testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir.File("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0666), 0);
  Testing::ChildProcess child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    ScopedTmpdir tmpdir(locked.c_str());
    ExpectNoTempName();
    return ::testing::Test::HasFailure() ? 11 : 0;
  });
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
