#pragma once

// The descriptor of a named pipe's end, for the input and the output pipe
// alike: opened by name and owned, or borrowed through a handle and never
// closed. An owned one is closed, with its log lines, when the end goes.

#include <string>

#include <boost/assert/source_location.hpp>

#include "Descriptor.h"

namespace Ostrel {
namespace Core {

class PipeDescriptor {
 public:
  // What differs between the two ends.
  struct Direction {
    int openFlags;
    const char* purpose;            // "... has been opened for <purpose> successfully ..."
    const char* openFailed;         // ERROR line, followed by the name
    const char* openFailedSummary;  // TagDescription of the exception
    const char* closing;            // INFO line before close
    const char* closeFailed;        // WARNING line when close fails
  };
  static const Direction kInput;
  static const Direction kOutput;

  // Opens `name` as OpenPipe does (interrupted opens retried, INFO line,
  // SIGPIPE ignored). Any other failure logs openFailed + name at ERROR and
  // throws IOException with TagDescription openFailedSummary,
  // TagSystemErrorCode (errno) and TagDetails (its text), recorded at `site`:
  // the pipe's constructor is the throw site its callers see.
  PipeDescriptor(const Direction& direction, const std::string& name, const boost::source_location& site);
  // Borrows the descriptor in the int at `handle`, read once; none (-1) for
  // null. Opens and logs nothing.
  PipeDescriptor(const Direction& direction, const void* handle);
  // Closes an owned descriptor (see Descriptor::Close); a borrowed one stays open.
  ~PipeDescriptor();
  PipeDescriptor(const PipeDescriptor&) = delete;
  PipeDescriptor& operator=(const PipeDescriptor&) = delete;

  // -1 for none.
  int get() const { return descriptor_; }

 private:
  const Direction& direction_;
  Descriptor owned_;
  int descriptor_ = -1;
};

}  // namespace Core
}  // namespace Ostrel
