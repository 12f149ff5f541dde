/*
 * Builds array, dictionary and date objects, shared constant strings and a file manager that asks
 * the current backend about paths. The containers copy the pointers they are given, retain each
 * object, and release it again in their destructors, so a caller's own references are unaffected.
 * Results of the public factory methods are autoreleased, while Internal::NewDictionary hands its
 * caller one reference to release. File queries report failure through a null or false result.
 */
#include <Ostrel/Platform/CoreFoundation.h>
#include <Ostrel/Platform/Foundation.h>

#include <map>
#include <mutex>

#include "Internal.h"

namespace Ostrel {
namespace Platform {
namespace {

class ConstantString : public NSString {
 public:
  explicit ConstantString(std::u16string units) : NSString(Immortal{}, std::move(units)) {}
};

class MadeArray : public NSArray {
 public:
  MadeArray(const NSObject* const* objects, NSUInteger count) : NSArray(objects, count) {}
};

class MadeDictionary : public NSDictionary {
 public:
  MadeDictionary(const NSObject* const* objects, const NSString* const* keys, NSUInteger count)
      : NSDictionary(objects, keys, count) {}
};

class MadeDate : public NSDate {
 public:
  explicit MadeDate(double seconds) : NSDate(seconds) {}
};

class DefaultFileManager : public NSFileManager {};

}  // namespace

NSString* const NSFileCreationDate = new ConstantString(u"NSFileCreationDate");

CFStringRef CFSTR(const char* text) {
  static std::mutex mutex;
  // Allocated once and not deleted, so the constants stay usable while other statics are being
  // destroyed at exit.
  static std::map<std::string, const NSString*>* constants = new std::map<std::string, const NSString*>;
  std::lock_guard<std::mutex> hold(mutex);
  // The lookup is by the characters of the text, so equal text at different addresses yields the
  // same string object. operator[] inserts a null slot for new text, and the reference lets the
  // branch below fill that slot in place under the lock.
  const NSString*& constant = (*constants)[text];
  if (constant == nullptr) {
    constant = new ConstantString(Internal::DecodeUTF8Lossy(text));
  }
  return constant;
}

void CFRelease(CFTypeRef object) { object->release(); }

// The pointers are copied first and retained afterwards, so the caller's C array may be a
// temporary.
NSArray::NSArray(const NSObject* const* objects, NSUInteger count) : objects_(objects, objects + count) {
  for (const NSObject* object : objects_) {
    object->retain();
  }
}

NSArray::~NSArray() {
  for (const NSObject* object : objects_) {
    object->release();
  }
}

NSArray* NSArray::arrayWithObjects(const NSObject* const* objects, NSUInteger count) {
  return Autoreleased(new MadeArray(objects, count));
}

NSObject* NSArray::objectAtIndex(NSUInteger index) const {
  // An empty array throws even for index 0, since 0 >= 0. The index is unsigned, so a negative
  // number converted to it becomes huge and throws as well.
  if (index >= objects_.size()) {
    throw NSException(NSRangeException, "objectAtIndex: index beyond bounds");
  }
  return const_cast<NSObject*>(objects_[index]);
}

// Keys and objects are paired by position: keys_[i] names objects_[i]. Both vectors must keep the
// same length, because the destructor and objectForKey walk them with one index.
NSDictionary::NSDictionary(const NSObject* const* objects, const NSString* const* keys, NSUInteger count)
    : keys_(keys, keys + count), objects_(objects, objects + count) {
  for (NSUInteger i = 0; i < count; ++i) {
    keys_[i]->retain();
    objects_[i]->retain();
  }
}

NSDictionary::~NSDictionary() {
  for (NSUInteger i = 0; i < keys_.size(); ++i) {
    keys_[i]->release();
    objects_[i]->release();
  }
}

NSDictionary* NSDictionary::dictionaryWithObjects(const NSObject* const* objects, const NSString* const* keys,
                                                  NSUInteger count) {
  return Autoreleased(Internal::NewDictionary(objects, keys, count));
}

// Searches linearly, comparing text rather than pointers. If a key was given twice, the earlier
// pair wins; a key that is not found gives null.
NSObject* NSDictionary::objectForKey(const NSString* key) const {
  for (NSUInteger i = 0; i < keys_.size(); ++i) {
    if (keys_[i]->isEqualToString(key)) {
      return const_cast<NSObject*>(objects_[i]);
    }
  }
  return nullptr;
}

NSDate::~NSDate() = default;

NSDate* NSDate::dateWithTimeIntervalSince1970(double seconds) { return Autoreleased(new MadeDate(seconds)); }

NSFileManager::NSFileManager() : NSObject(Immortal{}) {}

NSFileManager::~NSFileManager() = default;

NSFileManager* NSFileManager::defaultManager() {
  // The static's initialisation runs once even with concurrent first calls, and the manager lives
  // until the process ends.
  static NSFileManager* const manager = new DefaultFileManager;
  return manager;
}

bool NSFileManager::fileExistsAtPath(const NSString* path) const {
  return path != nullptr && Internal::CurrentBackend().ItemExists(path->UTF8String());
}

// Failure shows in the null result; an empty folder gives an array with no entries instead.
NSArray* NSFileManager::contentsOfDirectoryAtPath(const NSString* path, NSError** error) const {
  if (error != nullptr) {
    *error = nullptr;
  }
  std::vector<std::string> names;
  if (path == nullptr || !Internal::CurrentBackend().ListFolder(path->UTF8String(), &names)) {
    return nullptr;
  }
  std::vector<const NSObject*> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    // MakeString returns autoreleased strings and the array below takes its own references, so
    // nothing needs releasing here.
    entries.push_back(Internal::MakeString(name));
  }
  return NSArray::arrayWithObjects(entries.data(), entries.size());
}

NSDictionary* NSFileManager::attributesOfItemAtPath(const NSString* path, NSError** error) const {
  if (error != nullptr) {
    *error = nullptr;
  }
  bool hasDate = false;
  double seconds = 0;
  if (path == nullptr || !Internal::CurrentBackend().CreationDate(path->UTF8String(), &hasDate, &seconds)) {
    return nullptr;
  }
  // Three outcomes are kept apart: null when the item can't be examined, an empty dictionary when
  // it has no creation date, and otherwise one NSFileCreationDate entry.
  if (!hasDate) {
    return NSDictionary::dictionaryWithObjects(nullptr, nullptr, 0);
  }
  const NSObject* date = NSDate::dateWithTimeIntervalSince1970(seconds);
  const NSString* key = NSFileCreationDate;
  // The addresses of two locals serve as arrays of length 1. That works because the dictionary
  // copies the pointers before this function returns.
  return NSDictionary::dictionaryWithObjects(&date, &key, 1);
}

namespace Internal {

NSDictionary* NewDictionary(const NSObject* const* objects, const NSString* const* keys, NSUInteger count) {
  return new MadeDictionary(objects, keys, count);
}

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
