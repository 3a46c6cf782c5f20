#pragma once

// Owning handles for the OpenSSL objects the agent creates, freed on every way out.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace kolv::util {

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

using EvpKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;

}  // namespace kolv::util
