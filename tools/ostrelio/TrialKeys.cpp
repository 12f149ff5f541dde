/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. The
 * constructor builds a self-signed authority and keeps its key and certificate in State; Issue
 * makes a fresh key, has the authority sign a certificate for it, writes both and returns the
 * fingerprint. Both fill in the fields, add the extensions and sign last, since the signature
 * covers everything before it.
 */
#include "TrialKeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace ostrelio {

namespace {

// Reports the oldest entry of the thread's OpenSSL error queue, usually nearest the cause, and
// clears the rest so that a later failure does not name a leftover.
[[noreturn]] void Fail(const std::string& step) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error("trial keys: " + step + " failed: " + reason);
}

// Frees an OpenSSL object at the end of its scope. Copies are barred, as two holders would free it
// twice; a null `get` is fine, since OpenSSL's free functions ignore it.
template <class T, void (*Free)(T*)>
struct Owned {
  T* get;
  explicit Owned(T* value) : get(value) {}
  ~Owned() { Free(get); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
typedef Owned<EVP_PKEY, EVP_PKEY_free> Key;
typedef Owned<X509, X509_free> Certificate;

EVP_PKEY* MakeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("EC P-256 key generation");
  return key;
}

// Takes `value` in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. "hash" is worked out from the certificate's public key, so the key must be set before this
// runs. A self-signed certificate is passed as its own issuer.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) Fail("extension " + value);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, valid in the window given,
// not yet signed; self-issued when `issuer` is null.
X509* MakeCertificate(EVP_PKEY* key, const std::string& commonName, std::chrono::seconds notBefore,
                      std::chrono::seconds notAfter, X509* issuer) {
  X509* certificate = X509_new();
  if (certificate == nullptr) Fail("X509_new");
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(certificate, 2);
  BIGNUM* serial = BN_new();
  // With at most 127 bits the serial is never negative and fits in 16 bytes, without an extra sign
  // byte.
  BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(notAfter.count()));
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(certificate, key);
  return certificate;
}

void WritePem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (descriptor < 0) throw std::runtime_error("trial keys: cannot write " + path);
  ::fchmod(descriptor, mode);  // an earlier file keeps its mode otherwise
  FILE* file = ::fdopen(descriptor, "w");
  if (file == nullptr) {
    ::close(descriptor);
    throw std::runtime_error("trial keys: cannot write " + path);
  }
  const bool written = write(file) == 1;
  // fclose is tested first so that the file is closed even after a failed `write`; its result
  // counts too, since buffered bytes may go out only then.
  if (std::fclose(file) != 0 || !written) throw std::runtime_error("trial keys: cannot write " + path);
}

void WriteKeyFile(EVP_PKEY* key, const std::string& path) {
  WritePem(path, 0600,
           [key](FILE* file) { return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

void WriteCertificateFile(X509* certificate, const std::string& path) {
  WritePem(path, 0644, [certificate](FILE* file) { return PEM_write_X509(file, certificate); });
}

}  // namespace

struct TrialAuthority::State {
  State() : key(MakeKey()), certificate(nullptr) {}
  Key key;
  Certificate certificate;
};

TrialAuthority::TrialAuthority(const std::string& commonName) : state_(new State) {
  X509* certificate = MakeCertificate(state_->key.get, commonName, std::chrono::seconds(-3600),
                                      std::chrono::seconds(10 * 365 * 24 * 3600), nullptr);
  // Handed to State before the first step that can throw, so that a failure below still frees it.
  state_->certificate.get = certificate;
  AddExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue needs this identifier: "keyid:always" copies it into each leaf and fails without it.
  AddExtension(certificate, certificate, NID_subject_key_identifier, "hash");
  if (X509_sign(certificate, state_->key.get, EVP_sha256()) == 0) Fail("signing the authority");
}

// Defaulted here because unique_ptr can delete State only where State is complete.
TrialAuthority::~TrialAuthority() = default;

void TrialAuthority::WriteCertificate(const std::string& path) const {
  WriteCertificateFile(state_->certificate.get, path);
}

void TrialAuthority::WriteKey(const std::string& path) const { WriteKeyFile(state_->key.get, path); }

std::string TrialAuthority::Issue(const LeafRequest& request, const std::string& certificatePath,
                                  const std::string& keyPath) const {
  Key key(MakeKey());
  Certificate certificate(
      MakeCertificate(key.get, request.commonName, request.notBefore, request.notAfter, state_->certificate.get));
  X509* issuer = state_->certificate.get;
  AddExtension(certificate.get, issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(certificate.get, issuer, NID_key_usage, "critical,digitalSignature");
  const char* usage = request.usage == LeafRequest::Usage::kServer   ? "serverAuth"
                      : request.usage == LeafRequest::Usage::kClient ? "clientAuth"
                                                                     : "serverAuth,clientAuth";
  AddExtension(certificate.get, issuer, NID_ext_key_usage, usage);
  AddExtension(certificate.get, issuer, NID_subject_key_identifier, "hash");
  AddExtension(certificate.get, issuer, NID_authority_key_identifier, "keyid:always");
  // Joined with commas into one extension: dnsNames "a" and "b" give "DNS:a,DNS:b". With no names
  // at all the extension is left out.
  std::string names;
  for (const std::string& dns : request.dnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : request.ipAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  if (!names.empty()) AddExtension(certificate.get, issuer, NID_subject_alt_name, names);
  if (X509_sign(certificate.get, state_->key.get, EVP_sha256()) == 0) Fail("signing " + request.commonName);
  WriteCertificateFile(certificate.get, certificatePath);
  WriteKeyFile(key.get, keyPath);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate.get, EVP_sha256(), digest, &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // High half first: the byte 0x3f becomes "3f", so 32 bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace ostrelio
