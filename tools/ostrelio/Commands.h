#pragma once

#include <cstdint>
#include <string>

#include "Logging.h"
#include "TlsChoice.h"

namespace ostrelio {

// Each command returns the process's exit code (0 success, 1 failure) and
// throws Failure, or lets a library exception pass, for a one-line error.

struct DemoOptions {
  unsigned rounds = 20;
  std::string transport = "fifo";  // "unix", "tcp", "tls", "shm"
  LogOptions log;    // handed on to the peer
  LogSetup logSetup;  // for the header
  TlsChoice tls;      // tls: both sides' files; empty: keys made for the run
};
int RunDemo(const DemoOptions& options);

// The demo's peer: the FIFOs it reads from and writes to, or the address of
// the socket it connects to.
struct EchoOptions {
  std::string in, out;
  std::string connect;
  std::string frames;  // an shm: address to listen on for frames first (demo --transport shm)
  TlsChoice tls;  // for a tls:// connect
};
int RunEcho(const EchoOptions& options);

struct SendOptions {
  std::string file;  // "-": standard input
  std::string to;      // a FIFO or a socket address to connect to
  std::string listen;  // or a socket address to wait on
  std::string reply;   // empty: no reply path
  std::string capture;  // or a regular file the stream is written into
  bool force = false;   // the capture may replace a file that is not empty
  std::uint64_t chunk = 64 * 1024;
  double timeout = 0;  // seconds; 0: wait for ever
  bool progress = false;  // the progress line also off a terminal
  TlsChoice tls;
};
int RunSend(const SendOptions& options);

struct RecvOptions {
  std::string from;  // a FIFO or a socket address to connect to
  std::string listen;
  std::string out;  // empty or "-": standard output
  std::string reply;
  std::uint64_t maxMessage = 256ull << 20;
  double timeout = 0;
  bool progress = false;
  TlsChoice tls;
};
int RunRecv(const RecvOptions& options);
struct FramesOptions {
  std::string file;  // empty or "-": standard input
  bool json = false;
  double timeout = 0;  // seconds for a FIFO's writer and for each read; 0: none
};
int RunFrames(const std::string& file, bool json, double timeout);
int RunTempName();
int RunPipeName();
int RunVolume(const std::string& path, bool json);
int RunCreated(const std::string& path);

}  // namespace ostrelio
