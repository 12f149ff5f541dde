#pragma once

// Helpers for tests of throw sites: catch an exception by type, list the items
// it carries (so a test checks the absent ones as well), and read where it was
// thrown.

#include <optional>
#include <string>

#include <Ostrel/Exceptions.h>

namespace Ostrel {
namespace Testing {

// Runs `body`; returns a copy of what it threw as `E`, or nothing when it did
// not throw. Anything else passes on and fails the test.
template <class E, class Body>
std::optional<E> CatchAs(Body&& body) {
  try {
    body();
  } catch (const E& e) {
    return e;
  }
  return std::nullopt;
}

// The library's items present in `e`, space-separated, in a fixed order.
inline std::string ItemsOf(const boost::exception& e) {
  std::string names;
  const auto add = [&names](bool present, const char* name) {
    if (present) {
      names += names.empty() ? "" : " ";
      names += name;
    }
  };
  add(boost::get_error_info<TagFilename>(e) != nullptr, "TagFilename");
  add(boost::get_error_info<TagDescription>(e) != nullptr, "TagDescription");
  add(boost::get_error_info<TagSystemErrorCode>(e) != nullptr, "TagSystemErrorCode");
  add(boost::get_error_info<TagDetails>(e) != nullptr, "TagDetails");
  add(boost::get_error_info<Core::IOException::TagSeek>(e) != nullptr, "TagSeek");
  add(boost::get_error_info<TagCallStack>(e) != nullptr, "TagCallStack");
  return names;
}

// The throwing function as BOOST_THROW_EXCEPTION recorded it, or "".
inline std::string ThrowFunction(const boost::exception& e) {
  const char* const* function = boost::get_error_info<boost::throw_function>(e);
  return function != nullptr ? *function : "";
}

// The base name of the throwing source file, or "".
inline std::string ThrowFile(const boost::exception& e) {
  const char* const* file = boost::get_error_info<boost::throw_file>(e);
  if (file == nullptr) return "";
  const std::string path = *file;
  return path.substr(path.find_last_of('/') + 1);
}

}  // namespace Testing
}  // namespace Ostrel
