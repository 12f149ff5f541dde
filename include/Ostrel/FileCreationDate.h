#pragma once

#include <string>

#include <Ostrel/Basalt/ioPath.h>
#include <Ostrel/Export.h>

namespace Ostrel {
namespace Core {

// The creation date of the file or folder at `path` in the system's current
// time zone, formatted with the Unicode date pattern "YYYY-MM-dd kk:mm:ss":
// note that "YYYY" is the week-based year of the default locale's week rules
// (the last days of December may carry the next year's number) and "kk" the
// hour from 1 to 24 (the hour after midnight reads 24). Empty when the item
// cannot be examined or has no creation date. Throws nothing for a platform
// failure and logs nothing; needs no autorelease pool of the caller's.
OSTREL_IO_EXPORT std::string GetFileCreationDateString(const ioPath& path);

}  // namespace Core
}  // namespace Ostrel
