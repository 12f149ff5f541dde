#include "CommandLine.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <Ostrel/SocketAddress.h>

namespace ostrelio {

const char kJsonRule[] =
    "JSON, UTF-8: in a text that is not UTF-8 each invalid sequence becomes U+FFFD, and KEY_bytes holds its exact "
    "bytes in hex";

namespace {

// A text that is no address the tool knows but is shaped like one: a scheme
// ("udp://h:1", "tcp:h:1") or a host and port ("localhost:7000"), a colon
// before any slash. Taken for a FIFO's path it would fail far from its cause.
bool LooksLikeAddress(const std::string& text) {
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && colon > 0 && text.find('/') > colon;
}

// The identity of an existing file, to tell two names of one FIFO.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == "-" || b == "-") return false;
  if (a == b) return true;
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void RequireDistinct(const CLI::App* app, const FileOptions& options) {
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (std::size_t j = i + 1; j < options.size(); ++j) {
      if (app->count(options[i].first) != 0 && app->count(options[j].first) != 0 &&
          SameFile(*options[i].second, *options[j].second)) {
        throw CLI::ValidationError(options[j].first, std::string("names the same file as ") + options[i].first);
      }
    }
  }
}

// Usage errors, after parsing: `app` got neither `peer` (a FIFO or a socket
// address, in `value`) nor --listen; or --reply, which names a FIFO for the
// confirmation, with a socket, which carries it itself; or an shm: address
// on the wrong side. Also `files` must name distinct files.
void CheckPeer(CLI::App* app, const char* peer, const std::string* value, const std::string* listen,
               const FileOptions& files) {
  app->parse_complete_callback([app, peer, value, listen, files] {
    const bool captures = app->get_option_no_throw("--capture") != nullptr;
    if (app->count(peer) == 0 && app->count("--listen") == 0 && (!captures || app->count("--capture") == 0)) {
      throw CLI::RequiredError(std::string(peer) + (captures ? ", --listen or --capture" : " or --listen"));
    }
    if (app->count("--reply") != 0 && (app->count("--listen") != 0 || Ostrel::Core::IsSocketAddress(*value))) {
      throw CLI::ValidationError("--reply", "is for FIFOs: a socket carries the reply itself");
    }
    RequireDistinct(app, files);
    const std::string& address = app->count("--listen") != 0 ? *listen : *value;
    // A frame link runs one way: the sender, which owns the pool, connects.
    const bool sends = std::string(peer) == "--to";
    if (address.rfind("shm:", 0) == 0 && (app->count("--listen") != 0) == sends) {
      throw CLI::ValidationError(app->count("--listen") != 0 ? "--listen" : peer,
                                 "shm: runs one way: send connects (--to), recv listens (--listen)");
    }
    const bool tls = address.rfind("tls://", 0) == 0;
    for (const char* name : {"--tls-cert", "--tls-key", "--tls-ca", "--tls-peer-name", "--tls-pin"}) {
      if (!tls && app->get_option_no_throw(name) != nullptr && app->count(name) != 0) {
        throw CLI::ValidationError(name, "is for tls:// addresses");
      }
    }
  });
}

// A SHA-256 fingerprint: 64 hex digits, colons between them allowed.
CLI::Validator PinCheck() {
  return CLI::Validator(
      [](const std::string& text) {
        std::size_t digits = 0;
        for (char c : text) {
          if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++digits;
          } else if (c != ':') {
            digits = 0;
            break;
          }
        }
        if (digits == 64) return std::string();
        return "'" + text + "' is no SHA-256 fingerprint (64 hex digits, colons allowed)";
      },
      "SHA256");
}

}  // namespace

// A malformed socket address is a usage error, found before anything is
// opened; `orFifo`: a text that does not look like one names a FIFO or a
// device, and the address is one to connect to, where port 0 names no
// listener. `writes`: the path is written, and never a regular file, which
// --capture is for (a typo would overwrite it).
CLI::Validator AddressCheck(bool orFifo, bool writes) {
  return CLI::Validator(
      [orFifo, writes](const std::string& text) {
        if (orFifo && !Ostrel::Core::IsSocketAddress(text)) {
          if (LooksLikeAddress(text)) {
            return "'" + text + "' is no address ostrelio knows (" + Ostrel::Core::SocketAddressForms() +
                   "), nor a FIFO's path (./" + text + " names a file of that name)";
          }
          struct stat status;
          if (writes && stat(text.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            return text + " is a regular file: this takes a FIFO, a device or a socket address (" +
                   Ostrel::Core::SocketAddressForms() + "); a capture goes to send --capture FILE";
          }
          return std::string();
        }
        Ostrel::Core::SocketAddress address;
        try {
          address = Ostrel::Core::SocketAddress::Parse(text);
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());  // it quotes the address and names the fault
        }
        if (orFifo && address.IsInternet() && address.port == 0) {
          return "'" + text + "': port 0 can be listened on (--listen), not connected to";
        }
        return std::string();
      },
      "");
}

