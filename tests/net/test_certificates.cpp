/*
 * Builds X.509 certificates and CMS signatures in memory with OpenSSL. Root and Issue both go
 * through Make, which creates a fresh P-256 key, fills in the certificate and signs it with the
 * issuer's key, or with its own key when there is no issuer. Sign then uses an identity's key and
 * certificate to produce DER bytes. OpenSSL failures that are checked become non-fatal gtest
 * failures, so execution goes on and the caller may receive an incomplete identity or text.
 */
#include "tests/net/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace vvr::testing {

namespace {

// Turns a free function into a deleter type without state, so each unique_ptr alias needs no
// function pointer of its own.
template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using BigNumber = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, OpenSslFree<CMS_ContentInfo_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

void FreeStackOnly(STACK_OF(X509) * certificates) {
  sk_X509_free(certificates);  // the certificates belong to their identities
}
using CertificateList = std::unique_ptr<STACK_OF(X509), OpenSslFree<FreeStackOnly>>;

// Takes the oldest entry off OpenSSL's error queue, so an error left behind by an earlier call is
// shown first. Long texts are cut to fit the buffer.
std::string OpenSslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

// The data pointer refers to the BIO's own buffer, which has no terminating zero and may contain
// zero bytes when it holds DER. The text is therefore copied by length, while the BIO is still
// alive.
std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// Raw UTF-8 bytes, not the library's length-checked string conversion, so that a name may be
// longer than the standard's upper bounds.
void AddNamePart(X509_NAME* name, int nid, int type, const std::string& value) {
  if (value.empty()) {
    return;
  }
  // Position -1 appends the part and set 0 gives it a relative name of its own, so the subject
  // keeps the order of the calls.
  if (X509_NAME_add_entry_by_NID(name, nid, type,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    ADD_FAILURE() << "cannot add a name part: " << OpenSslError();
  }
}

// The context lets values such as "hash" and "keyid" be computed from the subject and issuer
// certificates, so the subject's public key must be set first. X509_add_ext stores a copy, and the
// local extension is freed here.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    ADD_FAILURE() << "cannot add extension " << OBJ_nid2sn(nid) << ": " << OpenSslError();
  }
}

const char* UsageText(TestUsage usage) {
  switch (usage) {
    case TestUsage::kCodeSigning:
      return "codeSigning";
    case TestUsage::kServerAuth:
      return "serverAuth";
    case TestUsage::kNone:
      break;
  }
  return nullptr;
}

}  // namespace

TestIdentity TestIdentity::Root(std::string commonName) {
  TestCertificateOptions options;
  options.subject.commonName = std::move(commonName);
  options.ca = true;
  options.extendedUsage = TestUsage::kNone;
  options.validToDays = 3650;
  return Make(nullptr, options);
}

TestIdentity TestIdentity::Issue(const TestIdentity& issuer,
                                 const TestCertificateOptions& options) {
  return Make(&issuer, options);
}

TestIdentity TestIdentity::Make(const TestIdentity* issuer, const TestCertificateOptions& options) {
  TestIdentity identity;
  identity.key_.reset(EVP_EC_gen("P-256"));
  identity.certificate_.reset(X509_new());
  X509* certificate = identity.certificate_.get();
  if (!identity.key_ || certificate == nullptr) {
    ADD_FAILURE() << "cannot make a key: " << OpenSslError();
    return identity;
  }
  X509_set_version(certificate, X509_VERSION_3);
  BigNumber serial(BN_new());
  // 63 random bits make equal serials very unlikely; a CMS signature by default names its signer's
  // certificate by issuer and serial.
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate));
  // Days become seconds relative to now: -30 gives -2592000, a time 30 days ago.
  X509_gmtime_adj(X509_getm_notBefore(certificate), options.validFromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(certificate), options.validToDays * 86400L);

  X509_NAME* subject = X509_get_subject_name(certificate);
  AddNamePart(subject, NID_commonName, V_ASN1_UTF8STRING, options.subject.commonName);
  AddNamePart(subject, NID_organizationalUnitName, V_ASN1_UTF8STRING,
              options.subject.organizationalUnit);
  AddNamePart(subject, NID_organizationName, V_ASN1_UTF8STRING, options.subject.organization);
  AddNamePart(subject, NID_pkcs9_emailAddress, V_ASN1_IA5STRING, options.subject.email);
  // A root is its own issuer, so its subject must be complete before the next line copies it as
  // the issuer name.
  X509* issuerCertificate = issuer != nullptr ? issuer->certificate_.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  X509_set_pubkey(certificate, identity.key_.get());

  AddExtension(certificate, issuerCertificate, NID_basic_constraints,
               options.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(certificate, issuerCertificate, NID_key_usage,
               options.ca                 ? "critical,keyCertSign,cRLSign"
               : options.digitalSignature ? "critical,digitalSignature"
                                          : "critical,keyEncipherment");
  if (const char* usage = UsageText(options.extendedUsage)) {
    AddExtension(certificate, issuerCertificate, NID_ext_key_usage, usage);
  }
  AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  // The authority key identifier is taken from the issuer's subject key identifier, which Make
  // adds to each certificate.
  if (issuer != nullptr) {
    AddExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid");
  }

  // Signing comes last because the signature covers the name, dates, key and extensions; a later
  // change to them would invalidate it.
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key_.get() : identity.key_.get();
  if (X509_sign(certificate, signingKey, EVP_sha256()) == 0) {
    ADD_FAILURE() << "cannot sign a certificate: " << OpenSslError();
  }
  return identity;
}

std::string TestIdentity::CertificatePem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), certificate_.get()) != 1) {
    ADD_FAILURE() << "cannot write a certificate: " << OpenSslError();
  }
  return MemoryText(bio.get());
}

std::string TestIdentity::Sign(std::string_view content,
                               const std::vector<const TestIdentity*>& extra,
                               bool embedContent) const {
  CertificateList certificates(sk_X509_new_null());
  for (const TestIdentity* identity : extra) {
    sk_X509_push(certificates.get(), identity->certificate_.get());
  }
  // The BIO reads the caller's bytes in place without copying, so content must stay alive until
  // CMS_sign returns.
  Bio input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // CMS_BINARY signs the bytes as they are; without it line endings would be converted to CRLF,
  // and the digest would no longer match the file. CMS_DETACHED leaves the content out of the
  // result.
  unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (embedContent ? 0 : CMS_DETACHED);
  Cms cms(CMS_sign(certificate_.get(), key_.get(), certificates.get(), input.get(), flags));
  Bio output(BIO_new(BIO_s_mem()));
  if (!cms || i2d_CMS_bio(output.get(), cms.get()) != 1) {
    ADD_FAILURE() << "cannot sign: " << OpenSslError();
  }
  return MemoryText(output.get());
}

}  // namespace vvr::testing
