#pragma once

// The pipes' system calls: opening by name with retries, and the chunked
// reads and writes with their log lines (ChunkLoop.h).

#include <string>

#include <Ostrel/Types.h>

namespace Ostrel {
namespace Core {

// Opens `name` with `flags`, retrying an interrupted open without limit (each
// retry logged at WARNING). On success logs "The pipe <name> has been opened
// for <purpose> successfully, id == <descriptor>" at INFO and makes the whole
// process ignore SIGPIPE. Returns the descriptor, or -1 with errno set and
// nothing logged: the caller reports the failure.
int OpenPipe(const std::string& name, int flags, const char* purpose);

// ReadRaw of the input pipe: system reads of at most `chunkLimit` bytes until
// `size` bytes are in, end of file, or an error other than EINTR.
bool ReadInChunks(int descriptor, byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

// WriteRaw of the output pipe: system writes of at most `chunkLimit` bytes
// until all are out or an error other than EINTR.
bool WriteInChunks(int descriptor, const byte* buffer, ioSize size, ioSize chunkLimit, ioSize* done);

}  // namespace Core
}  // namespace Ostrel
