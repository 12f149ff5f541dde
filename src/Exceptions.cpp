/*
 * Turns exceptions into text for logs. ExceptionMessage gathers what an exception says about
 * itself, from what() and the attached boost error information, into one line;
 * ExceptionMessageWithStack puts below it where the exception came from. The exception classes'
 * special members are defined here as well.
 */
#include <Ostrel/Exceptions.h>

#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>
#include <boost/exception/info.hpp>

#include "SystemError.h"

namespace Ostrel {

// Out of line so that the type information has one home, in this library.
Exception::Exception() = default;
Exception::Exception(const Exception&) = default;
Exception::~Exception() noexcept = default;

namespace {

// Line breaks and other control bytes as \xNN: the message stays one line
// whatever bytes a file name holds.
std::string OneLine(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below as
    // control bytes. Unsigned, they are copied as they are, so UTF-8 names stay readable.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      // High half first: a line feed, 0x0a, gives digits 0 and a, so \x0a.
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

// The SDK's own classes have no what() of their own; every other class's
// what() is its message (AddStack's: message, line break, call stack).
bool HasOwnWhat(const std::exception& e) { return dynamic_cast<const Exception*>(&e) == nullptr; }

// The class's name, without the wrapper BOOST_THROW_EXCEPTION throws it in.
std::string TypeName(const std::exception& e) {
  static const std::string kWrapper = "boost::wrapexcept<";
  const std::string name = boost::core::demangle(typeid(e).name());
  if (name.compare(0, kWrapper.size(), kWrapper) == 0 && name.back() == '>') {
    // "boost::wrapexcept<std::invalid_argument>" has 40 characters: without the 18 of the prefix
    // and the closing bracket, the 21 of "std::invalid_argument" remain.
    return name.substr(kWrapper.size(), name.size() - kWrapper.size() - 1);
  }
  return name;
}

}  // namespace

std::string ExceptionMessage(const std::exception& e) {
  std::vector<std::string> parts;
  // Parts keep the order they are added in; an empty one, or one equal to an earlier part, is
  // dropped, so a description that repeats what() shows once.
  const auto add = [&parts](const std::string& part) {
    if (part.empty()) {
      return;
    }
    for (const std::string& shown : parts) {
      if (shown == part) {
        return;
      }
    }
    parts.push_back(part);
  };
  if (HasOwnWhat(e)) {
    const std::string what = e.what();
    // Only the first line, since a call stack may follow it. Without a line break, find gives npos
    // and substr takes the whole text.
    add(what.substr(0, what.find('\n')));
  }
  if (const auto* items = dynamic_cast<const boost::exception*>(&e)) {
    if (const std::string* description = boost::get_error_info<TagDescription>(*items)) {
      add(*description);
    }
    if (const std::string* file = boost::get_error_info<TagFilename>(*items)) {
      add(*file);
    }
    if (const int* code = boost::get_error_info<TagSystemErrorCode>(*items)) {
      add(Core::ErrnoText(*code));
    }
    if (const std::string* details = boost::get_error_info<TagDetails>(*items)) {
      add(*details);
    }
    if (const unsigned long long* seek = boost::get_error_info<Core::IOException::TagSeek>(*items)) {
      add("seek position " + std::to_string(*seek));
    }
  }
  // Nothing was said at all: the class name keeps the message from being empty.
  if (parts.empty()) {
    parts.push_back(TypeName(e));
  }
  std::string line = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    line += ": " + parts[i];
  }
  // Escaping comes last, so it covers every part, file names included.
  return OneLine(line);
}

std::string ExceptionMessageWithStack(const std::exception& e) {
  const auto* items = dynamic_cast<const boost::exception*>(&e);
  const std::string what = HasOwnWhat(e) ? e.what() : "";
  std::string origin;
  // The first source that exists wins: the attached call stack, then the text after the first line
  // of what(), then the place of the throw. With no attached information, a what() of
  // "bad\nframe\n" gives origin "frame" and the result "bad\nframe".
  if (const std::string* stack = items != nullptr ? boost::get_error_info<TagCallStack>(*items) : nullptr) {
    origin = *stack;
  } else if (what.find('\n') != std::string::npos) {
    origin = what.substr(what.find('\n') + 1);
  } else if (const char* const* file = items != nullptr ? boost::get_error_info<boost::throw_file>(*items) : nullptr) {
    const char* const* function = boost::get_error_info<boost::throw_function>(*items);
    const int* line = boost::get_error_info<boost::throw_line>(*items);
    // Function and line may be missing even when the file is known; "?" and 0 stand in for them.
    origin = std::string("thrown by ") + (function != nullptr ? *function : "?") + " at " + *file + ":" +
             std::to_string(line != nullptr ? *line : 0);
  }
  while (!origin.empty() && origin.back() == '\n') {
    origin.pop_back();
  }
  const std::string message = ExceptionMessage(e);
  return origin.empty() ? message : message + "\n" + origin;
}

namespace Core {

CoreException::CoreException() = default;
CoreException::CoreException(const CoreException&) = default;
CoreException::~CoreException() noexcept = default;

IOException::IOException() = default;
IOException::IOException(const IOException&) = default;
IOException::~IOException() noexcept = default;

}  // namespace Core
}  // namespace Ostrel
