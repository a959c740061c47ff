// Automatic mutual TLS: the plug-in's self-signed server certificate, made
// afresh at every start and kept only in memory, and the pool of client
// certificates the host says it will present.
//
// The server certificate: an ECDSA P-521 key; a random 128-bit serial;
// subject O "Orvandale", CN "localhost"; SAN DNS "localhost" only; valid from
// 30 s before now to 262980 hours after; key usage digital signature, key
// encipherment, key agreement and certificate signing; extended key usage
// client then server authentication; CA without path length; self-signed
// with ECDSA-SHA512.
//
// Thread safety: free functions, safe to call from any thread; the returned
// values are plain data.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace plugin {
namespace openssl {
struct ParsedKeyPair;
struct ParsedCertificates;
}  // namespace openssl

struct ServerCertificate {
  std::string certificate_pem;  // "CERTIFICATE" block
  std::string private_key_pem;  // "EC PRIVATE KEY" block (SEC 1)
  std::string der_base64;       // DER, standard base64 without trailing "="
  // The two blocks as LoadKeyPair() read them back, when it has (the TLS
  // code then uses them instead of reading the blocks again).
  std::shared_ptr<const openssl::ParsedKeyPair> parsed;
};

// A new server certificate and key. Fails only when the random source or
// the crypto library fails.
base::Result<ServerCertificate> GenerateServerCertificate();

// Loads the two PEM blocks back as a key pair, as the TLS server will, and
// checks that the key belongs to the certificate; the pair as read, for
// `parsed`.
base::Result<std::shared_ptr<const openssl::ParsedKeyPair>> LoadKeyPair(const ServerCertificate& cert);

struct ClientCertificatePool {
  std::string pem;   // the readable certificates, re-encoded as PEM blocks
  size_t count = 0;  // how many there are; 0 means every client is refused
  // The certificates of `pem` as read, when they were (the TLS code then
  // uses them instead of reading `pem` again).
  std::shared_ptr<const openssl::ParsedCertificates> parsed;
};

// Every "CERTIFICATE" PEM block of `text` that holds a readable X.509
// certificate; other blocks and unreadable ones are skipped.
ClientCertificatePool ParseClientCertificates(std::string_view text);

// The settings of mutual TLS: the server presents `server`; every client
// must present a certificate that verifies against `clients` (TLS 1.2 at
// least).
struct TlsSettings {
  ServerCertificate server;
  ClientCertificatePool clients;
};

}  // namespace plugin
