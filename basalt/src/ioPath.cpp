/*
 * Stores path text unchanged; null becomes empty because std::string cannot take null.
 */
#include <Ostrel/Basalt/ioPath.h>

#include <utility>

namespace Ostrel {

ioPath::ioPath(std::string utf8) : text_(std::move(utf8)) {}

ioPath::ioPath(const char* utf8) : text_(utf8 != nullptr ? utf8 : "") {}

}  // namespace Ostrel
