// The stand-in layer itself: what its string, pool, formatter, mount-table and
// device-node operations give, where the queries depend on the details.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Ostrel/Platform/CoreServices.h>
#include <Ostrel/Platform/DeviceNode.h>
#include <Ostrel/Platform/Foundation.h>
#include <Ostrel/Platform/IOKit.h>

#include "DeepTree.h"
#include "Internal.h"
#include "MountInfo.h"
#include "PrivateMounts.h"
#include "ScriptedPlatform.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Platform {
namespace {

// Tables of inputs go through the layer's calls and come back as std::string for comparison: S
// makes a layer string, and Text and Texts read strings and arrays back. Fixture tests share one
// pool per test for autoreleased objects, while the pool and registry tests open their own so they
// can count. The mount tests build up from parsing one line, through walks by index from 1 until
// nsvErr, to counting table readings and changing mounts in a private namespace. The last tests
// cover overlong paths, device nodes with their errno values, and registry handles, whose lookups
// must each be paired with a release.
NSString* S(const char* text) { return NSString::stringWithUTF8String(text); }

// Nil becomes "(nil)", so a failed call can be told from one that gave an empty string, and a null
// pointer is never called through.
std::string Text(const NSString* string) { return string == nullptr ? "(nil)" : string->UTF8String(); }

// The array must not be null; a caller whose listing may fail has to check before calling, as the
// long-path test does.
std::vector<std::string> Texts(const NSArray* array) {
  std::vector<std::string> texts;
  for (NSUInteger i = 0; i < array->count(); ++i) {
    // The cast is unchecked, so this helper is only for arrays that hold strings.
    texts.push_back(Text(static_cast<const NSString*>(array->objectAtIndex(i))));
  }
  return texts;
}

// GoogleTest builds a fresh fixture for each test, so strings autoreleased in one test body are
// gone before the next begins.
class PlatformLayer : public ::testing::Test {
 protected:
  NSAutoreleasePool pool_;
};

// No row needs its folders to exist. In "a/../../b" the first ".." cancels "a", and the second has
// nothing left to cancel, so a relative path keeps it and gives "../b"; "/../.." stops at the root
// instead. A tilde with an unknown user stays as written.
TEST_F(PlatformLayer, StandardizingCleansPathsLexically) {
  const char* home = std::getenv("HOME");
  // This must stop the test before the table is built, because a std::string made from a null HOME
  // is undefined behaviour.
  ASSERT_NE(nullptr, home) << "the tilde rows need HOME";
  const struct {
    std::string path;
    std::string clean;
  } cases[] = {
      {"/Volumes/DVD/./VIDEO_TS//", "/Volumes/DVD/VIDEO_TS"},
      {"/Volumes/X/../DVD/VIDEO_TS", "/Volumes/DVD/VIDEO_TS"},
      {"/../..", "/"},
      {"/", "/"},
      {"a/../../b", "../b"},
      {"./", "."},
      {"", ""},
      {"~", home},
      {"~/Movies", std::string(home) + "/Movies"},
      {"~ostrel-no-such-user/x", "~ostrel-no-such-user/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.clean, Text(S(c.path.c_str())->stringByStandardizingPath())) << c.path;
  }
}

TEST_F(PlatformLayer, ComponentsExtensionsAndJoins) {
  // The leading slash counts as a component of its own, while doubled and trailing slashes add
  // none, so "a//b/" gives just "a" and "b".
  EXPECT_EQ((std::vector<std::string>{"/", "Volumes", "DVD", "x"}), Texts(S("/Volumes/DVD/x")->pathComponents()));
  EXPECT_EQ((std::vector<std::string>{"/"}), Texts(S("/")->pathComponents()));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Texts(S("a//b/")->pathComponents()));
  EXPECT_EQ(std::vector<std::string>{}, Texts(S("")->pathComponents()));

  // The extension is what follows the last dot of the last component. A dot that begins the name
  // does not count, nor does one in a parent folder, and a trailing slash is ignored:
  // "/x/DISC.ifo/" still gives "ifo".
  const struct {
    const char* path;
    const char* extension;
  } extensions[] = {
      {"VTS_01_0.IFO", "IFO"}, {"/a/b.tar.gz", "gz"}, {".profile", ""},
      {"/a.b/c", ""},          {"name.", ""},         {"/x/DISC.ifo/", "ifo"},
  };
  for (const auto& c : extensions) {
    EXPECT_EQ(c.extension, Text(S(c.path)->pathExtension())) << c.path;
  }

  // A join leaves exactly one slash between the parts, whichever side brings it, and an empty part
  // adds no slash at all.
  const struct {
    const char* base;
    const char* component;
    const char* joined;
  } joins[] = {
      {"/tmp", "x", "/tmp/x"}, {"/tmp/", "x", "/tmp/x"}, {"/", "x", "/x"},
      {"", "x", "x"},          {"/tmp", "/x", "/tmp/x"}, {"/tmp", "", "/tmp"},
  };
  for (const auto& c : joins) {
    EXPECT_EQ(c.joined, Text(S(c.base)->stringByAppendingPathComponent(S(c.component)))) << c.base << " + " << c.component;
  }
}

TEST_F(PlatformLayer, ComparesAndSearchesByUnits) {
  EXPECT_EQ(NSOrderedSame, S("IfO")->caseInsensitiveCompare(S("ifo")));
  // Folding changes the length here: the sharp s has to match two letters, seven units against
  // six. The literal is split because an "e" straight after \x9f would be read as another hex
  // digit.
  EXPECT_EQ(NSOrderedSame, S("STRASSE")->caseInsensitiveCompare(S("stra\xc3\x9f" "e")));
  // The last letters decide, "o" before "p". A comparison of raw characters would put lowercase
  // "i" after "I" and give the opposite order.
  EXPECT_EQ(NSOrderedAscending, S("ifo")->caseInsensitiveCompare(S("IFP")));

  // The match at 0 with length 13 is only a prefix: "/Volumes/Data" is found in a path on
  // "/Volumes/Data 2". A caller testing for a volume has to look at what follows the match too.
  const NSRange found = S("/Volumes/Data 2/x")->rangeOfString(S("/Volumes/Data"));
  EXPECT_EQ(0u, found.location);
  EXPECT_EQ(13u, found.length);
  EXPECT_EQ(NSNotFound, S("/Volumes/Data")->rangeOfString(S("Data 2")).location);
  // An empty needle is not found, unlike std::string::find, which would answer 0.
  EXPECT_EQ(NSNotFound, S("abc")->rangeOfString(S("")).location);
  // Units, not bytes: "é" is one unit.
  EXPECT_EQ(1u, S("\xc3\xa9/x")->rangeOfString(S("/")).location);
}

TEST_F(PlatformLayer, StringsFromTextFormatsAndEncodings) {
  // The byte 0xff cannot occur in UTF-8, and the whole string becomes nil, not a shortened one. A
  // null pointer is a different case and raises.
  EXPECT_EQ(nullptr, S("/Volumes/\xff"));
  EXPECT_THROW(NSString::stringWithUTF8String(nullptr), NSException);

  EXPECT_EQ("/dev/rdisk2", Text(NSString::stringWithFormat("%@%@", S("/dev/r"), S("disk2"))));
  // A null argument prints as "(null)", the layer's own text, which is not the "(nil)" that Text
  // writes for a null string.
  EXPECT_EQ("100% (null)", Text(NSString::stringWithFormat("100%% %@", static_cast<const NSString*>(nullptr))));
  // A specifier that does not fit its argument raises, and so does a format with more specifiers
  // than arguments.
  EXPECT_THROW(NSString::stringWithFormat("%d", S("x")), NSException);
  EXPECT_THROW(NSString::stringWithFormat("%@ %@", S("one")), NSException);

  // There is no terminator in this array, so the length passed with it is what ends the string.
  const char16_t name[] = {u'D', u'a', u't', u'a'};
  EXPECT_EQ("Data", Text(NSString::stringWithCharacters(name, 4)));
  // A character outside ASCII makes the conversion fail with null; nothing is dropped or replaced.
  EXPECT_EQ(nullptr, S("/dev/r\xc3\xa9")->cStringUsingEncoding(NSASCIIStringEncoding));
  EXPECT_STREQ("/dev/rdisk1", S("/dev/rdisk1")->cStringUsingEncoding(NSASCIIStringEncoding));
}

TEST(AutoreleasePool, ReleasesAtDrainInnermostFirst) {
  const long before = Testing::LiveObjects();
  {
    NSAutoreleasePool outer;
    const NSString* kept = S("kept");
    // This reference is the test's own, on top of the one the pool will drop, so the string
    // survives the drain until the release below.
    kept->retain();
    {
      NSAutoreleasePool inner;
      S("inner");
      // The two are the strings "kept" and "inner"; the pools themselves are not counted.
      EXPECT_EQ(before + 2, Testing::LiveObjects());
    }
    EXPECT_EQ(before + 1, Testing::LiveObjects());
    outer.drain();
    EXPECT_EQ(before + 1, Testing::LiveObjects()) << "a retained object outlives the pool";
    kept->release();
  }
  EXPECT_EQ(before, Testing::LiveObjects());
}

// YYYY is the year that owns the week, while MM and dd stay with the calendar, so 30 December 2024
// prints as 2025-12-30. The locale decides where weeks begin and which year owns them. kk runs
// from 1 to 24, so half past midnight prints as 24:30 with the day unchanged.
TEST_F(PlatformLayer, FormatterUsesWeekBasedYearAndHoursFromOne) {
  const struct {
    const char* locale;
    double seconds;  // UTC
    const char* text;
  } cases[] = {
      // Monday 2024-12-30 12:00: both week rules put that week in 2025.
      {"en_US", 1735560000, "2025-12-30 12:00:00"},
      {"de_DE", 1735560000, "2025-12-30 12:00:00"},
      // Sunday 2024-12-29, 00:30:15: the US week (Sunday first) holds 1 January.
      {"en_US", 1735432215, "2025-12-29 24:30:15"},
      {"de_DE", 1735432215, "2024-12-29 24:30:15"},
      // Friday 2021-01-01: ISO weeks give it to the last week of 2020.
      {"en_US", 1609502400, "2021-01-01 12:00:00"},
      {"de_DE", 1609502400, "2020-01-01 12:00:00"},
  };
  for (const auto& c : cases) {
    // Made with new, the formatter belongs to the test and not to the pool, hence the release at
    // the end of each row.
    NSDateFormatter* formatter = new NSDateFormatter;
    formatter->setDateFormat(S("YYYY-MM-dd kk:mm:ss"));
    formatter->setLocale(NSLocale::localeWithLocaleIdentifier(S(c.locale)));
    // A fixed zone keeps the expected texts independent of the machine's own.
    formatter->setTimeZone(NSTimeZone::timeZoneWithName(S("UTC")));
    EXPECT_EQ(c.text, Text(formatter->stringFromDate(NSDate::dateWithTimeIntervalSince1970(c.seconds))))
        << c.locale << " " << c.seconds;
    EXPECT_EQ(nullptr, formatter->stringFromDate(nullptr));
    formatter->release();
  }
  EXPECT_EQ(nullptr, NSTimeZone::timeZoneWithName(S("Nowhere/Atlantis")));
}

// The fields before " - " vary in number, two optional ones in the first row and none in the
// second, so the parser has to find the separator. An escape takes exactly three octal digits:
// "Data\0402" is "Data", a space, then "2". Only a mount directly under /Volumes is named by its
// last component; others keep the full path as their name.
TEST(MountInfo, LinesBecomeVolumes) {
  using Internal::ParseMountInfoLine;
  const struct {
    const char* line;
    const char* mountPoint;
    const char* name;
    const char* source;
    const char* serverAddress;  // dotted, "unknown" or "" for a local one
  } cases[] = {
      {"36 35 98:0 / /Volumes/Data\\0402 rw,noatime master:1 shared:2 - ext4 /dev/sdb1 rw,errors=continue",
       "/Volumes/Data 2", "Data 2", "/dev/sdb1", ""},
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw", "/", "/", "/dev/vda", ""},
      {"40 28 0:45 / /Volumes/a/b rw - ext4 /dev/sdc1 rw", "/Volumes/a/b", "/Volumes/a/b", "/dev/sdc1", ""},
      {"41 28 0:46 / /Volumes/ rw - tmpfs tmpfs rw", "/Volumes/", "/Volumes/", "tmpfs", ""},
      {"50 28 0:47 / /mnt/share rw - nfs4 srv:/export rw,vers=4.2,addr=192.168.1.20", "/mnt/share", "/mnt/share",
       "srv:/export", "192.168.1.20"},
      {"51 28 0:48 / /Volumes/Share rw - cifs //srv/share\\040one rw,vers=3.0", "/Volumes/Share", "Share",
       "//srv/share one", "unknown"},
      {"52 28 0:49 / /Volumes/Home rw - fuse.sshfs me@host: rw", "/Volumes/Home", "Home", "me@host:", "unknown"},
  };
  for (const auto& c : cases) {
    const std::optional<Internal::MountEntry> entry = ParseMountInfoLine(c.line);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(entry.has_value()) << c.line;
    EXPECT_EQ(c.mountPoint, entry->mountPoint) << c.line;
    EXPECT_EQ(c.name, Internal::VolumeName(entry->mountPoint)) << c.line;
    EXPECT_EQ(c.source, entry->source) << c.line;
    const std::string expected = c.serverAddress;
    const std::uint32_t address = Internal::ServerAddress(*entry);
    if (expected.empty()) {
      EXPECT_EQ(0u, address) << c.line;
    } else if (expected == "unknown") {
      // Zero marks a local volume, so a network mount that gives no address must still answer
      // something other than zero.
      EXPECT_NE(0u, address) << c.line;
    } else {
      // inet_addr returns network byte order, so the address is expected in that order as well.
      EXPECT_EQ(inet_addr(c.serverAddress), address) << c.line;
    }
  }
  EXPECT_EQ(254u, ParseMountInfoLine("28 1 254:3 / / rw - ext4 /dev/vda rw")->major);
  EXPECT_FALSE(ParseMountInfoLine("not a mount line").has_value());
  // A line without the lone "-" is rejected whole, even though its other fields look right.
  EXPECT_FALSE(ParseMountInfoLine("28 1 254:0 / / rw shared:1 ext4 /dev/vda rw").has_value());
}

TEST(FileManagerLinux, WalksEveryMountAndEndsWithNoSuchVolume) {
  const std::size_t mounts = Internal::ReadMountInfo().size();
  ASSERT_GT(mounts, 0u);
  ItemCount index = 1;
  FSVolumeRefNum volume = kFSInvalidVolumeRefNum;
  // The index ends one past the last volume that answered, so index - 1 volumes were seen.
  for (; FSGetVolumeInfo(kFSInvalidVolumeRefNum, index, &volume, kFSVolInfoNone, nullptr, nullptr, nullptr) == noErr;
       ++index) {
  }
  // Mounts may come and go while the walk runs; the order of magnitude holds.
  EXPECT_NEAR(static_cast<double>(mounts), static_cast<double>(index - 1), 2.0);
  // The extra 100 keeps the index past the end even if a few mounts appear after the walk.
  EXPECT_EQ(nsvErr, FSGetVolumeInfo(kFSInvalidVolumeRefNum, index + 100, &volume, kFSVolInfoNone, nullptr, nullptr,
                                    nullptr));
  // With no volume given, index 0 names nothing and is a bad parameter, which is a different
  // answer from running off the end.
  EXPECT_EQ(paramErr, FSGetVolumeInfo(kFSInvalidVolumeRefNum, 0, &volume, kFSVolInfoNone, nullptr, nullptr, nullptr));

  GetVolParmsInfoBuffer parms;
  ASSERT_EQ(noErr, FSGetVolumeInfo(kFSInvalidVolumeRefNum, 1, &volume, kFSVolInfoNone, nullptr, nullptr, nullptr));
  EXPECT_EQ(noErr, FSGetVolumeParms(volume, &parms, sizeof parms));
  // A buffer one byte short is refused, not partly filled.
  EXPECT_EQ(paramErr, FSGetVolumeParms(volume, &parms, sizeof parms - 1));
  EXPECT_EQ(nsvErr, FSGetVolumeParms(-12345, &parms, sizeof parms));
}

// What each call sequence costs in readings of the mount table: a walk reads
// it once, and nothing outside a walk answers from an old reading.
TEST(FileManagerLinux, AWalkReadsTheMountTableOnce) {
  // kParms asks about the volume the last index call gave, kFirstsParms about the one at index 1
  // whatever came before, and kWalk goes from 1 to the end. Only kIndex uses the step's index.
  enum Kind { kIndex, kParms, kFirstsParms, kWalk };
  struct Step {
    Kind kind;
    ItemCount index;
  };
  // One reading serves while the index rises by one and each volume's parameters are asked once.
  // Anything else reads again: in "another volume's parameters first", index 2 reads, the first
  // volume's parameters read again, and by then the walk is over, so the last call reads a third
  // time.
  const struct {
    const char* label;
    std::vector<Step> steps;
    long reads;
  } cases[] = {
      {"a whole walk, each volume's parameters after it", {{kWalk, 0}}, 1},
      {"two walks", {{kWalk, 0}, {kWalk, 0}}, 2},
      {"a walk stopped and one begun at 1",
       {{kIndex, 1}, {kParms, 0}, {kIndex, 2}, {kParms, 0}, {kIndex, 1}, {kParms, 0}},
       2},
      {"index 1 twice", {{kIndex, 1}, {kIndex, 1}}, 2},
      {"an index skipped", {{kIndex, 1}, {kIndex, 3}}, 2},
      {"a walk begun past 1", {{kIndex, 2}, {kParms, 0}, {kIndex, 3}, {kParms, 0}}, 1},
      {"a volume's parameters asked twice", {{kIndex, 1}, {kParms, 0}, {kParms, 0}}, 2},
      {"another volume's parameters first", {{kIndex, 2}, {kFirstsParms, 0}, {kParms, 0}}, 3},
      {"parameters outside a walk", {{kFirstsParms, 0}}, 1},
  };
  FSVolumeRefNum first = kFSInvalidVolumeRefNum;
  // Fetched before the loop, so that this reading is not charged to any row.
  ASSERT_EQ(noErr, FSGetVolumeInfo(kFSInvalidVolumeRefNum, 1, &first, kFSVolInfoNone, nullptr, nullptr, nullptr));
  GetVolParmsInfoBuffer parms;
  for (const auto& c : cases) {
    // Past the last volume: no walk is left on this thread.
    FSVolumeRefNum volume = kFSInvalidVolumeRefNum;
    ASSERT_EQ(nsvErr, FSGetVolumeInfo(kFSInvalidVolumeRefNum, 100000, &volume, kFSVolInfoNone, nullptr, nullptr,
                                      nullptr));
    // Taken after the call that ends any earlier walk, because that call may read the table
    // itself.
    const long before = Internal::MountInfoReadCount();
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case kIndex:
          EXPECT_EQ(noErr, FSGetVolumeInfo(kFSInvalidVolumeRefNum, step.index, &volume, kFSVolInfoNone, nullptr,
                                           nullptr, nullptr))
              << c.label;
          break;
        case kParms:
          EXPECT_EQ(noErr, FSGetVolumeParms(volume, &parms, sizeof parms)) << c.label;
          break;
        case kFirstsParms:
          EXPECT_EQ(noErr, FSGetVolumeParms(first, &parms, sizeof parms)) << c.label;
          break;
        case kWalk:
          // The call that fails at the end of the table belongs to the walk too and must not cost
          // another reading.
          for (ItemCount index = 1; FSGetVolumeInfo(kFSInvalidVolumeRefNum, index, &volume, kFSVolInfoNone, nullptr,
                                                    nullptr, nullptr) == noErr;
               ++index) {
            EXPECT_EQ(noErr, FSGetVolumeParms(volume, &parms, sizeof parms)) << c.label << " at " << index;
          }
          break;
      }
    }
    EXPECT_EQ(c.reads, Internal::MountInfoReadCount() - before) << c.label;
  }
}

