// The volume and disc queries against a scripted platform: which volume a path
// belongs to, how devices and their nodes are found, what the DVD request asks
// and answers, and that every registry object, property and descriptor is
// given back.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <Ostrel/DeviceUtilsMac.h>
#include <Ostrel/Platform/DeviceNode.h>

#include "DeepTree.h"
#include "ScriptedPlatform.h"
#include "TestSupport.h"

namespace Ostrel {
namespace Core {
namespace {

using Platform::Testing::ScriptedDevice;
using Platform::Testing::ScriptedPlatform;
using Platform::Testing::ScriptedVolume;

// Each test gets its own copy of this fixture, so the call and listing records start empty and
// exact counts can be expected. Tests only query the fixed tables set in SetUp and read back what
// the script recorded. TearDown then holds every test, whatever it was about, to the same balance
// of handles and objects.
class DeviceUtilsScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are built before SetUp runs, so whatever script_ and pool_ hold themselves is
    // already in this baseline. Only objects added afterwards can upset the comparison in
    // TearDown.
    liveObjects_ = Platform::Testing::LiveObjects();
    // Order matters. "Data" stands before "Data 2", so matching on characters alone would pick the
    // wrong one. The remote and failing volumes stand ahead of ones that must still be found: a
    // walk that gave up at "Broken" would never reach "Data", and one that gave up at "Parms"
    // would never reach "DVD".
    script_.volumes = {
        {"Macintosh HD", "disk1s1"},
        {"Server", "", true},
        {"Broken", "disk8", false, -43},
        {"Data", "disk2s1"},
        {"Data 2", "disk3s1"},
        {"Parms", "disk9", false, Platform::noErr, Platform::paramErr},
        {"DVD", "disk5"},
        {"Plain DVD", "disk6"},
        {"Locked", "disk7"},
        {"Scratched", "disk10"},
        {"Nameless", "disk11"},
        {"Unplugged", "disk12"},
    };
    // disk12 has no entry here although the volume "Unplugged" names it, which gives a mounted
    // volume whose device lookup fails. disk11 is DVD media without a BSD name, so a query finds
    // the device but can't build a node path. disk7 fails when opened, disk10 only once the disc
    // is asked.
    script_.devices = {
        {"disk1s1"},
        {"disk2s1"},
        {"disk3s1"},
        {"disk5", true, true, 0, 0, 1, 0x01},
        {"disk6", true, true, 0, 0, 0, 0xFE},
        {"disk7", true, true, EACCES},
        {"disk10", true, true, 0, EIO},
        {"disk11", true, false},
    };
  }

  // Every call gives back what it took: nothing is left but what the pool
  // holds, and draining it leaves the count where it started.
  void TearDown() override {
    // These three are checked before the drain because the code under test must release such
    // handles itself; the pool is no excuse for them. Strings it returned may still sit in the
    // pool, so live objects are compared only after draining. EXPECT rather than ASSERT lets the
    // drain run even when a check fails.
    EXPECT_EQ(0, Platform::Testing::OutstandingRegistryReferences());
    EXPECT_EQ(0, Platform::Testing::OutstandingProperties());
    EXPECT_EQ(0, script_.OpenDescriptors());
    pool_.drain();
    EXPECT_EQ(liveObjects_, Platform::Testing::LiveObjects());
  }

