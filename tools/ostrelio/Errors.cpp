/*
 * Words failures for the user and finds their causes early. Describe builds a line from the items
 * attached to an exception and falls back to what() when there are none. The two Require functions
 * ask the system about a path and throw a Failure that carries the errno text, so a command calls
 * them before the library opens the path.
 */
#include "Errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include <Ostrel/IO.h>

namespace ostrelio {

std::string Describe(const std::exception& e, const std::string& named) {
  using Ostrel::Core::IOException;
  std::string text;
  if (const std::string* description = boost::get_error_info<Ostrel::TagDescription>(e)) {
    text = *description;
  }
  if (const std::string* details = boost::get_error_info<Ostrel::TagDetails>(e)) {
    text += (text.empty() ? "" : ": ") + *details;
  }
  if (const int* code = boost::get_error_info<Ostrel::TagSystemErrorCode>(e)) {
    text += " (errno " + std::to_string(*code) + ")";
  }
  if (const unsigned long long* seek = boost::get_error_info<IOException::TagSeek>(e)) {
    text += (text.empty() ? "" : "; ") + std::string("a seek to ") + std::to_string(*seek) + " is past the end";
  }
  const std::string* file = boost::get_error_info<Ostrel::TagFilename>(e);
  // A name the caller already gives is dropped, unless it is all there is to tell.
  if (file != nullptr && (*file != named || text.empty())) {
    text += (text.empty() ? "" : ": ") + *file;
  }
  if (!text.empty()) {
    return text;
  }
  // AddStack puts the call stack after the first line break.
  std::string what = e.what();
  what = what.substr(0, what.find('\n'));
  // The bare class name tells nothing, so the dynamic type is shown instead.
  if (what.empty() || what == "std::exception") {
    return std::string("unexpected failure (") + typeid(e).name() + ")";
  }
  return what;
}

std::string Printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  auto escape = [&shown](unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    shown += "\\x";
    shown += kDigits[byte >> 4];
    shown += kDigits[byte & 0xf];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    // At the last byte this is 0, which is outside the C1 range, so a lone 0xc2 at the end is
    // copied as it is.
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(byte);
      escape(next);
      // Skips the second byte, already shown: c2 9b becomes \xc2\x9b, while c2 a9 is printable and
      // passes unchanged.
      ++i;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

void RequireReadableFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Saved at once, because later calls may change errno.
  int error = descriptor < 0 ? errno : 0;
  struct stat status;
  // A folder opens for reading without an error, so it has to be told by its type.
  if (descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) error = EISDIR;
  if (descriptor >= 0) close(descriptor);
  if (error != 0) throw Failure("cannot read " + path + ": " + std::strerror(error));
}

void RequireExisting(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) throw Failure("cannot look at " + path + ": " + std::strerror(errno));
}

}  // namespace ostrelio