// Mounts made and removed in a namespace of the test's own: a volume gone
// since a walk is gone for the calls after it, and a walk begun at 1 sees the
// table as it is.
TEST(FileManagerLinux, LaterCallsSeeMountsThatChangedSinceAWalk) {
  Ostrel::Testing::TempDir dir;
  // The mount table holds resolved paths and the match is by text, so a temporary folder reached
  // through a link would never be found without canonical.
  const std::string folder = std::filesystem::canonical(dir.path()).string() + "/mount";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  // The index of the volume mounted at `folder` in a walk begun at 1, or 0;
  // each volume's parameters asked after it, as the queries ask.
  const auto find = [&folder](FSVolumeRefNum* found) -> ItemCount {
    for (ItemCount index = 1;; ++index) {
      FSVolumeRefNum volume = kFSInvalidVolumeRefNum;
      HFSUniStr255 name{};
      if (FSGetVolumeInfo(kFSInvalidVolumeRefNum, index, &volume, kFSVolInfoNone, nullptr, &name, nullptr) != noErr) {
        return 0;
      }
      GetVolParmsInfoBuffer parms;
      // The folder is not directly under /Volumes, so the volume's name is its whole mount point
      // and can be compared with the path. The name carries a length, which bounds the conversion.
      if (FSGetVolumeParms(volume, &parms, sizeof parms) == noErr &&
          Internal::EncodeUTF8(std::u16string(name.unicode, name.length)) == folder) {
        *found = volume;
        return index;
      }
    }
  };
  // The steps run in a child process and report through its exit code: 0 if all held, otherwise
  // the number of the step that failed. kNoPrivateMounts has to stay distinct from those numbers.
  Ostrel::Testing::ChildProcess child([&] {
    if (!Ostrel::Testing::EnterPrivateMounts()) {
      return Ostrel::Testing::kNoPrivateMounts;
    }
    const auto mount = [&folder] { return ::mount("ostrel-test", folder.c_str(), "tmpfs", 0, nullptr) == 0; };
    FSVolumeRefNum mounted = kFSInvalidVolumeRefNum;
    FSVolumeRefNum actual = kFSInvalidVolumeRefNum;
    GetVolParmsInfoBuffer parms;
    if (!mount()) return 1;
    if (find(&mounted) == 0) return 2;
    if (::umount(folder.c_str()) != 0) return 3;
    // find returned in the middle of a walk, right after asking this volume's parameters, so an
    // answer from that walk's reading would still show the volume as mounted.
    if (FSGetVolumeParms(mounted, &parms, sizeof parms) != nsvErr) return 4;
    // Index 0 is valid here because the volume is named by its reference, and the answer must be
    // nsvErr, not paramErr.
    if (FSGetVolumeInfo(mounted, 0, &actual, kFSVolInfoNone, nullptr, nullptr, nullptr) != nsvErr) return 5;
    if (find(&mounted) != 0) return 6;
    if (!mount()) return 7;
    if (find(&mounted) == 0) return 8;
    return 0;
  });
  const int code = child.ExitCode();
  if (code == Ostrel::Testing::kNoPrivateMounts) {
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  }
  // 4, 5: the gone volume's parameters; 6: a new walk still finds it; 8: a new
  // walk misses the new mount.
  EXPECT_EQ(0, code) << "failed at step " << code;
}

