// Checks the generated server certificate field by field with OpenSSL, and
// the reading of the client certificate pool.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "plugin/tls/certificate.h"
#include "plugin/tls/openssl_support.h"

namespace plugin {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string Base64Decode(std::string b64) {
  while (b64.size() % 4 != 0) b64 += '=';
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

X509Ptr FromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

X509Ptr FromPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

// Seconds from now to `t` (negative in the past).
long SecondsFromNow(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, t), 1);
  return days * 86400L + secs;
}

class ServerCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = GenerateServerCertificate();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = *cert;
    x_ = FromDer(Base64Decode(cert_.der_base64));
    ASSERT_NE(x_, nullptr);
  }
  ServerCertificate cert_;
  X509Ptr x_;
};

TEST_F(ServerCertificateTest, HandshakeFieldIsUnpaddedBase64OfThePemCertificate) {
  EXPECT_EQ(cert_.der_base64.find('='), std::string::npos);
  EXPECT_EQ(cert_.der_base64.find('\n'), std::string::npos);
  X509Ptr from_pem = FromPem(cert_.certificate_pem);
  ASSERT_NE(from_pem, nullptr);
  EXPECT_EQ(X509_cmp(from_pem.get(), x_.get()), 0);
  EXPECT_EQ(cert_.certificate_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(cert_.private_key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
}

TEST_F(ServerCertificateTest, KeyIsP521AndTheSignatureEcdsaSha512) {
  EVP_PKEY* key = X509_get0_pubkey(x_.get());
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
  EXPECT_EQ(OBJ_sn2nid(group), NID_secp521r1) << group;  // P-521
  EXPECT_EQ(X509_get_signature_nid(x_.get()), NID_ecdsa_with_SHA512);
  EXPECT_EQ(X509_verify(x_.get(), key), 1);  // self-signed
}

TEST_F(ServerCertificateTest, SubjectIssuerAndNames) {
  X509_NAME* subject = X509_get_subject_name(x_.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(NameEntry(subject, NID_commonName), "localhost");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Orvandale");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x_.get())), 0);

  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x_.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))),
            "localhost");
  GENERAL_NAMES_free(sans);
}

TEST_F(ServerCertificateTest, UsagesAndConstraints) {
  EXPECT_EQ(X509_get_key_usage(x_.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x_.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x_.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_check_ca(x_.get()), 1);
  EXPECT_EQ(X509_get_version(x_.get()), X509_VERSION_3);
}

TEST_F(ServerCertificateTest, ValidityWindow) {
  long before = SecondsFromNow(X509_get0_notBefore(x_.get()));
  long after = SecondsFromNow(X509_get0_notAfter(x_.get()));
  EXPECT_LE(before, -29);
  EXPECT_GE(before, -40);
  const long hours = 262980L * 3600;
  EXPECT_LE(after, hours);
  EXPECT_GE(after, hours - 10);
}

TEST_F(ServerCertificateTest, SerialIsAPositive128BitNumberThatDiffersEachTime) {
  BIGNUM* a = ASN1_INTEGER_to_BN(X509_get_serialNumber(x_.get()), nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(BN_is_negative(a));
  EXPECT_LE(BN_num_bits(a), 128);
  auto other = GenerateServerCertificate();
  ASSERT_TRUE(other.ok());
  X509Ptr y = FromDer(Base64Decode(other->der_base64));
  BIGNUM* b = ASN1_INTEGER_to_BN(X509_get_serialNumber(y.get()), nullptr);
  EXPECT_NE(BN_cmp(a, b), 0);
  EXPECT_NE(other->private_key_pem, cert_.private_key_pem);
  BN_free(a);
  BN_free(b);
}

TEST_F(ServerCertificateTest, KeyPairLoadsBackAndMismatchesAreCaught) {
  auto loaded = LoadKeyPair(cert_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // What was read is the pair itself: the certificate of the handshake line
  // and a key that signs for it.
  unsigned char* der = nullptr;
  int len = i2d_X509((*loaded)->certificate.get(), &der);
  ASSERT_GT(len, 0);
  std::string read_der(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  EXPECT_EQ(read_der, Base64Decode(cert_.der_base64));
  EXPECT_EQ(X509_check_private_key((*loaded)->certificate.get(), (*loaded)->key.get()), 1);
  auto other = GenerateServerCertificate();
  ASSERT_TRUE(other.ok());
  ServerCertificate mixed = cert_;
  mixed.private_key_pem = other->private_key_pem;
  auto st = LoadKeyPair(mixed);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("does not match"), std::string::npos) << st.error().message();
  mixed.private_key_pem = "garbage";
  EXPECT_FALSE(LoadKeyPair(mixed).ok());
}

TEST(ClientCertificatesTest, ReadsEveryCertificateBlockAndSkipsTheRest) {
  auto a = GenerateServerCertificate();
  auto b = GenerateServerCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string& pa = a->certificate_pem;
  const std::string& pb = b->certificate_pem;
  std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
  std::string not_x509 = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"not a certificate", 0},
      {"\xff\xfe\x00garbage", 0},
      {pa, 1},
      {pa + pb, 2},
      {"leading text\n" + pa + "middle\n" + pb + "trailing", 2},
      {a->private_key_pem + pa, 1},
      {broken + pa, 1},
      {not_x509 + pb, 1},
      {pa.substr(0, pa.size() / 2), 0},
      {pb + pa.substr(0, pa.size() / 2), 1},
  };
  for (const auto& c : cases) {
    ClientCertificatePool pool = ParseClientCertificates(c.text);
    EXPECT_EQ(pool.count, c.count) << c.text;
    // What was read is what the text holds, in its order.
    ASSERT_NE(pool.parsed, nullptr);
    ASSERT_EQ(pool.parsed->certificates.size(), c.count) << c.text;
    std::string reencoded;
    for (const auto& x : pool.parsed->certificates) {
      openssl::Bio out(BIO_new(BIO_s_mem()));
      ASSERT_TRUE(out);
      ASSERT_TRUE(PEM_write_bio_X509(out.get(), x.get()));
      char* data = nullptr;
      long n = BIO_get_mem_data(out.get(), &data);
      reencoded.append(data, static_cast<size_t>(n));
    }
    EXPECT_EQ(reencoded, pool.pem) << c.text;
    if (c.count == 0) {
      EXPECT_TRUE(pool.pem.empty());
    }
  }
  ClientCertificatePool two = ParseClientCertificates(pa + pb);
  EXPECT_EQ(two.pem, pa + pb);
}

}  // namespace
}  // namespace plugin
