#include "plugin/tls/openssl_support.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace plugin::openssl {

bool StartLibrary() {
  // The first start of the library decides whether the file is read: a
  // later implicit start that would read it (the TLS code's own, in
  // SSL_CTX_new, which also loads the TLS error texts then) finds the
  // decision made. The crypto error texts are loaded at once, so that the
  // certificate code's messages read as before.
  static const bool started =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
  return started;
}

base::Error CryptoError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Entries queued behind the reported one would otherwise turn up in a later, unrelated error.
  ERR_clear_error();
  return base::Error(std::move(text));
}

Bio ReadOnlyBio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

base::Result<X509Ptr> ReadCertificate(std::string_view pem) {
  Bio bio = ReadOnlyBio(pem);
  X509Ptr x(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) return CryptoError("reading the certificate");
  return x;
}

base::Result<Pkey> ReadEcPrivateKey(std::string_view pem) {
  // A decoder told the exact form reads the key several times faster than
  // the general PEM reader, which tries every form it knows.
  EVP_PKEY* raw = nullptr;
  // The decoder keeps the address of `raw` and stores the key there, so `raw` is declared first
  // and outlives it.
  std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "PEM", "type-specific", "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  bool ok = decoder && OSSL_DECODER_from_data(decoder.get(), &data, &len) && raw != nullptr;
  // Owned before `ok` is looked at, so the failure path frees a key too.
  Pkey key(raw);
  if (!ok) return CryptoError("reading the private key");
  return key;
}

}  // namespace plugin::openssl
