/*
 * Collects a command's text in one process-wide buffer and sends it, through a single checked
 * write path, to descriptor 1. Print and Printf fill the buffer, and reaching the limit or an
 * explicit flush empties it. GuardStandardStreams has to run before the first write, since it sets
 * the flag that write path consults.
 */
#include "Output.h"

#include "FullIo.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Errors.h"

namespace ostrelio {
namespace {

constexpr std::size_t kBufferLimit = 64 * 1024;

std::string g_buffer;
bool g_stdoutClosed = false;
bool g_stdinClosed = false;

// "/dev/full", "pipe:[1234]": what standard output is, for the error line.
std::string Target() {
  char target[256];
  const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
  if (n <= 0) return "descriptor 1";
  return std::string(target, static_cast<std::size_t>(n));
}

[[noreturn]] void Failed(int error) {
  g_buffer.clear();
  if (error == EPIPE) throw ReaderGone();
  throw Failure("cannot write standard output (" + Target() + "): " + std::strerror(error));
}

void WriteAll(const char* data, std::size_t size) {
  // Nothing to write is no error, even with standard output closed, so a command that prints
  // nothing can still succeed.
  if (size == 0) return;
  // Descriptor 1 may be /dev/null by now, where a write would succeed; only this flag makes it
  // fail.
  if (g_stdoutClosed) {
    g_buffer.clear();
    throw Failure("standard output is closed");
  }
  const int error = WriteFully(STDOUT_FILENO, data, size);
  if (error != 0) Failed(error);
}

bool IsClosed(int descriptor) { return fcntl(descriptor, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

void GuardStandardStreams() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (!IsClosed(descriptor)) continue;
    if (descriptor == STDOUT_FILENO) g_stdoutClosed = true;
    if (descriptor == STDIN_FILENO) g_stdinClosed = true;
    // open() takes the lowest free number: this one, as the lower ones are open.
    const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) close(opened);
  }
}

bool StandardInputClosed() { return g_stdinClosed; }

void Print(const std::string& text) {
  g_buffer += text;
  if (g_buffer.size() >= kBufferLimit) FlushOutput();
}

void Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  // The measuring pass uses up `arguments`, so the formatting pass needs its own copy.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    const std::size_t at = g_buffer.size();
    // One byte more for vsnprintf's terminator, cut off again below: "42" grows the buffer by 3,
    // then leaves 2.
    g_buffer.resize(at + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(&g_buffer[at], static_cast<std::size_t>(length) + 1, format, again);
    g_buffer.resize(at + static_cast<std::size_t>(length));
  }
  va_end(again);
  if (g_buffer.size() >= kBufferLimit) FlushOutput();
}

void WriteOutput(const void* data, std::size_t size) {
  // Earlier buffered text must go out first to keep the order.
  FlushOutput();
  WriteAll(static_cast<const char*>(data), size);
}

void FlushOutput() {
  std::string pending;
  // Emptied before the write, so that after a throw a later flush does not send the same text
  // again.
  pending.swap(g_buffer);
  WriteAll(pending.data(), pending.size());
}

void EndByBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // While blocked, the raised signal would only stay pending and the process would exit with 141
  // instead.
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached: the default action ends the process
}

}  // namespace ostrelio
