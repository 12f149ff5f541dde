// The creation date of files and folders against the birth time that statx
// reports, in the current time zone and in one chosen to put the moment in
// the hour after midnight.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <Ostrel/IO.h>

#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

// The expectations below count weeks the US way; fix the default locale
// before the first formatter reads it.
class USWeekRules : public testing::Environment {
 public:
  void SetUp() override { setenv("LC_ALL", "en_US.UTF-8", 1); }
};
testing::Environment* const usWeekRules = testing::AddGlobalTestEnvironment(new USWeekRules);

// The birth time of `path`, or 0 when the file system reports none.
std::time_t BirthTime(const std::string& path) {
  struct statx item {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &item) != 0 ||
      (item.stx_mask & STATX_BTIME) == 0) {
    return 0;
  }
  return item.stx_btime.tv_sec;
}

// The birth time in the pattern's terms, from the C library's local time: the
// US week-based year (weeks start on Sunday, week 1 holds 1 January) and the
// hours counted 1 to 24. Empty without a birth time.
std::string Expected(const std::string& path) {
  const std::time_t birth = BirthTime(path);
  if (birth == 0) {
    return std::string();
  }
  std::tm local{};
  localtime_r(&birth, &local);
  int year = local.tm_year + 1900;
  if (local.tm_mon == 11 && local.tm_mday + (6 - local.tm_wday) > 31) {
    ++year;
  }
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, local.tm_mon + 1, local.tm_mday,
                local.tm_hour == 0 ? 24 : local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

TEST(FileCreationDate, NewFileAndFolderGiveTheirBirthTimeInLocalTime) {
  Testing::TempDir dir;
  const std::string file = dir.File("created.txt");
  const std::string folder = dir.File("Created Folder");
  std::ofstream(file) << "x";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  if (BirthTime(file) == 0) {
    GTEST_SKIP() << "the file system of " << dir.path() << " reports no birth time";
  }
  for (const std::string& path : {file, folder}) {
    const std::string text = GetFileCreationDateString(ioPath(path));
    EXPECT_EQ(19u, text.size()) << path;
    EXPECT_EQ(Expected(path), text) << path;
  }
  // Here the root folder reports a birth time of 0 or none: no date either way.
  EXPECT_EQ(Expected("/"), GetFileCreationDateString(ioPath("/")));
}

TEST(FileCreationDate, ItemsThatCannotBeExaminedGiveNothingAndLogNothing) {
  Testing::TempDir dir;
  Testing::LogCapture log;
  for (const std::string& path : {dir.File("missing"), dir.File("missing/below"), std::string(""),
                                  dir.File("not-utf8-\xff")}) {
    std::string text = "unset";
    EXPECT_NO_THROW(text = GetFileCreationDateString(ioPath(path))) << path;
    EXPECT_EQ("", text) << path;
  }
  EXPECT_TRUE(log.Texts().empty());
}

TEST(FileCreationDate, HourAfterMidnightReads24) {
  Testing::TempDir dir;
  const std::string file = dir.File("midnight");
  std::ofstream(file) << "x";
  const std::time_t birth = BirthTime(file);
  if (birth == 0) {
    GTEST_SKIP() << "the file system of " << dir.path() << " reports no birth time";
  }
  // A whole-hour zone that puts the birth in local hour 0. "Etc/GMT+N" lies
  // N hours behind UTC, "Etc/GMT-N" ahead.
  const int utcHour = static_cast<int>(birth / 3600 % 24);
  const std::string zone = utcHour == 0    ? "Etc/GMT"
                           : utcHour <= 12 ? "Etc/GMT+" + std::to_string(utcHour)
                                           : "Etc/GMT-" + std::to_string(24 - utcHour);
  Testing::ChildProcess child([&] {
    setenv("TZ", zone.c_str(), 1);
    tzset();
    // The parent's formatters may already have read the old zone.
    Platform::NSTimeZone::resetSystemTimeZone();
    const std::string text = GetFileCreationDateString(ioPath(file));
    const std::string expected = Expected(file);
    if (text != expected || text.size() != 19 || text.compare(11, 2, "24") != 0) {
      std::fprintf(stderr, "TZ=%s: got \"%s\", expected \"%s\"\n", zone.c_str(), text.c_str(), expected.c_str());
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(0, child.ExitCode()) << "TZ=" << zone;
}

TEST(FileCreationDate, CallsFromManyThreadsAgree) {
  Testing::TempDir dir;
  const std::string file = dir.File("shared");
  std::ofstream(file) << "x";
  const std::string expected = Expected(file);
  EXPECT_EQ(0, Testing::FailuresOnThreads(4, 20, [&] { return GetFileCreationDateString(ioPath(file)) == expected; }));
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
