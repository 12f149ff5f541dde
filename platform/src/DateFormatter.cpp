/*
 * Formats dates with ICU, using a pattern, locale and time zone held by the formatter. The
 * formatter retains its locale and zone until they are replaced or it is destroyed. Each
 * stringFromDate call builds a fresh ICU formatter from the current settings, so a changed setting
 * applies from the next call.
 */
#include <Ostrel/Platform/Foundation.h>

#include <memory>

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "Internal.h"

namespace Ostrel {
namespace Platform {
namespace {

class MadeLocale : public NSLocale {
 public:
  explicit MadeLocale(std::string identifier) : NSLocale(std::move(identifier)) {}
};

class MadeTimeZone : public NSTimeZone {
 public:
  explicit MadeTimeZone(std::string name) : NSTimeZone(std::move(name)) {}
};

icu::UnicodeString ToICU(const std::u16string& units) {
  return icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

// Swaps the reference held in `slot` for one to `object`.
template <class T>
void Hold(const T*& slot, const T* object) {
  // Retaining before releasing matters when slot and object are the same and the slot holds the
  // last reference: the other order would destroy the object before it is stored again.
  if (object != nullptr) {
    object->retain();
  }
  if (slot != nullptr) {
    slot->release();
  }
  slot = object;
}

}  // namespace

NSLocale::~NSLocale() = default;

NSLocale* NSLocale::localeWithLocaleIdentifier(const NSString* identifier) {
  return Autoreleased(new MadeLocale(identifier->UTF8String()));
}

NSTimeZone::~NSTimeZone() = default;

NSTimeZone* NSTimeZone::timeZoneWithName(const NSString* name) {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name->UTF8String())));
  // For a name it doesn't recognise, ICU returns its unknown zone rather than null, so both are
  // tested. The ICU zone serves only as this check; the new object keeps the name.
  if (zone == nullptr || *zone == icu::TimeZone::getUnknown()) {
    return nullptr;
  }
  return Autoreleased(new MadeTimeZone(name->UTF8String()));
}

// Changes ICU's process-wide default, which formatters without a zone of their own use.
// adoptDefault takes ownership of the detected zone.
void NSTimeZone::resetSystemTimeZone() { icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone()); }

NSDateFormatter::NSDateFormatter() = default;

NSDateFormatter::~NSDateFormatter() {
  // The template argument is spelled out because T can't be deduced from nullptr.
  Hold<NSLocale>(locale_, nullptr);
  Hold<NSTimeZone>(zone_, nullptr);
}

void NSDateFormatter::setDateFormat(const NSString* format) {
  format_ = Internal::DecodeUTF8Lossy(format->UTF8String());
}

void NSDateFormatter::setLocale(const NSLocale* locale) { Hold(locale_, locale); }

void NSDateFormatter::setTimeZone(const NSTimeZone* zone) { Hold(zone_, zone); }

NSString* NSDateFormatter::stringFromDate(const NSDate* date) const {
  if (date == nullptr) {
    return nullptr;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale =
      locale_ != nullptr ? icu::Locale::createFromName(locale_->localeIdentifier().c_str()) : icu::Locale::getDefault();
  icu::SimpleDateFormat formatter(ToICU(format_), locale, status);
  if (U_FAILURE(status)) {
    return nullptr;
  }
  if (zone_ != nullptr) {
    // The formatter takes ownership of the new zone, so it must not be deleted here.
    formatter.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_->name())));
  }
  icu::UnicodeString text;
  // UDate counts milliseconds: 1.5 seconds becomes 1500.0.
  formatter.format(static_cast<UDate>(date->timeIntervalSince1970() * 1000.0), text);
  // An empty pattern produces empty text, and so gives null.
  if (text.isBogus() || text.isEmpty()) {
    return nullptr;
  }
  return Internal::MakeString(std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())));
}

}  // namespace Platform
}  // namespace Ostrel
