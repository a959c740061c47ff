/*
 * Builds a self-signed certificate around a fresh P-521 key, hands both out as text, reads such a
 * pair back, and filters client certificates out of PEM input. The build is a chain of small steps
 * that each report failure, so the first one that fails ends it. Order matters: the key comes
 * before the public key field, and every field and extension before the signature. Each exported
 * function starts the library before its other OpenSSL calls. The functions share no state of
 * their own, only OpenSSL's per-thread error queue.
 */
#include "plugin/tls/certificate.h"

#include <climits>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "plugin/tls/openssl_support.h"

namespace plugin {
namespace {

using openssl::Bio;
using openssl::CryptoError;
using openssl::Deleter;
using openssl::Pkey;
using openssl::X509Ptr;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
// OPENSSL_free is a macro, so it can't be a template argument of Deleter as BN_free is above; this
// functor wraps it.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Backdating lets a peer whose clock runs up to 30 seconds behind accept the certificate at once.
constexpr long kValidBeforeSeconds = 30;
constexpr long kValidHours = 262980;  // 30 years of 365.25 days

// Copies the bytes out, because `data` points into memory the BIO still owns. An empty BIO gives
// an empty string.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len > 0 ? len : 0));
}

// The curve can be named only after keygen_init, since it is a parameter of the operation that
// call begins.
base::Result<Pkey> GenerateKey() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_group_name(ctx.get(), "P-521") <= 0) {
    return CryptoError("preparing the key generator");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return CryptoError("generating the key");
  return Pkey(raw);
}

// The certificate's public key: id-ecPublicKey, the named curve P-521 and
// the uncompressed point, the bytes X509_set_pubkey writes too. That call
// takes them from the library's encoders, and the first use of those builds
// the table of every encoder it has (about a fifth of the instructions
// before the handshake line of a mutual-TLS start); the key reads its point
// out directly.
base::Status SetPublicKey(X509* x, EVP_PKEY* key) {
  // The first call has no buffer and only asks for the size: 133 bytes for P-521, one format byte
  // and two 66-byte coordinates. The INT_MAX bound protects the cast to int below.
  size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) || len == 0 ||
      len > INT_MAX) {
    return CryptoError("reading the public key");
  }
  // The buffer must come from OPENSSL_malloc because the certificate later frees it with the
  // library's own function. Until the handover succeeds, `point` still frees it on every early
  // return.
  std::unique_ptr<unsigned char, OpenSslFree> point(static_cast<unsigned char*>(OPENSSL_malloc(len)));
  if (!point || !EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.get(), len, &len)) {
    return CryptoError("reading the public key");
  }
  // On success the certificate owns the point's bytes.
  if (!X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                              OBJ_nid2obj(NID_secp521r1), point.get(), static_cast<int>(len))) {
    return CryptoError("setting the public key");
  }
  (void)point.release();
  return base::Status::Ok();
}

// The 16 bytes are read as an unsigned big-endian number and written into the serial the
// certificate already holds. When the top bit is set, DER adds a leading zero byte, so the serial
// stays positive.
base::Status SetRandomSerial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return CryptoError("drawing the serial number");
  Bignum bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return CryptoError("setting the serial number");
  return base::Status::Ok();
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so `ext` is still freed here; -1 appends, so call order is the order in the
// certificate.
base::Status AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(x, ext.get(), -1)) return CryptoError("adding an extension");
  return base::Status::Ok();
}

