#pragma once

// Standard output for every command: buffered here, each write checked, so
// that a full disk or a closed descriptor is an error, not a silent success.
// For the main thread only.

#include <cstddef>
#include <exception>
#include <string>

namespace ostrelio {

// The reader of standard output has gone (EPIPE). main ends the process by
// SIGPIPE then, with no error line, as a pipeline expects of its tools.
class ReaderGone : public std::exception {
 public:
  const char* what() const noexcept override { return "the reader of standard output has gone"; }
};

// Call first in main. A standard stream closed at the start is opened on
// /dev/null, so that no file or pipe the tool opens takes its number; a
// closed standard output still fails the first write, and a closed standard
// input is reported by StandardInputClosed.
void GuardStandardStreams();
bool StandardInputClosed();

// Appends to the buffer, which is written out whenever it holds 64 KiB.
void Print(const std::string& text);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes out what is buffered, then `size` bytes of `data` at once: for bulk
// data such as a received file.
void WriteOutput(const void* data, std::size_t size);

// Writes out what is buffered. Every command's output ends with it.
void FlushOutput();

// Each of the writes above throws ReaderGone on EPIPE and Failure("cannot
// write standard output (<what it is>): <cause>") on any other error; the
// buffer is dropped then.

// Ends the process as an unhandled SIGPIPE would: restores the default action
// (main ignores SIGPIPE, to see EPIPE), unblocks it and raises it.
[[noreturn]] void EndByBrokenPipe();

}  // namespace ostrelio