  // Declared before pool_ so that it is destroyed after it: the pool goes away while the scripted
  // platform still exists.
  ScriptedPlatform script_;
  Platform::NSAutoreleasePool pool_;
  long liveObjects_ = 0;
};

TEST_F(DeviceUtilsScripted, PathBelongsToTheFirstLocalVolumeWhoseMountFolderBeginsIt) {
  // An empty deviceId means the query finds no local device and says so without throwing. That
  // covers a remote volume, a volume whose information can't be read, a path off all volumes, a
  // different case, a missing leading slash and bytes that aren't valid UTF-8.
  const struct {
    std::string path;
    std::string deviceId;
  } cases[] = {
      {"/Volumes/Data/Movies/2024", "disk2s1"},
      {"/Volumes/Data", "disk2s1"},
      {"/Volumes/Data/", "disk2s1"},
      // Characters alone would give "Data", met first; the slash decides.
      {"/Volumes/Data 2/Movies", "disk3s1"},
      {"/Volumes/Datafile", ""},
      {"/Volumes/Server/share", ""},
      {"/Volumes/Broken/x", ""},
      {"/Volumes/Parms/x", ""},
      {"/Volumes/DVD/VIDEO_TS", "disk5"},
      {"/Users/someone/Documents/a.txt", ""},
      {"/volumes/Data/x", ""},
      {"Volumes/Data/x", ""},
      {"/Volumes/Data/\xff", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.deviceId, DetermineDeviceIdForVolume(c.path)) << c.path;
  }
}

// The path lies on none of the volumes, so no match can end the walk early. With the 12 scripted
// volumes the first call makes 13 queries and the second brings the total to 26.
TEST_F(DeviceUtilsScripted, WalkRunsToTheEndOfTheVolumesOnEveryCall) {
  EXPECT_EQ("", DetermineDeviceIdForVolume("/Users/someone"));
  // Every volume, errors or not, then the index that answers -35.
  EXPECT_EQ(static_cast<int>(script_.volumes.size()) + 1, script_.VolumeInfoCalls());
  EXPECT_EQ("", DetermineDeviceIdForVolume("/Users/someone"));
  EXPECT_EQ(2 * (static_cast<int>(script_.volumes.size()) + 1), script_.VolumeInfoCalls()) << "nothing is cached";
}

TEST_F(DeviceUtilsScripted, EmptyArgumentsThrowInvalidArgumentWithTheCallStack) {
  const struct {
    // The function expected to throw, which need not be the one called:
    // ObtainFullBSDDevicePathForVolumePath leaves the check to DetermineDeviceIdForVolume, so that
    // name is the one recorded.
    const char* function;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"DetermineDeviceIdForVolume", [] { DetermineDeviceIdForVolume(""); }, "volumePath is empty"},
      {"DetermineDeviceIdForVolume", [] { ObtainFullBSDDevicePathForVolumePath("", true); }, "volumePath is empty"},
      {"ObtainFullBSDDevicePathForDevice", [] { ObtainFullBSDDevicePathForDevice(Platform::IO_OBJECT_NULL, false); },
       "deviceEntry is IO_OBJECT_NULL"},
      {"ObtainDeviceEntryForDeviceId", [] { ObtainDeviceEntryForDeviceId(""); }, "deviceId is empty"},
      {"IsDeviceDVDWithDeviceId", [] { IsDeviceDVDWithDeviceId(""); }, "deviceId is empty"},
      {"IsVolumeDVD", [] { IsVolumeDVD(""); }, "volumePath is empty"},
      {"IsDVDProtectedWithDeviceId", [] { IsDVDProtectedWithDeviceId(""); }, "deviceId is empty"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.function << " did not throw";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // The message must be followed by a newline and then something more. Comparing only the head
      // keeps the test independent of what the stack looks like.
      const std::string head = std::string(c.message) + "\n";
      EXPECT_EQ(head, what.substr(0, head.size())) << c.function;
      EXPECT_GT(what.size(), head.size()) << c.function << ": no call stack after the message";
      // std::invalid_argument isn't related to boost::exception; the object thrown derives from
      // both. The cast therefore goes across the hierarchy and gives null if the exception was
      // thrown without Boost's throw support.
      const boost::exception* site = dynamic_cast<const boost::exception*>(&e);
      ASSERT_NE(nullptr, site) << c.function;
      // The stored value is itself a C string and get_error_info returns a pointer to it, or null
      // when the item is absent. Hence the double pointer, and the null checks before it is
      // dereferenced.
      const char* const* function = boost::get_error_info<boost::throw_function>(*site);
      const char* const* file = boost::get_error_info<boost::throw_file>(*site);
      ASSERT_NE(nullptr, function);
      ASSERT_NE(nullptr, file);
      // A substring search, because the recorded function can be a whole signature with return
      // type and parameters, and the file can carry a directory in front.
      EXPECT_NE(std::string::npos, std::string(*function).find(std::string("Ostrel::Core::") + c.function))
          << *function;
      EXPECT_NE(std::string::npos, std::string(*file).find("DeviceUtilsMac.cpp")) << *file;
    }
  }
}