base::Result<std::string> Base64DerWithoutPadding(X509* x) {
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len <= 0) return CryptoError("encoding the certificate");
  std::unique_ptr<unsigned char, OpenSslFree> owned(der);
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // For len 4 that is 9 bytes: n is 8, the resize drops the NUL, and stripping two "=" leaves 6.
  std::string b64(static_cast<size_t>(4 * ((len + 2) / 3)) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len);
  b64.resize(static_cast<size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace

base::Result<ServerCertificate> GenerateServerCertificate() {
  if (!openssl::StartLibrary()) return CryptoError("starting the crypto library");
  ASSIGN_OR_RETURN(Pkey key, GenerateKey());
  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return CryptoError("making the certificate");
  RETURN_IF_ERROR(SetRandomSerial(x.get()));

  // Both ends of the validity are measured from this one reading of the clock.
  std::time_t now = std::time(nullptr);
  // 262980 hours split into 10957 whole days and 12 hours left over, passed as 43200 seconds.
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -kValidBeforeSeconds, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(kValidHours / 24), (kValidHours % 24) * 3600,
                        &now)) {
    return CryptoError("setting the validity");
  }

  // `name` is the certificate's own subject, edited in place. The issuer is then set to a copy of
  // it, so both entries must be added first for the two names to match.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvandale"), -1,
                                  -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                  -1, 0) ||
      !X509_set_issuer_name(x.get(), name)) {
    return CryptoError("setting the subject");
  }
  RETURN_IF_ERROR(SetPublicKey(x.get(), key.get()));

  // Certificate signing here and CA:TRUE below let a peer use this certificate as its own trust
  // root.
  RETURN_IF_ERROR(AddExtension(x.get(), NID_key_usage,
                               "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign"));
  RETURN_IF_ERROR(AddExtension(x.get(), NID_ext_key_usage, "clientAuth,serverAuth"));
  RETURN_IF_ERROR(AddExtension(x.get(), NID_basic_constraints, "critical,CA:TRUE"));
  RETURN_IF_ERROR(AddExtension(x.get(), NID_subject_alt_name, "DNS:localhost"));

  // The signature covers everything set above, so a field changed after this point would make it
  // invalid. Success returns the signature's size, hence the test for a positive value.
  if (X509_sign(x.get(), key.get(), EVP_sha512()) <= 0) return CryptoError("signing the certificate");

  ServerCertificate out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // The traditional writer gives the SEC 1 "EC PRIVATE KEY" block, where the general one would
  // give PKCS#8. With no cipher passed, the key is written unencrypted.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), x.get()) ||
      !PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return CryptoError("encoding the certificate and key");
  }
  out.certificate_pem = BioContents(cert_bio.get());
  out.private_key_pem = BioContents(key_bio.get());
  ASSIGN_OR_RETURN(out.der_base64, Base64DerWithoutPadding(x.get()));
  return out;
}

// Starts from the PEM text, not from the objects that produced it, so a pair that does not survive
// the encoding fails here, before any client connects.
base::Result<std::shared_ptr<const openssl::ParsedKeyPair>> LoadKeyPair(const ServerCertificate& cert) {
  if (!openssl::StartLibrary()) return CryptoError("starting the crypto library");
  ASSIGN_OR_RETURN(X509Ptr x, openssl::ReadCertificate(cert.certificate_pem));
  ASSIGN_OR_RETURN(Pkey key, openssl::ReadEcPrivateKey(cert.private_key_pem));
  if (X509_check_private_key(x.get(), key.get()) != 1) return CryptoError("private key does not match public key");
  return std::shared_ptr<const openssl::ParsedKeyPair>(
      std::make_shared<openssl::ParsedKeyPair>(openssl::ParsedKeyPair{std::move(x), std::move(key)}));
}

// Reports no error: when the library or a BIO is unavailable the pool comes back empty, so callers
// judge by `count`.
ClientCertificatePool ParseClientCertificates(std::string_view text) {
  ClientCertificatePool pool;
  if (!openssl::StartLibrary()) return pool;
  auto parsed = std::make_shared<openssl::ParsedCertificates>();
  Bio in = openssl::ReadOnlyBio(text);
  Bio out(BIO_new(BIO_s_mem()));
  if (!in || !out) return pool;
  for (;;) {
    // Remembered to prove progress: a failed read that consumed nothing would otherwise repeat
    // forever.
    size_t before = BIO_pending(in.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int found = PEM_read_bio(in.get(), &name, &header, &data, &len);
    // The owners are set before any test, so each `continue` and `break` below frees what the read
    // allocated.
    std::unique_ptr<char, OpenSslFree> name_owner(name), header_owner(header);
    std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
    if (!found) {
      // A broken block is skipped like any unreadable one; the search goes
      // on after it for as long as it consumes input.
      bool more = ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE &&
                  static_cast<size_t>(BIO_pending(in.get())) < before;
      // Must follow the peek above. Running out of blocks is the normal end, and its error must
      // not stay queued for later calls on this thread.
      ERR_clear_error();
      if (!more) break;
      continue;
    }
    // A block with header lines, such as an encrypted one, is skipped even when its label matches.
    if (std::string_view(name) != "CERTIFICATE" || header[0] != '\0') continue;
    // d2i_X509 advances `p`, so `data` keeps the start. If `p` stops short of the end, bytes
    // follow the certificate and the block is refused.
    const unsigned char* p = data;
    X509Ptr x(d2i_X509(nullptr, &p, len));
    if (!x || p != data + len) {
      ERR_clear_error();
      continue;
    }
    // Counted and kept only once its PEM is written, so `count` matches the list in `parsed`.
    if (PEM_write_bio_X509(out.get(), x.get())) {
      ++pool.count;
      parsed->certificates.push_back(std::move(x));
    }
  }
  pool.pem = BioContents(out.get());
  pool.parsed = std::move(parsed);
  return pool;
}

}  // namespace plugin
