#pragma once

// libBasalt is built with hidden visibility; what it exports carries this mark.
// Consumers see the same attribute, which keeps type information (and so
// exception matching and dynamic_cast) shared across module boundaries.
#define BASALT_EXPORT __attribute__((visibility("default")))
