// Internal to the certificate and TLS code (the only code that uses
// OpenSSL): owning handles for the library's objects, its errors as error
// values, and reading the PEM blocks the plug-in makes.
//
// Thread safety: free functions, safe from any thread; handles are owned
// values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/result.h"

namespace plugin::openssl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// What the certificate code read (ServerCertificate::parsed and
// ClientCertificatePool::parsed): reading a certificate is costly (the
// library decodes its public key through its provider machinery), so the
// TLS contexts use these instead of reading the PEM text again. Read-only
// once made; the library's objects are reference-counted and may be shared
// by several contexts.
struct ParsedKeyPair {
  X509Ptr certificate;
  Pkey key;
};
struct ParsedCertificates {
  std::vector<X509Ptr> certificates;
};

// Starts the library for this process, once (later calls return the first
// call's outcome), with its error texts and without reading its
// configuration file. The plug-in's TLS takes every setting from its own
// code, so what a machine's file says (providers, default protocol versions
// or security level, engines) must not change it; and reading and applying
// the file was about a tenth of the instructions before the handshake line
// of a mutual-TLS start. Every entry point of the certificate and TLS code
// calls it first, so that no implicit start reads the file before it.
// False when the library could not start.
bool StartLibrary();

// The library's first queued error as text behind `what` (the queue is
// cleared).
base::Error CryptoError(std::string_view what);

// A memory BIO reading `text`, which must outlive it.
Bio ReadOnlyBio(std::string_view text);

// The first "CERTIFICATE" block of `pem`.
base::Result<X509Ptr> ReadCertificate(std::string_view pem);

// An "EC PRIVATE KEY" (SEC 1) block.
base::Result<Pkey> ReadEcPrivateKey(std::string_view pem);

}  // namespace plugin::openssl
