#pragma once

// What the input and the output pipe share: opening with retries, the chunked
// system-call loop with its log lines, and closing.

#include <string>

#include <glog/logging.h>

#include <Ostrel/Types.h>

// glog composes a whole record (thread id, local time) even when its severity
// is below the minimum, which costs more than the 1024-byte system call it
// describes; the pipes' INFO lines check first. The same records when INFO is on.
#define OSTREL_LOG_INFO LOG_IF(INFO, FLAGS_minloglevel <= google::GLOG_INFO)

namespace Ostrel {
namespace Core {

// Opens `name` with `flags`, retrying an interrupted open without limit (each
// retry logged at WARNING). Returns the descriptor, or -1 with errno set.
int OpenPipe(const std::string& name, int flags);

// ReadRaw of the input pipe: system reads of at most `chunkLimit` bytes until
// `size` bytes are in, end of file, or an error other than EINTR.
bool ReadInChunks(int descriptor, byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// WriteRaw of the output pipe: system writes of at most `chunkLimit` bytes
// until all are out or an error other than EINTR.
bool WriteInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// Logs `closing` at INFO, closes, and logs `failed` at WARNING when close
// fails. Never retried: the descriptor may already be reused.
void ClosePipe(int descriptor, const char* closing, const char* failed);

}  // namespace Core
}  // namespace Ostrel
