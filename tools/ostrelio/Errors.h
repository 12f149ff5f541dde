#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ostrelio {

// A failure the tool reports itself: one line on standard error, exit code 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One line of words for an exception: the library's items (description,
// details, error code, file name, seek position) rather than what(), which
// says nothing for them; the first line of what() for other exceptions.
std::string Describe(const std::exception& e);

}  // namespace ostrelio
