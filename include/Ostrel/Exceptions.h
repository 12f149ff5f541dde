#pragma once

// The exceptions of the SDK. None carries a message of its own and none
// overrides what(): the details travel as typed items, read with
// boost::get_error_info, and the throw site (function, file, line) is recorded
// by BOOST_THROW_EXCEPTION and shown by boost::diagnostic_information.

#include <exception>
#include <stdexcept>
#include <string>

#include <boost/exception/all.hpp>
#include <boost/throw_exception.hpp>
#include <boost/type_traits/is_base_of.hpp>
#include <boost/utility/enable_if.hpp>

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
// GetCallStack() at the throw site.
typedef boost::error_info<TagCallStackTag, std::string> TagCallStack;

// A copy of `e` whose message is e.what(), a line break, then the call stack.
// For std::logic_error and its kin only (the SDK uses std::invalid_argument).
template <class E>
typename boost::enable_if<boost::is_base_of<std::logic_error, E>, const E>::type AddStack(const E& e) {
  return E(std::string(e.what()) + "\n" + GetCallStack());
}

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
