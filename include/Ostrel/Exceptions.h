#pragma once

// The exceptions of the SDK. None carries a message of its own and none
// overrides what(): the details travel as typed items, read with
// boost::get_error_info, and the throw site (function, file, line) is recorded
// by BOOST_THROW_EXCEPTION. ExceptionMessage renders any of them as one line.
//
// Only what these declarations need is included, and reading an item: the
// rest of boost's exception library costs every includer its parse time.
// Include it where it is used:
//   <boost/exception/diagnostic_information.hpp>  boost::diagnostic_information
//   <boost/exception/info.hpp>                    adding items (e << TagFilename(...))

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <Ostrel/Basalt/CallStack.h>
#include <Ostrel/Export.h>

namespace Ostrel {

// The root of the SDK's exceptions.
class OSTREL_IO_EXPORT Exception : public virtual std::exception, public virtual boost::exception {
 public:
  Exception();
  Exception(const Exception&);
  ~Exception() noexcept override;
};

// Tag types name the items in diagnostic text.
struct OSTREL_IO_EXPORT TagDescriptionTag {};
struct OSTREL_IO_EXPORT TagFilenameTag {};
struct OSTREL_IO_EXPORT TagDetailsTag {};
struct OSTREL_IO_EXPORT TagSystemErrorCodeTag {};
struct OSTREL_IO_EXPORT TagCallStackTag {};

// A fixed English message, or the strerror text for errno.
typedef boost::error_info<TagDescriptionTag, std::string> TagDescription;
// The path concerned, as UTF-8.
typedef boost::error_info<TagFilenameTag, std::string> TagFilename;
// The strerror text for errno.
typedef boost::error_info<TagDetailsTag, std::string> TagDetails;
// The value of errno.
typedef boost::error_info<TagSystemErrorCodeTag, int> TagSystemErrorCode;
// GetCallStackFromSymbols() at the throw site: function names, no source
// lines, so that a routine throw (a refused connect) stays cheap.
typedef boost::error_info<TagCallStackTag, std::string> TagCallStack;

// A copy of `e` whose message is e.what(), a line break, then GetCallStack().
// For std::logic_error and its kin only (the SDK uses std::invalid_argument
// for a caller's mistake, where the source lines are worth their cost).
template <class E>
typename std::enable_if<std::is_base_of<std::logic_error, E>::value, const E>::type AddStack(const E& e) {
  return E(std::string(e.what()) + "\n" + GetCallStack());
}

// Any exception as one line, for a log or a user:
// - the SDK's items, those present, in this order, joined by ": ": the
//   description, the file name, the strerror text of the system error code,
//   the details, "seek position N". A text equal to one already shown is
//   left out (the details are mostly the code's strerror text);
// - before them, for an exception that is not one of the SDK's classes, its
//   what() up to the first line break (AddStack puts the call stack after
//   one): "socket address 'x': ...", or a foreign exception's message;
// - nothing of these: the exception's type name.
// Control bytes (a line break in a file name, say) are shown as \xNN.
// Example: "Can not open file for reading: /tmp/x".
OSTREL_IO_EXPORT std::string ExceptionMessage(const std::exception& e);

// ExceptionMessage(e), a line break, then where it came from: the call stack
// it carries (TagCallStack, or what AddStack put after the message), else
// its throw site ("thrown by FUNCTION at FILE:LINE"), else nothing more. No
// line break at the end.
OSTREL_IO_EXPORT std::string ExceptionMessageWithStack(const std::exception& e);

namespace Core {

// Failures of the core SDK.
class OSTREL_IO_EXPORT CoreException : public virtual Exception {
 public:
  CoreException();
  CoreException(const CoreException&);
  ~CoreException() noexcept override;
};

struct OSTREL_IO_EXPORT TagSeekTag {};

// Input/output failures.
class OSTREL_IO_EXPORT IOException : public virtual CoreException {
 public:
  // The position a seek asked for.
  typedef boost::error_info<TagSeekTag, unsigned long long> TagSeek;

  IOException();
  IOException(const IOException&);
  ~IOException() noexcept override;
};

}  // namespace Core
}  // namespace Ostrel