// The listing itself holds a descriptor while it is counted. Every call includes it, so
// differences between two counts are exact.
std::size_t OpenDescriptorCount() {
  const std::filesystem::directory_iterator listing("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(listing), end(listing)));
}

// The "back" link sits in the deepest folder and leads two folders up, so "/back/d/d" comes down
// again to the same folder and must list the same entries.
TEST_F(PlatformLayer, FileCallsTakePathsLongerThanPathMax) {
  Ostrel::Testing::TempDir dir;
  std::string bottom;
  {
    Ostrel::Testing::DeepChain chain(dir.path(), 2500);
    bottom = chain.path();
    chain.AddFile("VTS_01_0.IFO");
    chain.AddLink("gone", "missing");
    chain.AddLink("back", "../..");
    chain.AddFolder("VIDEO_TS");
  }
  std::string doubled;
  for (char c : bottom) {
    doubled += c == '/' ? "//" : std::string(1, c);
  }
  const std::vector<std::string> entries{"VIDEO_TS", "VTS_01_0.IFO", "back", "gone"};
  // Stands for a null listing, so that a failed call and an empty folder, which gives an empty
  // array, are told apart.
  const std::vector<std::string> unlisted{"(nil)"};
  // Existence and opening follow links, while attributes do not: for "gone" the attributes are
  // there although the path neither exists nor opens. A file exists and opens but has no listing.
  const struct {
    const char* label;
    std::string path;
    bool exists;
    std::vector<std::string> listing;  // sorted
    bool examined;                     // attributes, of a link itself
    bool opens;
  } cases[] = {
      {"the deepest folder", bottom, true, entries, true, true},
      {"every slash doubled", doubled, true, entries, true, true},
      {"a trailing slash", bottom + "/", true, entries, true, true},
      {"a piece of slashes alone", bottom + std::string(PATH_MAX, '/') + "VIDEO_TS", true, {}, true, true},
      {"trailing slashes longer than a piece", bottom + std::string(PATH_MAX, '/'), true, entries, true, true},
      {"through a link part way", bottom + "/back/d/d", true, entries, true, true},
      {"an empty folder", bottom + "/VIDEO_TS", true, {}, true, true},
      {"a file", bottom + "/VTS_01_0.IFO", true, unlisted, true, true},
      {"a file as a folder", bottom + "/VTS_01_0.IFO/x", false, unlisted, false, false},
      {"a link to nothing", bottom + "/gone", false, unlisted, true, false},
      {"nothing", bottom + "/missing", false, unlisted, false, false},
      {"a name longer than any piece", bottom + "/" + std::string(PATH_MAX, 'x'), false, unlisted, false, false},
  };
  const std::size_t descriptors = OpenDescriptorCount();
  for (const auto& c : cases) {
    const NSString* path = S(c.path.c_str());
    EXPECT_EQ(c.exists, NSFileManager::defaultManager()->fileExistsAtPath(path)) << c.label;
    const NSArray* listing = NSFileManager::defaultManager()->contentsOfDirectoryAtPath(path, nullptr);
    std::vector<std::string> names = listing != nullptr ? Texts(listing) : unlisted;
    // Directory order is not fixed, so the names are sorted. The expected list is in byte order,
    // capitals before small letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(c.listing, names) << c.label;
    EXPECT_EQ(c.examined, NSFileManager::defaultManager()->attributesOfItemAtPath(path, nullptr) != nullptr)
        << c.label;
    const int node = Platform::open(c.path.c_str(), O_RDONLY);
    EXPECT_EQ(c.opens, node >= 0) << c.label;
    // Each descriptor opened here is closed again, or the count after the loop would blame the
    // layer for it.
    if (node >= 0) {
      Platform::close(node);
    }
  }
  EXPECT_EQ(descriptors, OpenDescriptorCount()) << "a piece of a path left open";
  EXPECT_TRUE(Ostrel::Testing::RemoveDeepTree(dir.path()));
}

TEST(DeviceNode, RawNodeNameOpensTheKernelsBlockNode) {
  std::string name;
  DIR* devices = opendir("/sys/class/block");
  ASSERT_NE(nullptr, devices);
  while (const dirent* entry = readdir(devices)) {
    struct stat node {};
    const std::string candidate = entry->d_name;
    // The device needs a block node in /dev and no real node under the "r" name; with one there,
    // an open would not show that the name was mapped.
    if (candidate[0] != '.' && stat(("/dev/" + candidate).c_str(), &node) == 0 && S_ISBLK(node.st_mode) &&
        access(("/dev/r" + candidate).c_str(), F_OK) != 0) {
      // The name is copied out because the directory entry is not valid after closedir.
      name = candidate;
      break;
    }
  }
  closedir(devices);
  if (name.empty() || geteuid() != 0) {
    GTEST_SKIP() << "needs root and a block device with a node in /dev";
  }
  const int descriptor = Platform::open(("/dev/r" + name).c_str(), O_RDONLY);
  ASSERT_GE(descriptor, 0) << "/dev/r" << name << ": " << std::strerror(errno);
  struct stat opened {};
  struct stat block {};
  ASSERT_EQ(0, fstat(descriptor, &opened));
  ASSERT_EQ(0, stat(("/dev/" + name).c_str(), &block));
  // st_rdev identifies the device behind a node, so equal values show that the raw name led to the
  // same disk.
  EXPECT_EQ(block.st_rdev, opened.st_rdev);
  EXPECT_EQ(0, Platform::close(descriptor));

  // Cleared first, so that the ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(-1, Platform::open("/dev/rostrel-no-such-disk", O_RDONLY));
  EXPECT_EQ(ENOENT, errno);
}

// Descriptor 0 is no DVD drive; the refusals turn on the request alone. An unknown request gives
// ENOTTY, and a known one with the wrong format or size gives EINVAL.
TEST(DeviceNode, RequestsOtherThanTheCopyrightOneAreRefused) {
  std::uint8_t answer[8] = {};
  dk_dvd_read_structure_t request{};
  request.format = kDVDStructureFormatCopyrightInfo;
  request.bufferLength = sizeof answer;
  request.buffer = answer;
  errno = 0;
  EXPECT_EQ(-1, Platform::ioctl(0, DKIOCDVDREADSTRUCTURE + 1, &request));
  EXPECT_EQ(ENOTTY, errno);
  request.format = 0;
  EXPECT_EQ(-1, Platform::ioctl(0, DKIOCDVDREADSTRUCTURE, &request));
  EXPECT_EQ(EINVAL, errno);
  request.format = kDVDStructureFormatCopyrightInfo;
  // The format is valid again, so only the length is wrong now, one byte short of the 8 the answer
  // takes.
  request.bufferLength = 7;
  EXPECT_EQ(-1, Platform::ioctl(0, DKIOCDVDREADSTRUCTURE, &request));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, Platform::open(nullptr, O_RDONLY));
  EXPECT_EQ(EFAULT, errno);
}

