#pragma once

// The stand-in layer is linked whole into libOstrel.io, which exports it: a
// host that gets an IOKit object or a Foundation string from the library gives
// it back through this same copy of the layer.
#define OSTREL_PLATFORM_EXPORT __attribute__((visibility("default")))
