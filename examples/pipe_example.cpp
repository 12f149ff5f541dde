// Moves a text through a named pipe: a thread writes into the FIFO, the main
// thread reads it back. The library opens FIFOs; making and removing them is
// the program's part.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <glog/logging.h>

#include <Ostrel/IO.h>

using namespace Ostrel::Core;

int main(int, char** argv) {
  FLAGS_minloglevel = google::GLOG_WARNING;  // no INFO line per system call
  google::InitGoogleLogging(argv[0]);

  const std::string fifo = GeneratePipeName();
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }

  const std::string text = "through a named pipe, in system writes of at most 1024 bytes";
  std::string back(text.size(), '\0');
  Ostrel::ioSize got = 0;
  try {
    // Each open blocks until the other end is opened, so the writer has a thread.
    std::thread writer([&] {
      try {
        boost::intrusive_ptr<IByteDataOutputEx> out = DataOutputPipe::Create(fifo, false);
        out->Write(reinterpret_cast<const Ostrel::byte*>(text.data()), text.size());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "pipe example: writer failed: %s\n", Ostrel::ExceptionMessage(e).c_str());
      }
    });  // the pipe closes as `out` dies: the reader sees the end of the stream

    boost::intrusive_ptr<IByteDataInputEx> in = DataInputPipe::Create(fifo, false);
    got = in->Read(reinterpret_cast<Ostrel::byte*>(&back[0]), back.size());
    writer.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipe example failed: %s\n", Ostrel::ExceptionMessage(e).c_str());
    ::unlink(fifo.c_str());
    return 1;
  }
  ::unlink(fifo.c_str());

  std::printf("pipe example: read %llu bytes: %s\n", static_cast<unsigned long long>(got), back.c_str());
  return got == text.size() && back == text ? 0 : 1;
}
