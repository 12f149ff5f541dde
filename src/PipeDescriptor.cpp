/*
 * Holds a pipe end's descriptor twice: owned_ decides what gets closed, descriptor_ is the number
 * that get() returns. Opening by name sets both, while borrowing through a handle sets descriptor_
 * alone, so the destructor, which works on owned_ only, leaves a borrowed descriptor open.
 */
#include "PipeDescriptor.h"

#include <fcntl.h>

#include <cerrno>

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <glog/logging.h>

#include <Ostrel/Exceptions.h>

#include "PipeTransfer.h"
#include "SystemError.h"

namespace Ostrel {
namespace Core {

const PipeDescriptor::Direction PipeDescriptor::kInput = {
    O_RDONLY,
    "reading",
    "Failed to open the input pipe ",
    "Failed to open input pipe",
    "Closing input pipe",
    "Failed to close descriptor of an input pipe",
};

const PipeDescriptor::Direction PipeDescriptor::kOutput = {
    O_WRONLY,
    "writing",
    "Failed to open the output pipe ",
    "Failed to open output pipe",
    "Closing output pipe",
    "Failed to close descriptor of an output pipe",
};

// descriptor_ is read from owned_, so owned_ must stay declared before it: members are initialized
// in that order.
PipeDescriptor::PipeDescriptor(const Direction& direction, const std::string& name, const boost::source_location& site)
    : direction_(direction), owned_(OpenPipe(name, direction.openFlags, direction.purpose)), descriptor_(owned_.get()) {
  if (descriptor_ == -1) {
    // Saved first, because logging may change errno before the exception is built.
    const int error = errno;
    LOG(ERROR) << direction.openFailed << name << std::endl;
    boost::throw_exception(IOException() << TagDescription(direction.openFailedSummary) << TagSystemErrorCode(error)
                                         << TagDetails(ErrnoText(error)),
                           site);
  }
}

PipeDescriptor::PipeDescriptor(const Direction& direction, const void* handle) : direction_(direction) {
  if (handle != nullptr) {
    descriptor_ = *static_cast<const int*>(handle);
  }
}

PipeDescriptor::~PipeDescriptor() {
  owned_.Close(direction_.closing, direction_.closeFailed);
}

}  // namespace Core
}  // namespace Ostrel
