#include <Ostrel/IPCTools.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <boost/exception/info.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <Ostrel/Exceptions.h>

#include "RetryInterrupted.h"

namespace Ostrel {
namespace Core {

namespace {

// A name that exists is drawn again; a clash of random UUIDs is so unlikely
// that running out of attempts means something else is wrong.
constexpr int kAttempts = 100;

bool IsDirectory(const char* path) {
  struct stat status;
  return path != nullptr && ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The directory tempnam would pick for a null directory argument.
const char* TempDirectory() {
  const char* fromEnvironment = ::secure_getenv("TMPDIR");
  if (IsDirectory(fromEnvironment)) return fromEnvironment;
  if (IsDirectory(P_tmpdir)) return P_tmpdir;
  if (IsDirectory("/tmp")) return "/tmp";
  return nullptr;
}

// A new mt19937 whose whole state comes from one read of the system's entropy,
// rather than one read per state word.
boost::random::mt19937 SeededEngine() {
  std::uint32_t state[boost::random::mt19937::state_size];
  auto* at = reinterpret_cast<unsigned char*>(state);
  std::size_t left = sizeof state;
  while (left > 0) {
    const ssize_t n = RetryInterrupted([&] { return ::getrandom(at, left, 0); });
    if (n < 0) {
      BOOST_THROW_EXCEPTION(boost::uuids::entropy_error(errno, "getrandom"));
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  std::uint32_t* first = state;
  return boost::random::mt19937(first, state + boost::random::mt19937::state_size);
}

[[noreturn]] void ThrowNoTempName() {
  BOOST_THROW_EXCEPTION(CoreException() << TagDescription("Failed to generate temp name")
                                        << TagCallStack(GetCallStackFromSymbols()));
}

}  // namespace

std::string GenerateTempFileName() {
  boost::random::mt19937 engine = SeededEngine();
  boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
  const char* directory = TempDirectory();
  if (directory == nullptr) {
    ThrowNoTempName();
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = directory;
    path += '/';
    path += boost::uuids::to_string(generator());
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) {
        return path;
      }
      // The directory cannot be searched, or the path is too long: no name
      // can be known to be free.
      break;
    }
  }
  ThrowNoTempName();
}

std::string GeneratePipeName() { return GenerateTempFileName(); }

}  // namespace Core
}  // namespace Ostrel