TEST_F(DeviceUtilsScripted, QueriesThatNeverThrowAnswerFalseForEmptyPaths) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(IsDVDProtected(""));
  EXPECT_FALSE(IsDVDFromFolder(""));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  // Empty paths are answered before any volume is looked at, and the empty capture above shows
  // that no error is printed either. IsVolumeDVD and the device id queries throw for the same
  // input.
  EXPECT_EQ(0, script_.VolumeInfoCalls());
}

TEST_F(DeviceUtilsScripted, DevicePathsAreTheBlockAndRawNodes) {
  const Platform::io_service_t entry = ObtainDeviceEntryForDeviceId("disk2s1");
  ASSERT_NE(Platform::IO_OBJECT_NULL, entry);
  // The flag only changes the node name: disk2s1 becomes rdisk2s1 for the raw node. The strings
  // aren't released here; they are left to pool_.
  const Platform::NSString* block = ObtainFullBSDDevicePathForDevice(entry, false);
  const Platform::NSString* raw = ObtainFullBSDDevicePathForDevice(entry, true);
  ASSERT_NE(nullptr, block);
  ASSERT_NE(nullptr, raw);
  EXPECT_STREQ("/dev/disk2s1", block->UTF8String());
  EXPECT_STREQ("/dev/rdisk2s1", raw->UTF8String());
  EXPECT_EQ(0, Platform::Testing::OutstandingProperties());
  // Asking for the paths neither consumes nor retains the entry. Exactly one reference is left,
  // and the release below must give it back or TearDown fails.
  EXPECT_EQ(1, Platform::Testing::OutstandingRegistryReferences()) << "the entry is the caller's";
  Platform::IOObjectRelease(entry);

  const Platform::io_service_t nameless = ObtainDeviceEntryForDeviceId("disk11");
  ASSERT_NE(Platform::IO_OBJECT_NULL, nameless);
  // The entry exists but has no BSD name, so the answer is null rather than a bare "/dev/" path.
  // The entry still has to be released.
  EXPECT_EQ(nullptr, ObtainFullBSDDevicePathForDevice(nameless, true));
  Platform::IOObjectRelease(nameless);

  EXPECT_EQ(Platform::IO_OBJECT_NULL, ObtainDeviceEntryForDeviceId("disk4"));
}

TEST_F(DeviceUtilsScripted, VolumePathResolvesToItsDeviceNode) {
  const struct {
    const char* path;
    bool raw;
    const char* devicePath;
  } cases[] = {
      {"/Volumes/Data/a/b", false, "/dev/disk2s1"},
      {"/Volumes/Data/a/b", true, "/dev/rdisk2s1"},
      {"/Volumes/Data 2", true, "/dev/rdisk3s1"},
      {"/Volumes/Unplugged/x", false, ""},  // its device is not in the registry
      {"/Volumes/Nameless/x", false, ""},   // its device has no BSD name
      {"/Volumes/Server/x", false, ""},
      {"/Users/someone", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.devicePath, ObtainFullBSDDevicePathForVolumePath(c.path, c.raw)) << c.path << " raw " << c.raw;
    // Here the entry is obtained inside the call, so it must be released there too, also when the
    // name is missing and the result is empty.
    EXPECT_EQ(0, Platform::Testing::OutstandingRegistryReferences()) << c.path;
  }
}

TEST_F(DeviceUtilsScripted, DeviceIsDVDWhenItsEntryConformsToDVDMedia) {
  EXPECT_TRUE(IsDeviceDVDWithDeviceId("disk5"));
  EXPECT_FALSE(IsDeviceDVDWithDeviceId("disk2s1"));
  // disk4 isn't in the registry. An unknown device is simply not a DVD; only an empty id throws.
  EXPECT_FALSE(IsDeviceDVDWithDeviceId("disk4"));
}

