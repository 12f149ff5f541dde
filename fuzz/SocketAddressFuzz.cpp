// Arbitrary texts through the socket address parser. A text either throws
// std::invalid_argument or parses to an address whose text form parses back
// to the same address and is then stable.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <Ostrel/SocketAddress.h>

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "SocketAddressFuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Ostrel::Core::SocketAddress;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SocketAddress address;
  try {
    address = SocketAddress::Parse(text);
  } catch (const std::invalid_argument& e) {
    Require(std::string(e.what()).rfind("socket address '", 0) == 0, "a message that does not quote the text");
    return 0;
  }
  Require(Ostrel::Core::IsSocketAddress(text), "parsed a text without the prefix");
  const std::string shown = address.ToString();
  SocketAddress again;
  try {
    again = SocketAddress::Parse(shown);
  } catch (const std::invalid_argument&) {
    Require(false, "the text form of a parsed address does not parse");
  }
  Require(again == address, "the text form parses to another address");
  Require(again.ToString() == shown, "the text form is not stable");
  return 0;
}
