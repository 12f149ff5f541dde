/*
 * Immutable strings held as UTF-16 units, with a UTF-8 copy made once at construction, and the
 * path operations built on them. Most methods compute a new std::u16string and pass it to
 * MakeString, which returns an autoreleased object. Path methods share SplitComponents, which
 * drops empty components, and conversions go through ICU in a strict form, which fails on
 * malformed UTF-8, and a lossy one, which replaces it.
 */
#include <Ostrel/Platform/Foundation.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "Internal.h"

namespace Ostrel {
namespace Platform {
namespace {

// Gives the factories below the protected constructor.
class MadeString : public NSString {
 public:
  explicit MadeString(std::u16string units) : NSString(std::move(units)) {}
};

const std::u16string kSlash = u"/";

// An empty user means the current one: a non-empty HOME wins, then the password entry of the
// effective user. An empty result means that no home folder was found.
std::u16string HomeFolder(const std::string& user) {
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
      return Internal::DecodeUTF8Lossy(home);
    }
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit to give; the buffer then takes the fallback
  // size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = user.empty() ? getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)
                                 : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // An unknown user is not an error to these calls: they return 0 and leave found null, so both
  // are tested.
  if (error != 0 || found == nullptr || entry.pw_dir == nullptr) {
    return std::u16string();
  }
  return Internal::DecodeUTF8Lossy(entry.pw_dir);
}

std::vector<std::u16string> SplitComponents(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == std::u16string::npos) {
      end = path.size();
    }
    // Skips the empty pieces that leading, doubled and trailing slashes leave: "/a//b/" gives "a"
    // and "b". Whether the path was absolute is lost here, so callers look at the first character
    // themselves.
    if (end > start) {
      parts.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

bool AllASCII(const std::u16string& units) {
  for (char16_t unit : units) {
    if (unit >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

NSException::NSException(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}

NSException::~NSException() noexcept = default;

const char* NSException::what() const noexcept { return reason_.c_str(); }

// The UTF-8 copy and the ASCII flag are computed from units_, not from the parameter, which has
// been moved from. This needs units_ to be declared before both in the class, since members are
// initialized in that order.
NSString::NSString(std::u16string units)
    : units_(std::move(units)), utf8_(Internal::EncodeUTF8(units_)), ascii_(AllASCII(units_)) {}

NSString::NSString(Immortal immortal, std::u16string units)
    : NSObject(immortal), units_(std::move(units)), utf8_(Internal::EncodeUTF8(units_)), ascii_(AllASCII(units_)) {}

NSString::~NSString() = default;

NSString* NSString::stringWithUTF8String(const char* text) {
  if (text == nullptr) {
    throw NSException(NSInvalidArgumentException, "stringWithUTF8String: NULL cString");
  }
  std::u16string units;
  // Malformed UTF-8 gives a null result, while a null pointer raises.
  if (!Internal::DecodeUTF8(text, &units)) {
    return nullptr;
  }
  return Internal::MakeString(std::move(units));
}

NSString* NSString::stringWithCharacters(const unichar* characters, NSUInteger length) {
  return Internal::MakeString(std::u16string(characters, length));
}

NSString* NSString::stringWithFormatObjects(const char* format, const NSObject* const* objects, NSUInteger count) {
  std::u16string text;
  const std::u16string pattern = Internal::DecodeUTF8Lossy(format);
  NSUInteger next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != u'%') {
      text += pattern[i];
      continue;
    }
    // A "%" at the very end gets a zero conversion and so ends in the exception below, as does a
    // "%@" with no object left. Objects beyond the last "%@" are ignored.
    const char16_t conversion = i + 1 < pattern.size() ? pattern[i + 1] : u'\0';
    ++i;
    if (conversion == u'%') {
      text += u'%';
    } else if (conversion == u'@' && next < count) {
      const NSObject* object = objects[next++];
      text += object == nullptr ? std::u16string(u"(null)") : object->description()->units_;
    } else {
      throw NSException(NSInvalidArgumentException, "stringWithFormat: unsupported conversion or missing argument");
    }
  }
  return Internal::MakeString(std::move(text));
}

unichar NSString::characterAtIndex(NSUInteger index) const {
  if (index >= units_.size()) {
    throw NSException(NSRangeException, "characterAtIndex: index beyond bounds");
  }
  return units_[index];
}

const char* NSString::cStringUsingEncoding(NSStringEncoding encoding) const {
  // ASCII text has the same bytes in UTF-8, so one buffer serves both encodings. The pointer is
  // into this string and is valid only as long as it lives.
  if (encoding == NSUTF8StringEncoding || (encoding == NSASCIIStringEncoding && ascii_)) {
    return utf8_.c_str();
  }
  return nullptr;
}

NSString* NSString::stringByAppendingString(const NSString* other) const {
  return Internal::MakeString(units_ + other->units_);
}

bool NSString::isEqualToString(const NSString* other) const { return other != nullptr && units_ == other->units_; }

NSComparisonResult NSString::caseInsensitiveCompare(const NSString* other) const {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t order =
      u_strCaseCompare(units_.data(), static_cast<int32_t>(units_.size()), other->units_.data(),
                       static_cast<int32_t>(other->units_.size()), U_FOLD_CASE_DEFAULT, &status);
  if (order < 0) {
    return NSOrderedAscending;
  }
  return order > 0 ? NSOrderedDescending : NSOrderedSame;
}

NSRange NSString::rangeOfString(const NSString* other) const {
  // std::u16string::find would report an empty string at 0; here it counts as not found.
  const std::size_t at = other->units_.empty() ? std::u16string::npos : units_.find(other->units_);
  if (at == std::u16string::npos) {
    return NSRange{NSNotFound, 0};
  }
  return NSRange{at, other->units_.size()};
}

NSString* NSString::stringByStandardizingPath() const {
  std::u16string path = units_;
  if (!path.empty() && path[0] == u'~') {
    const std::size_t slash = path.find(u'/');
    // "~bob/x" has its slash at 4, so three units from index 1 give "bob"; "~/x" and "~" give an
    // empty name, the current user.
    const std::u16string user = path.substr(1, slash == std::u16string::npos ? std::u16string::npos : slash - 1);
    const std::u16string home = HomeFolder(Internal::EncodeUTF8(user));
    // Without a home folder the path keeps its "~", which then passes as an ordinary component.
    if (!home.empty()) {
      path = home + (slash == std::u16string::npos ? std::u16string() : path.substr(slash));
    }
  }
  if (path.empty()) {
    return Internal::MakeString(std::u16string());
  }
  // Asked after the expansion, so that "~/x" is treated as the absolute path it has become.
  const bool absolute = path[0] == u'/';
  std::vector<std::u16string> kept;
  for (std::u16string& part : SplitComponents(path)) {
    if (part == u".") {
      continue;
    }
    if (part == u"..") {
      // A ".." removes the component before it, but not another "..", which a relative path must
      // keep: "a/../../b" gives "../b". At the root there is nothing above, so "/../a" gives "/a".
      if (!kept.empty() && kept.back() != u"..") {
        kept.pop_back();
        continue;
      }
      if (absolute) {
        continue;
      }
    }
    kept.push_back(std::move(part));
  }
  std::u16string result = absolute ? kSlash : std::u16string();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    result += (i == 0 ? u"" : u"/") + kept[i];
  }
  // A relative path that cancels out, such as "a/..", becomes "."; an absolute one still holds its
  // "/". Empty input was answered earlier and stays empty.
  return Internal::MakeString(result.empty() ? std::u16string(u".") : result);
}

NSArray* NSString::pathComponents() const {
  std::vector<const NSObject*> parts;
  if (!units_.empty() && units_[0] == u'/') {
    parts.push_back(Internal::MakeString(kSlash));
  }
  for (std::u16string& part : SplitComponents(units_)) {
    parts.push_back(Internal::MakeString(std::move(part)));
  }
  return NSArray::arrayWithObjects(parts.data(), parts.size());
}

NSString* NSString::stringByAppendingPathComponent(const NSString* component) const {
  std::u16string base = units_;
  // Stops at one unit so that the root "/" survives. "/a//" and "/b" join as "/a/b", and "/" and
  // "b" as "/b".
  while (base.size() > 1 && base.back() == u'/') {
    base.pop_back();
  }
  std::u16string tail = component->units_;
  const std::size_t first = tail.find_first_not_of(u'/');
  tail.erase(0, first == std::u16string::npos ? tail.size() : first);
  if (base.empty() || tail.empty()) {
    return Internal::MakeString(base + tail);
  }
  return Internal::MakeString(base == kSlash ? base + tail : base + kSlash + tail);
}

NSString* NSString::pathExtension() const {
  const std::vector<std::u16string> parts = SplitComponents(units_);
  const std::u16string last = parts.empty() ? std::u16string() : parts.back();
  const std::size_t dot = last.rfind(u'.');
  // A leading dot marks a hidden name, not an extension: ".profile" gives an empty string,
  // "a.tar.gz" gives "gz".
  if (dot == std::u16string::npos || dot == 0) {
    return Internal::MakeString(std::u16string());
  }
  return Internal::MakeString(last.substr(dot + 1));
}

NSString* NSString::description() const { return const_cast<NSString*>(this); }

namespace Internal {

bool DecodeUTF8(const std::string& text, std::u16string* units) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // The first pass has no buffer and only measures, so an overflow is its normal outcome; other
  // failures mean malformed input.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return false;
  }
  units->resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  // The buffer has exactly the measured length, with no room for a terminator. ICU reports that as
  // a warning, which U_SUCCESS accepts.
  u_strFromUTF8(units->data(), length, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return U_SUCCESS(status);
}

std::u16string DecodeUTF8Lossy(const std::string& text) {
  const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(text);
  return std::u16string(decoded.getBuffer(), static_cast<std::size_t>(decoded.length()));
}

std::string EncodeUTF8(const std::u16string& units) {
  std::string text;
  // An unpaired surrogate comes out as U+FFFD, so such a string does not survive a round trip
  // through UTF-8.
  icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(text);
  return text;
}

// The caller owns the one reference the new object starts with.
NSString* NewString(std::u16string units) { return new MadeString(std::move(units)); }

NSString* MakeString(std::u16string units) { return Autoreleased(NewString(std::move(units))); }

NSString* MakeString(const std::string& utf8Lossy) { return MakeString(DecodeUTF8Lossy(utf8Lossy)); }

}  // namespace Internal
}  // namespace Platform
}  // namespace Ostrel
