#pragma once

// Trial certificates for tls://: an authority of one's own and the leaf
// certificates it signs, written as PEM files. For tests and first steps,
// never for keys that guard anything: the keys are made here and written in
// the clear (mode 0600).

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrelio {

// What a leaf certificate says of its holder.
struct LeafRequest {
  std::string commonName;
  std::vector<std::string> dnsNames;     // subject alternative names
  std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1"
  // The validity window, from now: a negative notAfter makes one expired, a
  // positive notBefore one not yet valid.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{30 * 24 * 3600};
  enum class Usage { kServer, kClient, kBoth } usage = Usage::kBoth;
};

// An authority: an EC P-256 key and a self-signed CA certificate.
class TrialAuthority {
 public:
  // Throws std::runtime_error naming the OpenSSL step that failed.
  explicit TrialAuthority(const std::string& commonName);
  ~TrialAuthority();
  TrialAuthority(const TrialAuthority&) = delete;
  TrialAuthority& operator=(const TrialAuthority&) = delete;

  // The authority's certificate, the file peers trust.
  void WriteCertificate(const std::string& path) const;
  void WriteKey(const std::string& path) const;
  // Signs a fresh key for `request` and writes the certificate and the key;
  // returns the certificate's SHA-256 fingerprint, 64 lowercase hex digits.
  std::string Issue(const LeafRequest& request, const std::string& certificatePath,
                    const std::string& keyPath) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrelio
