#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <Ostrel/Basalt/Export.h>

namespace Ostrel {

// A file-system path held as one UTF-8 string. Copying copies that string.
// No normalisation or validation happens: the text is kept as given.
class BASALT_EXPORT ioPath {
 public:
  ioPath() = default;
  ioPath(std::string utf8);   // NOLINT(google-explicit-constructor): paths convert freely
  ioPath(const char* utf8);   // NOLINT(google-explicit-constructor); null gives an empty path
  // A std::filesystem::path (or any class with its u8string()), by its UTF-8
  // form. A template, so that this header needs no <filesystem>, which would
  // double the parse time of every file that includes an SDK header.
  template <class Path, class = decltype(std::declval<const Path&>().u8string())>
  ioPath(const Path& path)  // NOLINT(google-explicit-constructor)
      : text_(Utf8(path.u8string())) {}

  // The path as UTF-8, as handed to the C library and to error items.
  const std::string& utf8string() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const ioPath& a, const ioPath& b) { return a.text_ == b.text_; }
  friend bool operator!=(const ioPath& a, const ioPath& b) { return !(a == b); }

 private:
  // u8string() is a std::string in C++17, a std::u8string from C++20.
  template <class Text>
  static std::string Utf8(const Text& text) {
    return std::string(text.begin(), text.end());
  }

  std::string text_;
};

}  // namespace Ostrel