TEST_F(DeviceUtilsScripted, VolumeIsDVDForExistingPathsOnADVDVolume) {
  // Existence is answered from this list, not from the real disk. The spelling with dots and
  // doubled slashes below isn't listed as such; it has to count as "/Volumes/DVD/VIDEO_TS".
  script_.existingPaths = {"/Volumes", "/Volumes/DVD", "/Volumes/DVD/VIDEO_TS", "/Volumes/Data/x", "/Users/DVD"};
  const struct {
    const char* path;
    bool dvd;
  } cases[] = {
      {"/Volumes/DVD", true},
      {"/Volumes/DVD/VIDEO_TS", true},
      {"/Volumes/./DVD//VIDEO_TS/../VIDEO_TS/", true},
      {"/Volumes/Data/x", false},
      {"/", false},         // one component
      {"/Volumes", false},  // two
      // "DVD" is the third component, but the path is not on that volume.
      {"/Users/DVD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dvd, IsVolumeDVD(c.path)) << c.path;
  }

  // The cases above have already walked the volumes, so the count is compared with this snapshot
  // rather than with zero.
  const int calls = script_.VolumeInfoCalls();
  EXPECT_FALSE(IsVolumeDVD("/Volumes/DVD/missing"));
  EXPECT_EQ(calls, script_.VolumeInfoCalls()) << "a missing path is answered before the volumes are walked";
}

TEST_F(DeviceUtilsScripted, ProtectionIsTheDeclaredSystemTypeOfTheDisc) {
  // Asked by path and by the device that holds it ("": no device to ask).
  const struct {
    const char* path;
    const char* deviceId;
    bool isProtected;
    const char* standardError;
    const char* opened;  // the node opened, or "" for none
  } cases[] = {
      {"/Volumes/DVD/VIDEO_TS", "disk5", true, "", "/dev/rdisk5"},
      // Type 0 is none, whatever the region mask in the next byte says.
      {"/Volumes/Plain DVD", "disk6", false, "", "/dev/rdisk6"},
      {"/Volumes/Locked", "disk7", false, "Permission denied\n", "/dev/rdisk7"},
      {"/Volumes/Scratched", "disk10", false, "Input/output error\n", "/dev/rdisk10"},
      {"/Volumes/Nameless", "disk11", false, "", ""},
      {"/Volumes/Unplugged", "disk12", false, "", ""},
      {"/Users/someone", "", false, "", ""},
  };
  // Every failure along the way answers false. Only a failed open or a failed request prints the
  // system's error text; a device that is missing or has no name stays silent.
  for (const auto& c : cases) {
    for (const bool byDevice : {false, true}) {
      if (byDevice && *c.deviceId == '\0') {
        continue;
      }
      const std::string asked = byDevice ? c.deviceId : c.path;
      // The records grow across all cases and both ways of asking, so each query is judged by what
      // it adds to them.
      const std::size_t opens = script_.OpenedPaths().size();
      const int walks = script_.VolumeInfoCalls();
      testing::internal::CaptureStderr();
      EXPECT_EQ(c.isProtected, byDevice ? IsDVDProtectedWithDeviceId(asked) : IsDVDProtected(asked)) << asked;
      EXPECT_EQ(c.standardError, testing::internal::GetCapturedStderr()) << asked;
      const std::vector<std::string> opened = script_.OpenedPaths();
      if (*c.opened == '\0') {
        EXPECT_EQ(opens, opened.size()) << asked;
      } else {
        // An attempt to open is recorded even when it fails, which is why disk7 has a node listed.
        // ASSERT, because back() on an empty vector would be undefined.
        ASSERT_EQ(opens + 1, opened.size()) << asked;
        EXPECT_EQ(c.opened, opened.back()) << asked;
      }
      EXPECT_EQ(0, script_.OpenDescriptors()) << asked;
      if (byDevice) {
        EXPECT_EQ(walks, script_.VolumeInfoCalls()) << asked << ": the device is asked, not the volumes";
      }
    }
  }

  // Without this the loop below would pass having checked nothing if no request had ever been
  // sent.
  ASSERT_FALSE(script_.Requests().empty());
  for (const Platform::Testing::DVDRequest& request : script_.Requests()) {
    EXPECT_EQ(Platform::kDVDStructureFormatCopyrightInfo, request.format);
    EXPECT_EQ(0u, request.address);
    EXPECT_EQ(0, request.layer);
    EXPECT_EQ(0, request.grantID);
    EXPECT_EQ(8, request.bufferLength);
  }
}

// Below `root`: "name/" is a folder, "name -> target" a symbolic link ("@"
// stands for `root` + "/tree"), anything else an empty file.
void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // Parents are created on demand, so entries needn't list them, and a link may come before its
    // target. A link's target must not end in a slash: the entry would be taken for a folder, and
    // symlink would then fail because the name exists.
    const std::size_t arrow = entry.find(" -> ");
    const std::filesystem::path path = root + "/" + entry.substr(0, arrow);
    std::filesystem::create_directories(entry.back() == '/' ? path : path.parent_path());
    if (arrow != std::string::npos) {
      const std::string target = entry.substr(arrow + 4);
      // A relative target is resolved from the link's own folder, so "tree/a/toB -> ../b" leads to
      // tree/b. A failed ASSERT leaves only this function; the calling test carries on.
      ASSERT_EQ(0, ::symlink(target == "@" ? (root + "/tree").c_str() : target.c_str(), path.c_str())) << entry;
    } else if (entry.back() != '/') {
      std::ofstream(path) << "x";
    }
  }
}

