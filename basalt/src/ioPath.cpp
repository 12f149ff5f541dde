#include <Ostrel/Basalt/ioPath.h>

#include <utility>

namespace Ostrel {

ioPath::ioPath(std::string utf8) : text_(std::move(utf8)) {}

ioPath::ioPath(const char* utf8) : text_(utf8 != nullptr ? utf8 : "") {}

// In C++17 u8string() yields the UTF-8 bytes in a std::string.
ioPath::ioPath(const std::filesystem::path& path) : text_(path.u8string()) {}

}  // namespace Ostrel