// A whole number from `least` to `most`.
CLI::Validator WholeRange(std::uint64_t least, std::uint64_t most) {
  return CLI::Validator(
      [least, most](const std::string& text) {
        std::uint64_t value = 0;
        const bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                            CLI::detail::lexical_cast(text, value);
        if (number && value >= least && value <= most) return std::string();
        return text + " is not in " + std::to_string(least) + ".." + std::to_string(most);
      },
      std::to_string(least) + ".." + std::to_string(most));
}

// Seconds to wait: 0 for never, else from a millisecond to about 31 years;
// NaN and infinities are no numbers of seconds.
CLI::Validator SecondsCheck() {
  return CLI::Validator(
      [](const std::string& text) {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) ||
            (value != 0 && (value < 0.001 || value > 1e9))) {
          return "'" + text + "' is not 0 or a number of seconds from 0.001 to 1e9";
        }
        return std::string();
      },
      "SECONDS");
}

// The peer options of send and recv: `peer` (a FIFO, or a socket address to
// connect to) or --listen (a socket address to wait on), never both, with the
// checks above.
void AddPeerOptions(CLI::App& app, const char* peer, std::string* peerValue, const std::string& peerHelp,
                    std::string* listenValue, const std::string& listenHelp, const FileOptions& files) {
  CLI::Option* connect =
      app.add_option(peer, *peerValue, peerHelp)->check(AddressCheck(true, std::string(peer) == "--to"));
  app.add_option("--listen", *listenValue, listenHelp)->excludes(connect)->check(AddressCheck(false));
  CheckPeer(&app, peer, peerValue, listenValue, files);
}

void AddTlsOptions(CLI::App& app, TlsChoice* tls) {
  const char* group = "TLS (tls:// addresses)";
  CLI::Option* certificate =
      app.add_option("--tls-cert", tls->certificate, "This side's certificate chain, a PEM file (with --tls-key)")
          ->check(CLI::ExistingFile)
          ->group(group);
  CLI::Option* key = app.add_option("--tls-key", tls->key, "The private key of --tls-cert, a PEM file")
                         ->check(CLI::ExistingFile)
                         ->group(group);
  certificate->needs(key);
  key->needs(certificate);
  app.add_option("--tls-ca", tls->authority,
                 "The authorities that sign the peer's certificate: a PEM file, or a folder hashed by openssl "
                 "rehash (default: the system's)")
      ->check(CLI::ExistingPath)
      ->group(group);
  app.add_option("--tls-peer-name", tls->peerName,
                 "The name the peer's certificate must carry (default, connecting: the address's host)")
      ->group(group);
  app.add_option("--tls-pin", tls->pins,
                 "Accept only a peer certificate of this SHA-256 fingerprint; may be given more than once")
      ->check(PinCheck())
      ->group(group);
}

Ostrel::Core::SocketOptions SocketOptionsFor(const TlsChoice& tls) {
  Ostrel::Core::SocketOptions options;
  options.tls.certificateFile = tls.certificate;
  options.tls.keyFile = tls.key;
  struct stat status;
  if (!tls.authority.empty() && stat(tls.authority.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    options.tls.authorityFolder = tls.authority;
  } else {
    options.tls.authorityFile = tls.authority;
  }
  options.tls.peerName = tls.peerName;
  options.tls.pins = tls.pins;
  return options;
}


void AddTransferWaits(CLI::App& app, bool* progress, double* timeout) {
  app.add_flag("--progress", *progress, "Draw the progress line on standard error also when it is not a terminal");
  app.add_option("--timeout", *timeout, "Give up after SECONDS without a peer or without progress (0: never)")
      ->capture_default_str()
      ->check(SecondsCheck());
}

}  // namespace ostrelio
