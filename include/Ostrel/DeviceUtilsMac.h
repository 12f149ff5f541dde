#pragma once

// Queries about mounted volumes and optical media, answered by the platform
// services (on Linux, the stand-in layer in Ostrel/Platform). None keeps state
// or caches: each call walks the mounted volumes again. Calls may run on
// several threads at once.
//
// A volume is known by its mount folder, "/Volumes/" followed by its name: a
// path belongs to the first local volume, in the system's order, whose mount
// folder is the whole path or the part before a slash. Network volumes are
// never matched. Strings are UTF-8; a path that is not valid UTF-8 belongs to
// no volume.
//
// Foundation objects made here, the returned NSString among them, are
// autoreleased into the calling thread's innermost NSAutoreleasePool: the
// caller provides one (without one they leak).
//
// Empty or null arguments throw std::invalid_argument (also a boost::exception
// that records the throw site) whose what() is the message, a line break and
// the call stack. Every other failure gives the answer for nothing found.

#include <string>

#include <Ostrel/Export.h>
#include <Ostrel/Platform/Foundation.h>
#include <Ostrel/Platform/IOKit.h>

namespace Ostrel {
namespace Core {

// The BSD name of the device that holds the local volume whose mount folder
// begins `volumePath`, or empty. Throws "volumePath is empty".
OSTREL_IO_EXPORT std::string DetermineDeviceIdForVolume(const std::string& volumePath);

// "/dev/" + the entry's BSD name, or "/dev/r" + it when `raw`; nil when the
// entry has no BSD name. Autoreleased. Throws "deviceEntry is IO_OBJECT_NULL".
OSTREL_IO_EXPORT Platform::NSString* ObtainFullBSDDevicePathForDevice(Platform::io_object_t deviceEntry, bool raw);

// The registry entry of the device named `deviceId`, or IO_OBJECT_NULL. The
// reference is the caller's: give it up with Platform::IOObjectRelease.
// Throws "deviceId is empty".
OSTREL_IO_EXPORT Platform::io_service_t ObtainDeviceEntryForDeviceId(const std::string& deviceId);

// Whether the device named `deviceId` is DVD media; false for no such device.
// Throws "deviceId is empty".
OSTREL_IO_EXPORT bool IsDeviceDVDWithDeviceId(const std::string& deviceId);

// Whether an existing path lies on a volume that is DVD media. The path is
// standardized first ("~", ".", ".." and extra slashes). False for the root,
// for "/Volumes" itself and for a path that does not exist. Throws
// "volumePath is empty".
OSTREL_IO_EXPORT bool IsVolumeDVD(const std::string& volumePath);

// Whether the DVD behind the volume declares a copy-protection system other
// than none: IsDVDProtectedWithDeviceId for the device that holds the volume,
// false when there is none. Never throws: false for an empty path.
OSTREL_IO_EXPORT bool IsDVDProtected(const std::string& volumePath);

// Whether the DVD in the device named `deviceId` declares a copy-protection
// system other than none. Opens the device's raw node read-only for one DVD
// structure request; when the open or the request fails, perror writes the
// reason to standard error and the answer is false. False, silently, for no
// such device or one without a BSD name. Throws "deviceId is empty".
OSTREL_IO_EXPORT bool IsDVDProtectedWithDeviceId(const std::string& deviceId);

// Whether the folder holds, at any depth, an entry (file or folder) whose
// extension is "ifo" in any letter case. Depth-first, in listing order,
// stopping at the first hit. Follows links, but enters each folder (device and
// inode) once per call, so links back up end. Makes its own pools: it leaves
// nothing in the caller's, and holds objects for the folders it is inside, not
// for those it has left. Never throws: false for a file, a missing or
// unreadable path and an empty one.
OSTREL_IO_EXPORT bool IsDVDFromFolder(const std::string& folderPath);

// The device path (block node, or raw node when `raw`) of the device that
// holds the volume, or empty. Throws "volumePath is empty".
OSTREL_IO_EXPORT std::string ObtainFullBSDDevicePathForVolumePath(const std::string& volumePath, bool raw);

}  // namespace Core
}  // namespace Ostrel
