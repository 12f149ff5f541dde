// The links between the demo and its peer.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Commands.h"
#include "Demo.h"
#include "Errors.h"

namespace ostrelio {
namespace demo {
namespace {

using namespace Ostrel::Core;

// Two FIFOs, one each way.
class FifoLink : public Link {
 public:
  FifoLink() : toPeer_(GeneratePipeName()), fromPeer_(GeneratePipeName()) {
    for (const std::string* fifo : {&toPeer_, &fromPeer_}) {
      if (mkfifo(fifo->c_str(), 0600) != 0) {
        const int error = errno;
        RemoveLeftovers();
        throw Failure("cannot create the FIFO " + *fifo + ": " + std::strerror(error));
      }
      made_.push_back(*fifo);
      RemoveAtEnd(made_, "FIFOs removed");
    }
  }

  std::string Title() const override { return "two FIFOs"; }
  std::string Details() const override {
    return "  to the peer    " + toPeer_ + "\n  from the peer  " + fromPeer_ + "\n";
  }
  std::vector<std::string> EchoArguments() const override { return {"--in", toPeer_, "--out", fromPeer_}; }

  ChannelEnds Open() override {
    // The same order as the peer: each open waits for the other end.
    ChannelEnds ends;
    ends.output = DataOutputPipe::Create(toPeer_, false);
    ends.input = DataInputPipe::Create(fromPeer_, false);
    return ends;
  }

 private:
  std::string toPeer_, fromPeer_;
  std::vector<std::string> made_;
};

}  // namespace

std::unique_ptr<Link> MakeLink(const std::string& transport) {
  if (transport == "fifo") return std::make_unique<FifoLink>();
  throw Failure("unknown transport " + transport);
}

ChannelEnds OpenEchoEnds(const EchoOptions& options) {
  ChannelEnds ends;
  ends.input = DataInputPipe::Create(options.in, false);
  ends.output = DataOutputPipe::Create(options.out, false);
  return ends;
}

}  // namespace demo
}  // namespace ostrelio