// "tree/d/d/.../d/" `depth` folders deep, each with `extra` inside it.
std::vector<std::string> Chain(int depth, const std::string& extra, const std::string& bottom) {
  std::vector<std::string> entries;
  std::string folder = "tree/";
  // Chain(2, "", "f") gives "tree/d/", "tree/d/d/" and "tree/d/d/f". With `extra` set, the folder
  // itself isn't listed, since MakeTree creates it as the parent of what it holds.
  for (int level = 0; level < depth; ++level) {
    folder += "d/";
    entries.push_back(extra.empty() ? folder : folder + extra);
  }
  entries.push_back(folder + bottom);
  return entries;
}

TEST_F(DeviceUtilsScripted, FolderSearchFollowsLinksButEntersEachFolderOnce) {
  const struct {
    const char* label;
    std::vector<std::string> entries;
    bool dvd;
    // The starting folder counts too: a chain of 200 gives 201. A folder reached through a link
    // counts once under whichever name came first, so "one", "two" and "shared" add one folder,
    // plus "x" and the tree itself: 3.
    std::size_t folders;  // listed, each once
  } cases[] = {
      {"a link to itself and one to its parent", {"tree/two/self -> .", "tree/two/up -> .."}, false, 2},
      {"searched on past such links",
       {"tree/two/self -> .", "tree/two/up -> ..", "tree/two/VIDEO_TS/VTS_01_0.IFO"},
       true,
       3},
      {"two folders linked to each other", {"tree/a/toB -> ../b", "tree/b/toA -> ../a"}, false, 3},
      {"a link to the root", {"tree/a/b/root -> @"}, false, 3},
      {"two links to one folder", {"tree/one -> shared", "tree/two -> shared", "tree/shared/x/"}, false, 3},
      {"a link out of the tree", {"tree/elsewhere -> ../outside", "outside/VIDEO_TS/VTS_01_0.IFO"}, true, 3},
      {"links to a file and to nothing", {"tree/file -> ../plain", "tree/gone -> ../missing", "plain"}, false, 1},
      {"a chain 200 folders deep", Chain(200, "", "VTS_01_0.IFO"), true, 201},
      {"the chain with a link to the root at every level", Chain(200, "root -> @", "VTS_01_0.IFO"), true, 201},
  };
  for (const auto& c : cases) {
    Testing::TempDir dir;
    MakeTree(dir.path(), c.entries);
    // The record and the limit both run over the whole test, so each case starts from the number
    // listed so far.
    const std::size_t listed = script_.ListedFolders().size();
    // A walk that repeats itself ends here rather than filling the machine.
    script_.listingLimit = listed + 1000;
    EXPECT_EQ(c.dvd, IsDVDFromFolder(dir.File("tree"))) << c.label;
    EXPECT_EQ(c.folders, script_.ListedFolders().size() - listed) << c.label;
  }
}

