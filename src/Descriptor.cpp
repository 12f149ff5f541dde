#include "Descriptor.h"

#include <unistd.h>

#include <glog/logging.h>

#include "LogInfo.h"

namespace Ostrel {
namespace Core {

// close() is not retried: after EINTR the descriptor may already be reused.

void Descriptor::reset(int descriptor) {
  const int old = descriptor_;
  descriptor_ = descriptor;
  if (old >= 0) {
    ::close(old);
  }
}

void Descriptor::Close(const char* closing, const char* failed) {
  if (descriptor_ < 0) {
    return;
  }
  OSTREL_LOG_INFO << closing;
  if (::close(release()) < 0) {
    LOG(WARNING) << failed << std::endl;
  }
}

}  // namespace Core
}  // namespace Ostrel
