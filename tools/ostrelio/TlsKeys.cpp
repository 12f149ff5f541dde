// tls-keys: a throw-away authority and a certificate pair signed by it, to
// try tls:// between two hosts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "Errors.h"
#include "Output.h"
#include "TrialKeys.h"

namespace ostrelio {
namespace {

struct TlsKeysOptions {
  std::string folder;
  std::vector<std::string> names;  // the listener's names; IP literals go in as such
  unsigned days = 30;
};

bool IsIpLiteral(const std::string& name) {
  return !name.empty() && (name.find(':') != std::string::npos ||
                           name.find_first_not_of("0123456789.") == std::string::npos);
}

// The zeroed array and the one byte held back keep the name terminated even where gethostname cuts
// a long one. Empty on failure, which RunTlsKeys takes as no name to add.
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

// Makes the folder, sorts the names into the listener's request, has one authority issue both
// certificates, then prints their digests and a ready pair of commands. Nothing is removed when a
// later step throws, so another run with the same folder stops at mkdir.
int RunTlsKeys(const TlsKeysOptions& options) {
  // A fresh folder of our own: nothing planted in it, and the keys are
  // nobody else's to read.
  if (mkdir(options.folder.c_str(), 0700) != 0) {
    // Saved first, because building the message may allocate and change errno.
    const int error = errno;
    throw Failure("cannot create the folder " + options.folder + ": " + std::strerror(error) +
                  (error == EEXIST ? " (tls-keys writes a new folder)" : ""));
  }
  // Names given by the user replace the defaults altogether. The list is never empty after this
  // block, which both calls of front() below rely on; without a host name, "localhost" comes
  // first.
  std::vector<std::string> names = options.names;
  if (names.empty()) {
    const std::string host = HostName();
    if (!host.empty()) names.push_back(host);
    names.insert(names.end(), {"localhost", "127.0.0.1", "::1"});
  }
  LeafRequest listener;
  // The first name serves twice: as the common name here and as the host in the printed send
  // command. It also goes into the lists below like the others.
  listener.commonName = names.front();
  for (const std::string& name : names) {
    (IsIpLiteral(name) ? listener.ipAddresses : listener.dnsNames).push_back(name);
  }
  // A length of time, not a date: 30 days give 720 hours. The client's certificate takes the same
  // value.
  listener.notAfter = std::chrono::hours(24) * options.days;
  listener.usage = LeafRequest::Usage::kServer;
  LeafRequest client;
  client.commonName = "ostrelio trial client";
  client.notAfter = listener.notAfter;
  client.usage = LeafRequest::Usage::kClient;

  // Used for the files and again in the printed commands, so a relative folder stays relative
  // there and the commands must be run from the folder's parent.
  const std::string at = options.folder + "/";
  std::string listenerPin, clientPin;
  try {
    // The authority's key is never written: no further certificate can be
    // signed with it, and none leaks.
    TrialAuthority authority("ostrelio trial authority");
    authority.WriteCertificate(at + "ca.pem");
    // Issue writes the certificate and the key to the two paths and returns the text printed below
    // as SHA-256.
    listenerPin = authority.Issue(listener, at + "listener.pem", at + "listener-key.pem");
    clientPin = authority.Issue(client, at + "client.pem", at + "client-key.pem");
  } catch (const std::exception& e) {
    // Turns whatever standard exception the key code throws into Failure, the type the mkdir error
    // above uses, with its message kept.
    throw Failure(e.what());
  }
  std::string shown;
  for (const std::string& name : names) shown += (shown.empty() ? "" : ", ") + name;
  Print("Wrote trial keys to " + options.folder +
        " (for trials only: the keys are in the clear, and anyone with the folder can pose as either side)\n"
        "  ca.pem                            the authority both sides trust\n"
        "  listener.pem, listener-key.pem    the listener's certificate (" +
        shown +
        ") and key\n"
        "    SHA-256 " +
        listenerPin +
        "\n"
        "  client.pem, client-key.pem        the connecting side's certificate and key\n"
        "    SHA-256 " +
        clientPin +
        "\n"
        "Copy the folder to the other host, then:\n"
        "  ostrelio recv --listen tls://0.0.0.0:7443 --out copy.bin --tls-cert " +
        at + "listener.pem --tls-key " + at + "listener-key.pem --tls-ca " + at +
        "ca.pem\n"
        "  ostrelio send film.bin --to tls://" +
        (IsIpLiteral(names.front()) && names.front().find(':') != std::string::npos ? "[" + names.front() + "]"
                                                                                    : names.front()) +
        ":7443 --tls-cert " + at + "client.pem --tls-key " + at + "client-key.pem --tls-ca " + at + "ca.pem\n");
  return 0;
}

}  // namespace

CommandRun DeclareTlsKeys(CLI::App& command) {
  // CLI11 keeps references to these fields and fills them when it parses, after this function has
  // returned. The returned function shares ownership, so it must be kept until parsing is over.
  auto options = std::make_shared<TlsKeysOptions>();
  command.description(
      "Make a throw-away authority and two certificates it signs, one for a tls:// listener and one for the side "
      "that connects, in a new folder: for trying tls:// between hosts, never for keys that guard anything");
  command.add_option("FOLDER", options->folder, "The folder to create (mode 0700); it must not exist")->required();
  // Left out, the vector stays empty and RunTlsKeys fills in its defaults; the list in this help
  // text has to match the one there.
  command.add_option("--name", options->names,
                     "A name or IP address the listener is reached by; may be given more than once (default: this "
                     "host's name, localhost, 127.0.0.1, ::1)");
  // The range is checked here alone: RunTlsKeys multiplies the number of days without a test of
  // its own.
  command.add_option("--days", options->days, "How long the certificates are valid")
      ->capture_default_str()
      ->check(WholeRange(1, 3650));
  command.footer(
      "Example:\n"
      "  ostrelio tls-keys trial-keys --name render-3.example.org");
  return [options](const Globals&) { return RunTlsKeys(*options); };
}

}  // namespace ostrelio