TEST_F(DeviceUtilsScripted, FolderSearchEntersEachFolderOncePastThePathLimit) {
  // Paths grow past PATH_MAX long before a link back up is met: the guard
  // must know the folders by their long paths, or the walk goes round.
  const struct {
    const char* label;
    const char* link;  // at the bottom of the chain, to `target` ("@": the top)
    const char* target;
    bool disc;            // a VIDEO_TS folder with an IFO beside the link
    // The top and the 3000 links of the chain make 3001 folders; the disc folder makes it 3002.
    std::size_t folders;  // listed, each once
  } cases[] = {
      {"a link to the top at the bottom", "top", "@", false, 3001},
      {"a link to its parent beside the disc folder", "up", "..", true, 3002},
  };
  for (const auto& c : cases) {
    Testing::TempDir dir;
    const std::string tree = dir.File("tree");
    ASSERT_EQ(0, ::mkdir(tree.c_str(), 0755));
    {
      Testing::DeepChain chain(tree, 3000);
      // The link has to be added before the disc folder: after AddFolder the next item lands
      // inside the new folder, as the IFO does.
      chain.AddLink(c.link, std::string(c.target) == "@" ? tree : c.target);
      if (c.disc) {
        chain.AddFolder("VIDEO_TS");
        chain.AddFile("VTS_01_0.IFO");
      }
    }
    const std::size_t listed = script_.ListedFolders().size();
    // Twice the expected count leaves room to report a wrong number, yet still stops a walk that
    // goes round.
    script_.listingLimit = listed + 2 * c.folders;
    EXPECT_EQ(c.disc, IsDVDFromFolder(tree)) << c.label;
    EXPECT_EQ(c.folders, script_.ListedFolders().size() - listed) << c.label;
    EXPECT_TRUE(Testing::RemoveDeepTree(tree)) << c.label;
  }
}

TEST_F(DeviceUtilsScripted, FolderSearchGivesBackEachFolderAsItLeavesIt) {
  // Two folders in every folder, ten levels: 1023 folders.
  Testing::TempDir dir;
  std::vector<std::string> leaves{"tree/"};
  // Each round replaces every leaf by two children, so nine rounds turn 1 leaf into 512. Only the
  // leaves are passed to MakeTree, which creates the levels above: 1 + 2 + 4 + ... + 512 = 1023
  // folders.
  for (int level = 0; level < 9; ++level) {
    std::vector<std::string> next;
    for (const std::string& leaf : leaves) {
      next.push_back(leaf + "a/");
      next.push_back(leaf + "b/");
    }
    leaves.swap(next);
  }
  MakeTree(dir.path(), leaves);

  const long before = Platform::Testing::LiveObjects();
  EXPECT_FALSE(IsDVDFromFolder(dir.File("tree")));
  ASSERT_EQ(1023u, script_.ListedFolders().size());
  // The peak is sampled while folders are being listed. Keeping even a few objects per folder
  // until the end would push it past the bound, although the final count could still come out
  // even.
  EXPECT_LT(script_.MostLiveObjectsAtListing() - before, 1023) << "objects kept for every folder walked";
  // Checked before pool_ is drained, so temporaries merely left for the caller to clean up show
  // here. TearDown alone would miss them.
  EXPECT_EQ(before, Platform::Testing::LiveObjects()) << "left in the caller's pool";
}

TEST_F(DeviceUtilsScripted, ConcurrentCallersShareNothing) {
  EXPECT_EQ(0, Testing::FailuresOnThreads(4, 50, [] {
    // Autorelease pools belong to the thread that makes them, so the fixture's pool_ can't serve
    // these workers. Each call makes its own and drops it on return.
    Platform::NSAutoreleasePool pool;
    // The three queries concern different volumes and devices, so state leaking from one caller
    // into another would give a wrong answer here.
    return DetermineDeviceIdForVolume("/Volumes/Data 2/x") == "disk3s1" && IsDVDProtected("/Volumes/DVD") &&
           ObtainFullBSDDevicePathForVolumePath("/Volumes/Data/x", true) == "/dev/rdisk2s1";
  }));
}

}  // namespace
}  // namespace Core
}  // namespace Ostrel
