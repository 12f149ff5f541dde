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
// The file name item is left out when it is `named`, which the caller's own
// words already name.
std::string Describe(const std::exception& e, const std::string& named = "");

// `text` from a peer, safe to print on a terminal: control bytes (C0, DEL,
// and C1 in their UTF-8 form) shown as \xNN, the rest as it came.
std::string Printable(const std::string& text);

// The library's open failures carry no cause, so the commands look first.
// Throws Failure("cannot read PATH: <cause>") unless PATH opens for reading
// and is not a folder (a FIFO is opened without waiting for a writer).
void RequireReadableFile(const std::string& path);
// Throws Failure("cannot look at PATH: <cause>") unless stat(PATH) works.
void RequireExisting(const std::string& path);

}  // namespace ostrelio
