#pragma once

// libOstrel.io is built with hidden visibility; every exported class and free
// function carries this mark. Interfaces and exception classes carry it too, so
// that their type information is one and the same in every module: a catch or
// a dynamic_cast in the host then matches what the library threw or made.
#define OSTREL_IO_EXPORT __attribute__((visibility("default")))
