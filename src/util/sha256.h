#pragma once

// SHA-256 digests, as the agent reports its own and checks update builds: one incremental digest
// for data that arrives in pieces, and the helpers for a file and a whole text.

#include <string>
#include <string_view>

#include "util/openssl_ptr.h"

namespace kolv::util {

// An incremental SHA-256. A failure of the library (only an allocation failure in practice) makes
// every later call fail, so callers check once, at the end.
class Sha256 {
 public:
  Sha256();
  // False when the digest could not be started or updated.
  bool update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; empty text on any failure. Ends the digest.
  std::string hexFinal();
  bool ok() const { return ok_; }

 private:
  EvpMdCtxPtr ctx_;
  bool ok_ = false;
};

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits; empty text on any failure.
// The file is read in pieces.
std::string fileSHA256(const std::string& path);

// The SHA-256 digest of a text, in the same form.
std::string textSHA256(std::string_view data);

}  // namespace kolv::util
