// The DVD folder search against the C library's own tree walk, on one tree of
// 100,000 folders that holds no name with the extension, so both visit every
// folder. Both follow links and enter a folder once, so both remember every
// folder they entered. The figure that matters is the counter peak_bytes: the
// most heap held above what was in use when the walk began, as counted by the
// allocator below; items are folders.

#include <ftw.h>
#include <malloc.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <Ostrel/DeviceUtilsMac.h>
#include <Ostrel/Platform/Foundation.h>

// Every heap call of the process passes through these, so the platform's
// objects, the walk's records and the C library's directory buffers all count.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Signed: a block from an allocator entry point not counted here, given back
// through free, must not wrap the figure.
std::atomic<long> heapInUse{0};
std::atomic<long> heapPeak{0};

void* Took(void* block) {
  if (block != nullptr) {
    const long now = heapInUse.fetch_add(static_cast<long>(malloc_usable_size(block))) +
                     static_cast<long>(malloc_usable_size(block));
    long peak = heapPeak.load();
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
  }
  return block;
}

void Giving(void* block) {
  if (block != nullptr) {
    heapInUse.fetch_sub(static_cast<long>(malloc_usable_size(block)));
  }
}

}  // namespace

extern "C" {
void* malloc(size_t size) noexcept { return Took(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) noexcept { return Took(__libc_calloc(count, size)); }
void* realloc(void* pointer, size_t size) noexcept {
  Giving(pointer);
  void* moved = __libc_realloc(pointer, size);
  // A failed realloc keeps the old block.
  return Took(moved != nullptr || size == 0 ? moved : pointer);
}
void free(void* pointer) noexcept {
  Giving(pointer);
  __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) noexcept { return Took(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) noexcept { return Took(__libc_memalign(alignment, size)); }
int posix_memalign(void** block, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void* made = Took(__libc_memalign(alignment, size));
  if (made == nullptr) {
    return ENOMEM;
  }
  *block = made;
  return 0;
}
}

namespace {

constexpr int kFolders = 100000;
constexpr int kFanOut = 10;

// $TMPDIR when set, else a tmpfs: on ext4, making and removing 100,000
// folders takes some 15 s, and bench/ratios starts the program once per row.
std::string TreePath() {
  const std::string name = "/ostrel-bench-" + std::to_string(::getpid()) + "-folders";
  const char* base = std::getenv("TMPDIR");
  if (base != nullptr && *base != '\0') return base + name;
  struct stat shm;
  return (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp") + name;
}

int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
  return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

// kFolders folders below the root, kFanOut to a folder, filled level by level
// (five levels), removed when the program ends.
struct FolderTree {
  std::string root = TreePath();

  FolderTree() {
    if (::mkdir(root.c_str(), 0700) != 0) std::abort();
    std::vector<std::string> level{root};
    int made = 0;
    while (made < kFolders) {
      std::vector<std::string> next;
      for (const std::string& parent : level) {
        for (int i = 0; i < kFanOut && made < kFolders; ++i, ++made) {
          next.push_back(parent + "/VTS_" + std::to_string(i));
          if (::mkdir(next.back().c_str(), 0700) != 0) std::abort();
        }
      }
      level.swap(next);
    }
  }
  ~FolderTree() { ::nftw(root.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS); }
};

const FolderTree& Tree() {
  static const FolderTree tree;
  return tree;
}

// Runs `walk` once per iteration and reports the most heap any one walk held
// above its start.
template <class Walk>
void MeasureWalk(benchmark::State& state, Walk walk) {
  const std::string& root = Tree().root;
  long worst = 0;
  for (auto _ : state) {
    const long before = heapInUse.load();
    heapPeak.store(before);
    if (walk(root)) {
      state.SkipWithError("the tree holds no entry with the extension");
      return;
    }
    worst = std::max(worst, heapPeak.load() - before);
  }
  state.SetItemsProcessed(state.iterations() * (kFolders + 1));
  state.counters["peak_bytes"] = static_cast<double>(worst);
}

void FolderWalkOstrel(benchmark::State& state) {
  MeasureWalk(state, [](const std::string& root) {
    // The caller's pool, as an application has one; a walk that leaves its
    // objects in it shows them in the figure.
    Ostrel::Platform::NSAutoreleasePool pool;
    return Ostrel::Core::IsDVDFromFolder(root);
  });
}

int StopAtExtension(const char* path, const struct stat*, int, FTW* place) {
  const char* name = path + place->base;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && dot != name && ::strcasecmp(dot + 1, "ifo") == 0 ? 1 : 0;
}

void FolderWalkBaseline(benchmark::State& state) {
  // Without FTW_PHYS the walk follows links and remembers each folder entered.
  MeasureWalk(state, [](const std::string& root) {
    const int stopped = ::nftw(root.c_str(), StopAtExtension, 16, 0);
    if (stopped < 0) std::abort();
    return stopped == 1;
  });
}

}  // namespace

BENCHMARK(FolderWalkOstrel)->Name("FolderWalk100k/ostrel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FolderWalkBaseline)->Name("FolderWalk100k/baseline")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
