#pragma once

// The base runtime services the SDK's modules build on.
#include <Ostrel/Basalt/CallStack.h>
#include <Ostrel/Basalt/ILockable.h>
#include <Ostrel/Basalt/IRefCountable.h>
#include <Ostrel/Basalt/LockImpl.h>
#include <Ostrel/Basalt/RefCountImpl.h>
#include <Ostrel/Basalt/ioPath.h>