TEST(Registry, OneHandlePerDeviceWithCountedReferences) {
  Testing::ScriptedPlatform script;
  // The flag makes disk2 DVD media. disk3 is still IOMedia, but neither DVD nor CD media.
  script.devices = {{"disk2", true}, {"disk3", false}};
  NSAutoreleasePool pool;

  const io_service_t first = IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, "disk2"));
  const io_service_t second = IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, "disk2"));
  const io_service_t other = IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, "disk3"));
  ASSERT_NE(IO_OBJECT_NULL, first);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  // References are counted per successful lookup, not per handle: disk2 looked up twice and disk3
  // once make three for two handles.
  EXPECT_EQ(3, Testing::OutstandingRegistryReferences());
  EXPECT_EQ(IO_OBJECT_NULL, IOServiceGetMatchingService(kIOMasterPortDefault, IOBSDNameMatching(0, 0, "disk9")));

  EXPECT_TRUE(IOObjectConformsTo(first, kIODVDMediaClass));
  EXPECT_FALSE(IOObjectConformsTo(other, kIODVDMediaClass));
  EXPECT_TRUE(IOObjectConformsTo(other, "IOMedia"));
  EXPECT_FALSE(IOObjectConformsTo(other, "IOCDMedia"));
  // A property the entry does not have comes back as null.
  EXPECT_EQ(nullptr, IORegistryEntryCreateCFProperty(first, CFSTR("Size"), kCFAllocatorDefault, 0));

  // first and second are the same handle, held twice, so it takes two releases. The third, further
  // down, is refused and must not push the count below zero.
  EXPECT_EQ(kIOReturnSuccess, IOObjectRelease(first));
  EXPECT_EQ(kIOReturnSuccess, IOObjectRelease(second));
  EXPECT_EQ(kIOReturnSuccess, IOObjectRelease(other));
  EXPECT_EQ(kIOReturnBadArgument, IOObjectRelease(first));
  EXPECT_FALSE(IOObjectConformsTo(first, "IOMedia")) << "a released handle names nothing";
  EXPECT_EQ(0, Testing::OutstandingRegistryReferences());
}

}  // namespace
}  // namespace Platform
}  // namespace Ostrel
