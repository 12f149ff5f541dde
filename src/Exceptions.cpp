#include <Ostrel/Exceptions.h>

namespace Ostrel {

// Out of line so that the type information has one home, in this library.
Exception::Exception() = default;
Exception::Exception(const Exception&) = default;
Exception::~Exception() noexcept = default;

namespace Core {

CoreException::CoreException() = default;
CoreException::CoreException(const CoreException&) = default;
CoreException::~CoreException() noexcept = default;

IOException::IOException() = default;
IOException::IOException(const IOException&) = default;
IOException::~IOException() noexcept = default;

}  // namespace Core
}  // namespace Ostrel
