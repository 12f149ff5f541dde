#pragma once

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
// Every failure throws Failure with one line naming the path and the cause.
class OutputFile {
 public:
  // Creates the temporary, or opens the file written in place.
  explicit OutputFile(const std::string& path);
  // Removes a temporary that was not committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // "standard output" or the path given.
  const std::string& Name() const { return name_; }
  // The temporary's path; empty when written in place.
  const std::string& Temporary() const { return temporary_; }

  // Writes all `size` bytes. Standard output goes through Output.h's
  // WriteOutput, with its errors.
  void Write(const std::uint8_t* data, std::size_t size);
  // Syncs and closes the temporary; nothing for a file written in place.
  void Finish();
  // Renames the finished temporary over the path and syncs the folder.
  void Commit();

 private:
  std::string name_;
  std::string target_;  // the rename's target: the path, symbolic links resolved
  std::string folder_;
  std::string temporary_;
  int descriptor_ = -1;
  bool owned_ = false;
  bool committed_ = false;
  std::uint64_t written_ = 0;
};

}  // namespace ostrelio
