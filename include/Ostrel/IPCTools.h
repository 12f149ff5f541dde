#pragma once

#include <string>

#include <Ostrel/Export.h>

namespace Ostrel {
namespace Core {

// A new path for a temporary file: the temporary directory (TMPDIR when it
// names a directory, ignored by set-user-ID processes; else P_tmpdir; else
// /tmp), "/", then the 36-character lowercase text of a fresh random (version
// 4) UUID. The path names no existing file at the time of the call; nothing is
// created. Every call seeds a new generator from the system's entropy and
// keeps nothing, so any thread may call it at any time.
//
// Throws CoreException with TagDescription "Failed to generate temp name" and
// TagCallStack when no directory exists or the candidate path cannot be
// checked (a directory that cannot be searched, a path too long); nothing is
// logged. An entropy source that fails throws boost::uuids::entropy_error.
OSTREL_IO_EXPORT std::string GenerateTempFileName();

// A name for a named pipe: GenerateTempFileName(), unchanged. The FIFO itself
// is made by the caller.
OSTREL_IO_EXPORT std::string GeneratePipeName();

}  // namespace Core
}  // namespace Ostrel
