// Keys, certificates and detached signatures made in memory for the signature tests: a test
// builds exactly the chain it needs (a root, intermediates, a signer with the usage, validity
// and name under test) instead of keeping certificate files that expire.

#ifndef VVR_TESTS_NET_TEST_CERTIFICATES_H_
#define VVR_TESTS_NET_TEST_CERTIFICATES_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vvr::testing {

// Subject attributes; an empty one is left out. Texts are UTF-8 and may be of any length.
struct TestName {
  std::string commonName;
  std::string organizationalUnit;
  std::string organization;
  std::string email;
};

enum class TestUsage { kNone, kCodeSigning, kServerAuth };

struct TestCertificateOptions {
  TestName subject;
  bool ca = false;
  // The extended key usage extension: absent for kNone.
  TestUsage extendedUsage = TestUsage::kCodeSigning;
  // For an end-entity certificate: whether its key usage allows digital signatures (else it
  // allows key encipherment only).
  bool digitalSignature = true;
  // Validity relative to now, in days.
  int validFromDays = -1;
  int validToDays = 365;
};

// A key and a certificate for it.
class TestIdentity {
 public:
  // A self-signed CA certificate.
  static TestIdentity Root(std::string commonName);
  // A certificate for a new key, issued by `issuer` (not necessarily a CA: the tests also make
  // certificates that no verifier should accept).
  static TestIdentity Issue(const TestIdentity& issuer, const TestCertificateOptions& options);

  TestIdentity(TestIdentity&&) = default;
  TestIdentity& operator=(TestIdentity&&) = default;
  TestIdentity(const TestIdentity&) = delete;
  TestIdentity& operator=(const TestIdentity&) = delete;

  std::string CertificatePem() const;

  // A DER CMS signature over `content` by this identity, with its own certificate and `extra`
  // certificates inside. Detached unless `embedContent`.
  std::string Sign(std::string_view content, const std::vector<const TestIdentity*>& extra = {},
                   bool embedContent = false) const;

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };

  TestIdentity() = default;
  static TestIdentity Make(const TestIdentity* issuer, const TestCertificateOptions& options);

  std::unique_ptr<EVP_PKEY, FreeKey> key_;
  std::unique_ptr<X509, FreeCertificate> certificate_;
};

}  // namespace vvr::testing

#endif  // VVR_TESTS_NET_TEST_CERTIFICATES_H_
