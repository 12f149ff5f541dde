#pragma once

#include <filesystem>
#include <string>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// A file-system path held as one UTF-8 string. Copying copies that string.
// No normalisation or validation happens: the text is kept as given.
class BASALT_EXPORT ioPath {
 public:
  ioPath() = default;
  ioPath(std::string utf8);   // NOLINT(google-explicit-constructor): paths convert freely
  ioPath(const char* utf8);   // NOLINT(google-explicit-constructor); null gives an empty path
  ioPath(const std::filesystem::path& path);  // NOLINT(google-explicit-constructor)

  // The path as UTF-8, as handed to the C library and to error items.
  const std::string& utf8string() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const ioPath& a, const ioPath& b) { return a.text_ == b.text_; }
  friend bool operator!=(const ioPath& a, const ioPath& b) { return !(a == b); }

 private:
  std::string text_;
};

}  // namespace Ostrel
