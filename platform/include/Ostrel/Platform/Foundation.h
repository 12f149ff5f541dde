#pragma once

// Foundation stand-in: immutable strings with the path operations, arrays,
// dictionaries, dates, a date formatter over ICU, the default file manager,
// autorelease pools and the exception type.
//
// Objects are reference counted (Object.h). Every factory below returns an
// autoreleased object, owned by the calling thread's innermost pool; objects
// made with `new` belong to their maker, who gives them up with release().
// Pointers are nil (nullptr) where the platform answers nil; no call takes a
// nil receiver, so callers test results before using them. Objects are
// immutable once made, and may be shared between threads.

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <Ostrel/Platform/Export.h>
#include <Ostrel/Platform/Object.h>

namespace Ostrel {
namespace Platform {

typedef char16_t unichar;

constexpr NSUInteger NSNotFound = static_cast<NSUInteger>(std::numeric_limits<long>::max());

struct NSRange {
  NSUInteger location;
  NSUInteger length;
};

enum NSComparisonResult : long { NSOrderedAscending = -1, NSOrderedSame = 0, NSOrderedDescending = 1 };

typedef NSUInteger NSStringEncoding;
constexpr NSStringEncoding NSASCIIStringEncoding = 1;
constexpr NSStringEncoding NSUTF8StringEncoding = 4;

constexpr char NSInvalidArgumentException[] = "NSInvalidArgumentException";
constexpr char NSRangeException[] = "NSRangeException";

// What Foundation raises. Thrown by value; catch it as const NSException&.
class OSTREL_PLATFORM_EXPORT NSException : public std::exception {
 public:
  NSException(std::string name, std::string reason);
  ~NSException() noexcept override;

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override;

 private:
  std::string name_;
  std::string reason_;
};

class NSArray;

// A sequence of UTF-16 units, like the platform's strings.
class OSTREL_PLATFORM_EXPORT NSString : public NSObject {
 public:
  // nil when `text` is not valid UTF-8; raises NSInvalidArgumentException for
  // a null pointer.
  static NSString* stringWithUTF8String(const char* text);
  static NSString* stringWithCharacters(const unichar* characters, NSUInteger length);
  // Understands "%@" (the object's description, "(null)" for nil) and "%%"
  // only; raises NSInvalidArgumentException for any other conversion.
  template <class... Objects>
  static NSString* stringWithFormat(const char* format, const Objects*... objects) {
    const NSObject* list[] = {objects..., nullptr};
    return stringWithFormatObjects(format, list, sizeof...(objects));
  }

  NSUInteger length() const { return units_.size(); }
  // Raises NSRangeException past the end.
  unichar characterAtIndex(NSUInteger index) const;
  // Valid as long as the string lives.
  const char* UTF8String() const { return utf8_.c_str(); }
  // NSASCIIStringEncoding or NSUTF8StringEncoding; null when the text cannot
  // be represented. Valid as long as the string lives.
  const char* cStringUsingEncoding(NSStringEncoding encoding) const;

  NSString* stringByAppendingString(const NSString* other) const;
  bool isEqualToString(const NSString* other) const;
  // Ignores case by Unicode case folding.
  NSComparisonResult caseInsensitiveCompare(const NSString* other) const;
  // The first occurrence of `other`, unit by unit; {NSNotFound, 0} when there
  // is none or `other` is empty.
  NSRange rangeOfString(const NSString* other) const;

  // Lexical clean-up: a leading "~" or "~user" becomes that home folder (the
  // own one from $HOME, else the user database), "." components and doubled
  // and trailing slashes go, and ".." takes away the component before it (at
  // the root it is dropped; a relative path keeps the ".." it cannot resolve).
  // Symbolic links are not followed.
  NSString* stringByStandardizingPath() const;
  // "/" first for an absolute path, then each non-empty component.
  NSArray* pathComponents() const;
  // The two joined by one slash; either side may be empty.
  NSString* stringByAppendingPathComponent(const NSString* component) const;
  // The last component's text after its last dot; empty when it has no dot
  // but a leading one (".profile" has no extension).
  NSString* pathExtension() const;

  NSString* description() const override;

 protected:
  explicit NSString(std::u16string units);
  NSString(Immortal, std::u16string units);
  ~NSString() override;

 private:
  static NSString* stringWithFormatObjects(const char* format, const NSObject* const* objects, NSUInteger count);

  std::u16string units_;
  std::string utf8_;
  bool ascii_;
};

class OSTREL_PLATFORM_EXPORT NSArray : public NSObject {
 public:
  // Retains each of the `count` objects; none may be nil.
  static NSArray* arrayWithObjects(const NSObject* const* objects, NSUInteger count);

  NSUInteger count() const { return objects_.size(); }
  // Raises NSRangeException past the end.
  NSObject* objectAtIndex(NSUInteger index) const;

 protected:
  NSArray(const NSObject* const* objects, NSUInteger count);
  ~NSArray() override;

