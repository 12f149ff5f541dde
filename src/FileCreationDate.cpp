#include <Ostrel/FileCreationDate.h>

#include <Ostrel/Platform/Foundation.h>

namespace Ostrel {
namespace Core {
namespace {

// Gives up one reference when the scope is left, however it is left.
class ScopedRelease {
 public:
  explicit ScopedRelease(const Platform::NSObject* object) : object_(object) {}
  ~ScopedRelease() { object_->release(); }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

 private:
  const Platform::NSObject* object_;
};

}  // namespace

std::string GetFileCreationDateString(const ioPath& path) {
  std::string result;
  try {
    // A pool of this call's own; destroying it drains it, also on a raise.
    Platform::NSAutoreleasePool pool;

    const Platform::NSString* pathString = Platform::NSString::stringWithUTF8String(path.utf8string().c_str());

    const Platform::NSDictionary* attributes =
        Platform::NSFileManager::defaultManager()->attributesOfItemAtPath(pathString, nullptr);

    const Platform::NSDate* creationDate =
        attributes != nullptr
            ? dynamic_cast<const Platform::NSDate*>(attributes->objectForKey(Platform::NSFileCreationDate))
            : nullptr;

    Platform::NSDateFormatter* formatter = new Platform::NSDateFormatter;
    const ScopedRelease giveUpFormatter(formatter);
    formatter->setDateFormat(Platform::NSString::stringWithUTF8String("YYYY-MM-dd kk:mm:ss"));
    const Platform::NSString* text = formatter->stringFromDate(creationDate);
    if (text != nullptr) {
      result = text->UTF8String();
    }

    pool.drain();
  } catch (const Platform::NSException&) {
    // Dropped: the result keeps what it held.
  }
  return result;
}

}  // namespace Core
}  // namespace Ostrel
