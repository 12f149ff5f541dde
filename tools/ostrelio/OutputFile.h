#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrelio {

// Where recv writes. A regular file, or a name not taken yet, is written as a
// temporary file in the same folder, renamed over the name only by Commit: an
// earlier file stays untouched until then, and a failed transfer leaves no
// prefix under the final name. Standard output ("" or "-") and an existing
// file that is no regular file (a device, a FIFO) are written in place.
//
// The temporary has no name (O_TMPFILE) until Commit links it under a fresh
// one and renames that over the path, so a killed recv leaves nothing behind.
// Where the file system has no unnamed files, it is a named file
// ".NAME.part-PID-START-RANDOM" of this process (PID and START, field 22 of
// /proc/PID/stat, name the owner); every OutputFile that makes a temporary
// first removes from its folder such files of the effective user whose owner
// is gone.
//
// In a sticky, world-writable folder it neither follows a symbolic link nor
// replaces or writes a regular file or a FIFO owned by a user other than the
// effective one and the folder's owner, whatever the kernel's protected_*
// settings; each link on the way, and the folder the path finally leads to,
// is checked so.
//
// The new file never has the setuid, setgid or sticky bit. It takes the
// permission bits of the file it replaces when that file belongs to the
// effective user, else 0666 less the umask.
//
// Every failure throws Failure with one line naming the path and the cause;
// a refusal reads "refusing to write PATH: it is a symbolic link of user UID
// in the shared folder FOLDER" ("it leads to OTHER, a ..." when a link led
// there; "a file", "a FIFO" for the others).
class OutputFile {
 public:
  enum class Temporaries {
    kUnnamed,  // O_TMPFILE, falling back to kNamed where it is refused
    kNamed,    // always the fallback; for its tests
  };

  // Looks at the path and creates the temporary, or opens the file written
  // in place; every refusal comes from here, before any data.
  explicit OutputFile(const std::string& path, Temporaries temporaries = Temporaries::kUnnamed);
  // Removes a named temporary that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // "standard output" or the path given.
  const std::string& Name() const { return name_; }
  // The named temporary's path; empty when written in place and while the
  // temporary has no name, which is the case outside Commit unless the
  // fallback is in use.
  const std::string& Temporary() const { return temporary_; }

  // Writes all `size` bytes. Standard output goes through Output.h's
  // WriteOutput, with its errors.
  void Write(const std::uint8_t* data, std::size_t size);
  // Syncs the temporary; nothing for a file written in place.
  void Finish();
  // Puts the finished temporary in the path's place and syncs the folder.
  // REQUIRES: Finish returned.
  void Commit();

 private:
  // One descriptor of ours; close(2) is never retried, the number may
  // already be reused.
  class Descriptor {
   public:
    Descriptor() = default;
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void Reset(int fd = -1);
    // Gives the descriptor up to the caller, who closes it.
    int Release();

   private:
    int fd_ = -1;
  };

  // `path` relative to `folder`, or AT_FDCWD.
  void OpenInPlace(const std::string& path, int folder);
  void CreateUnnamed(mode_t mode);
  void CreateNamed(mode_t mode);
  void Throw(const std::string& cause) const;

  std::string name_;
  std::string target_;  // where the path leads, every symbolic link resolved
  std::string base_;    // the target's name in its folder
  std::string folderName_;
  Descriptor folder_;  // the target's folder: every name below is made in it
  std::string temporary_;
  std::string temporaryName_;  // temporary_ without the folder
  Descriptor file_;            // none: standard output
  bool replaces_ = false;      // a temporary takes the target's place at Commit
  bool committed_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace ostrelio