 private:
  std::vector<const NSObject*> objects_;
};

class OSTREL_PLATFORM_EXPORT NSDictionary : public NSObject {
 public:
  // Retains each key and object; none may be nil.
  static NSDictionary* dictionaryWithObjects(const NSObject* const* objects, const NSString* const* keys,
                                             NSUInteger count);

  // The object stored under an equal key, or nil.
  NSObject* objectForKey(const NSString* key) const;

 protected:
  NSDictionary(const NSObject* const* objects, const NSString* const* keys, NSUInteger count);
  ~NSDictionary() override;

 private:
  std::vector<const NSString*> keys_;
  std::vector<const NSObject*> objects_;
};

class OSTREL_PLATFORM_EXPORT NSDate : public NSObject {
 public:
  static NSDate* dateWithTimeIntervalSince1970(double seconds);
  double timeIntervalSince1970() const { return seconds_; }

 protected:
  explicit NSDate(double seconds) : seconds_(seconds) {}
  ~NSDate() override;

 private:
  double seconds_;
};

class OSTREL_PLATFORM_EXPORT NSLocale : public NSObject {
 public:
  // An ICU locale identifier such as "en_US" or "de_DE".
  static NSLocale* localeWithLocaleIdentifier(const NSString* identifier);
  const std::string& localeIdentifier() const { return identifier_; }

 protected:
  explicit NSLocale(std::string identifier) : identifier_(std::move(identifier)) {}
  ~NSLocale() override;

 private:
  std::string identifier_;
};

class OSTREL_PLATFORM_EXPORT NSTimeZone : public NSObject {
 public:
  // A zone by its tz database name ("Europe/Berlin", "UTC"); nil when unknown.
  static NSTimeZone* timeZoneWithName(const NSString* name);
  // Forgets the system zone read so far, so that the next formatter reads it
  // again (the TZ variable, else /etc/localtime). ICU reads it only once.
  static void resetSystemTimeZone();
  const std::string& name() const { return name_; }

 protected:
  explicit NSTimeZone(std::string name) : name_(std::move(name)) {}
  ~NSTimeZone() override;

 private:
  std::string name_;
};

// Formats dates with ICU's SimpleDateFormat, which reads the Unicode date
// pattern language. Without setLocale and setTimeZone it uses the default
// locale, that locale's calendar and week rules, and the system time zone.
class OSTREL_PLATFORM_EXPORT NSDateFormatter : public NSObject {
 public:
  NSDateFormatter();

  void setDateFormat(const NSString* format);
  // nil restores the default.
  void setLocale(const NSLocale* locale);
  // nil restores the default.
  void setTimeZone(const NSTimeZone* zone);
  // nil for a nil date, or when ICU gives no text.
  NSString* stringFromDate(const NSDate* date) const;

 protected:
  ~NSDateFormatter() override;

 private:
  std::u16string format_;
  const NSLocale* locale_ = nullptr;
  const NSTimeZone* zone_ = nullptr;
};

// The platform's error objects are not modelled: calls that offer one set
// *error to nil.
class NSError;

// Under the key NSFileCreationDate, an NSDate.
OSTREL_PLATFORM_EXPORT extern NSString* const NSFileCreationDate;

class OSTREL_PLATFORM_EXPORT NSFileManager : public NSObject {
 public:
  static NSFileManager* defaultManager();

  // Whether anything exists at `path`, following a final symbolic link.
  bool fileExistsAtPath(const NSString* path) const;
  // The names of the entries of the folder at `path` (one level, without "."
  // and "..", in the order the system lists them), or nil when it cannot be
  // listed. Names that are not valid UTF-8 come with U+FFFD for the bad bytes.
  NSArray* contentsOfDirectoryAtPath(const NSString* path, NSError** error) const;
  // The item's attributes, of the item itself rather than a link's target, or
  // nil when it cannot be examined. Only NSFileCreationDate is filled, and
  // only when the file system reports a birth time other than 0.
  NSDictionary* attributesOfItemAtPath(const NSString* path, NSError** error) const;

 protected:
  NSFileManager();
  ~NSFileManager() override;
};

// Collects autoreleased objects of the thread that made it, and releases them
// when drained. Pools nest; the innermost one collects. Destroying a pool that
// was not drained drains it.
class OSTREL_PLATFORM_EXPORT NSAutoreleasePool {
 public:
  NSAutoreleasePool();
  ~NSAutoreleasePool();
  NSAutoreleasePool(const NSAutoreleasePool&) = delete;
  NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;

  void drain();

  // Puts one reference of `object` into the calling thread's innermost pool.
  // False, and nothing done, when the thread has no pool.
  static bool addObject(const NSObject* object);

 private:
  std::vector<const NSObject*> objects_;
  NSAutoreleasePool* outer_;
  bool drained_ = false;
};

}  // namespace Platform
}  // namespace Ostrel
