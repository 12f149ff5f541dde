/*
 * Turns socket address text into a SocketAddress and back. The table kSchemes drives it: Parse
 * finds the row whose prefix the text begins with and runs that row's parser on the rest, and the
 * lists of prefixes and forms are built from the same rows. The parsers fill the address step by
 * step and leave through Malformed, which throws std::invalid_argument, at the first thing wrong,
 * so a caller of Parse never gets a half-filled address.
 */
#include <Ostrel/SocketAddress.h>

#include <arpa/inet.h>

#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace Ostrel {
namespace Core {

namespace {

const char kUnixPrefix[] = "unix:";
const char kTcpPrefix[] = "tcp://";
const char kTlsPrefix[] = "tls://";
const char kShmPrefix[] = "shm:";

// rfind from position 0 can match only at the start, so a long text is not searched through.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The text with control bytes and bytes past ASCII as \xNN: a NUL would cut
// what() short, and a terminal should not act on what it shows.
std::string Shown(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : text) {
    // The backslash is escaped as well, so a literal \x41 in the input cannot be mistaken for an
    // escaped byte.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      shown += "\\x";
      // High half first, then low: a newline, 0x0a, becomes \x0a.
      shown += kDigits[c >> 4];
      shown += kDigits[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

[[noreturn]] void Malformed(const std::string& text, const std::string& what) {
  BOOST_THROW_EXCEPTION(std::invalid_argument("socket address '" + Shown(text) + "': " + what));
}

// `text` is the whole address, passed along only for the message; `name` is the part checked,
// without the '@' of an abstract name.
void CheckUnixName(const std::string& text, const std::string& name, const char* what) {
  if (name.empty()) {
    Malformed(text, std::string("the ") + what + " is empty");
  }
  if (name.find('\0') != std::string::npos) {
    Malformed(text, std::string("the ") + what + " holds a NUL byte");
  }
  if (name.size() > SocketAddress::kMaxUnixPathLength) {
    Malformed(text, std::string("the ") + what + " is longer than " +
                        std::to_string(SocketAddress::kMaxUnixPathLength) + " bytes");
  }
}

std::uint16_t ParsePort(const std::string& text, const std::string& port) {
  if (port.empty()) {
    Malformed(text, "the port is missing");
  }
  // Five digits at most keep stoul from overflowing, and the digit test refuses "+80" and " 80",
  // which stoul would accept. Leading zeros pass: "00080" is port 80.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    Malformed(text, "the port '" + Shown(port) + "' is not a number from 0 to 65535");
  }
  const unsigned long value = std::stoul(port);
  // Five digits still reach 99999, so 65536 and up are refused here, before the cast could wrap
  // them.
  if (value > 65535) {
    Malformed(text, "the port '" + Shown(port) + "' is not a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// A host name's characters; literals are checked by inet_pton.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A leading '@' selects the abstract family and is not stored: "@name" leaves the path "name". A
// file whose relative path begins with '@' has to be written "./@name".
void ParseLocal(const std::string& text, const std::string& rest, SocketAddress& address,
                SocketAddress::Family pathFamily, SocketAddress::Family abstractFamily) {
  if (!rest.empty() && rest[0] == '@') {
    address.family = abstractFamily;
    address.path = rest.substr(1);
    CheckUnixName(text, address.path, "abstract name");
  } else {
    address.family = pathFamily;
    address.path = rest;
    CheckUnixName(text, address.path, "path");
  }
}

void ParseUnix(const std::string& text, const std::string& rest, SocketAddress& address) {
  ParseLocal(text, rest, address, SocketAddress::Family::kUnixPath, SocketAddress::Family::kUnixAbstract);
}

void ParseShm(const std::string& text, const std::string& rest, SocketAddress& address) {
  ParseLocal(text, rest, address, SocketAddress::Family::kShmPath, SocketAddress::Family::kShmAbstract);
}

// Both branches set the host and leave `colon` at the colon before the port. For "[::1]:80" the
// ']' is at 4, the host is "::1", `colon` is 5 and the port text is "80".
void ParseInternet(const std::string& text, const std::string& rest, SocketAddress& address, const char* shape) {
  std::string::size_type colon;
  if (!rest.empty() && rest[0] == '[') {
    const std::string::size_type close = rest.find(']');
    if (close == std::string::npos) {
      Malformed(text, "the '[' of an IPv6 literal has no ']'");
    }
    address.host = rest.substr(1, close - 1);
    // A zone (fe80::1%eth0) is left to the resolver.
    const std::string literal = address.host.substr(0, address.host.find('%'));
    in6_addr scratch;
    // Checked without the zone, which inet_pton does not accept; address.host keeps it.
    if (::inet_pton(AF_INET6, literal.c_str(), &scratch) != 1) {
      Malformed(text, "'" + Shown(address.host) + "' in brackets is not an IPv6 literal");
    }
    if (close + 1 >= rest.size() || rest[close + 1] != ':') {
      Malformed(text, "the port is missing after ']'");
    }
    colon = close + 1;
  } else {
    // The last colon is taken, so an unbracketed "::1:80" yields the host "::1", whose own colons
    // give it away below.
    colon = rest.rfind(':');
    if (colon == std::string::npos) {
      Malformed(text, std::string("the port is missing (") + shape + "host:port)");
    }
    address.host = rest.substr(0, colon);
    if (address.host.find(':') != std::string::npos) {
      Malformed(text, std::string("an IPv6 literal must be in brackets (") + shape + "[::1]:port)");
    }
    for (char c : address.host) {
      if (!IsHostNameChar(c)) {
        Malformed(text, "the host '" + Shown(address.host) + "' holds a character a host name cannot");
      }
    }
    if (address.host.size() > 253) {
      Malformed(text, "the host name is longer than 253 bytes");
    }
  }
  // With nothing after the colon this passes an empty string, which ParsePort reports as a missing
  // port.
  address.port = ParsePort(text, rest.substr(colon + 1));
}

void ParseTcp(const std::string& text, const std::string& rest, SocketAddress& address) {
  address.family = SocketAddress::Family::kTcp;
  ParseInternet(text, rest, address, kTcpPrefix);
}

void ParseTls(const std::string& text, const std::string& rest, SocketAddress& address) {
  address.family = SocketAddress::Family::kTls;
  ParseInternet(text, rest, address, kTlsPrefix);
}

struct SchemeRow {
  SocketScheme shown;
  // Fills `address` from what follows the prefix; `text` is the whole.
  void (*parse)(const std::string& text, const std::string& rest, SocketAddress& address);
};

// A new scheme needs a row here, and its prefix must not begin with another row's or be the
// beginning of one, since the first match wins. ToString does not use the table and has to learn
// the family separately.
const SchemeRow kSchemes[] = {
    {{kUnixPrefix, "unix:/path, unix:@name"}, ParseUnix},
    {{kTcpPrefix, "tcp://host:port"}, ParseTcp},
    {{kTlsPrefix, "tls://host:port"}, ParseTls},
    {{kShmPrefix, "shm:/path, shm:@name"}, ParseShm},
};

const SchemeRow* SchemeOf(const std::string& text) {
  for (const SchemeRow& row : kSchemes) {
    if (StartsWith(text, row.shown.prefix)) {
      return &row;
    }
  }
  return nullptr;
}

// "unix: or tcp://", "a:, b: or c:".
std::string Prefixes() {
  std::string joined;
  const std::size_t count = sizeof kSchemes / sizeof kSchemes[0];
  for (std::size_t i = 0; i < count; ++i) {
    joined += i == 0 ? "" : i + 1 == count ? " or " : ", ";
    joined += kSchemes[i].shown.prefix;
  }
  return joined;
}

}  // namespace

SocketAddress SocketAddress::Parse(const std::string& text) {
  const SchemeRow* scheme = SchemeOf(text);
  if (scheme == nullptr) {
    Malformed(text, "it must begin with " + Prefixes());
  }
  SocketAddress address;
  scheme->parse(text, text.substr(std::char_traits<char>::length(scheme->shown.prefix)), address);
  return address;
}

// For an address that came from Parse, the text parses back to an equal one, though not always the
// same text: port "080" comes out as "80".
std::string SocketAddress::ToString() const {
  switch (family) {
    case Family::kUnixPath:
      return kUnixPrefix + path;
    case Family::kUnixAbstract:
      // The parentheses are needed: without them two character pointers would be added before a
      // string is involved.
      return kUnixPrefix + ("@" + path);
    case Family::kShmPath:
      return kShmPrefix + path;
    case Family::kShmAbstract:
      return kShmPrefix + ("@" + path);
    case Family::kTcp:
    case Family::kTls:
      break;
  }
  // Only an IPv6 literal holds a colon after Parse, so the colon tells when the brackets must be
  // put back.
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return (family == Family::kTls ? kTlsPrefix : kTcpPrefix) + shownHost + ":" + std::to_string(port);
}

// Swaps the family for the ordinary socket beneath it, TLS to TCP and shm to Unix, and keeps path,
// host and port; families already plain come back unchanged.
SocketAddress SocketAddress::Plain() const {
  SocketAddress plain = *this;
  switch (family) {
    case Family::kTls:
      plain.family = Family::kTcp;
      break;
    case Family::kShmPath:
      plain.family = Family::kUnixPath;
      break;
    case Family::kShmAbstract:
      plain.family = Family::kUnixAbstract;
      break;
    case Family::kUnixPath:
    case Family::kUnixAbstract:
    case Family::kTcp:
      break;
  }
  return plain;
}

// Compares fields as written, without resolving: "localhost" and "LOCALHOST" differ, and so do a
// tcp and a tls address of the same host and port.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
  return a.family == b.family && a.path == b.path && a.host == b.host && a.port == b.port;
}

// Built from kSchemes on the first call and kept, so the returned reference stays valid for later
// callers.
const std::vector<SocketScheme>& SocketSchemes() {
  static const std::vector<SocketScheme> schemes = [] {
    std::vector<SocketScheme> shown;
    for (const SchemeRow& row : kSchemes) {
      shown.push_back(row.shown);
    }
    return shown;
  }();
  return schemes;
}

std::string SocketAddressForms() {
  std::string forms;
  for (const SchemeRow& row : kSchemes) {
    forms += (forms.empty() ? "" : ", ") + std::string(row.shown.forms);
  }
  return forms;
}

bool IsSocketAddress(const std::string& text) { return SchemeOf(text) != nullptr; }

}  // namespace Core
}  // namespace Ostrel
