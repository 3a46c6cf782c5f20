#include "agentupdate/update_signature.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "util/base64.h"
#include "util/openssl_ptr.h"

namespace kolv::agentupdate {
namespace {

bool verifiesUnder(const PublicKey& key, std::string_view message, const Signature& sig) {
  util::EvpKeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message itself: no digest is named, and the one-shot call is the only form.
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string buildManifest(std::string_view buildName, std::string_view sha256Hex) {
  return fmt::format("{}\nname {}\nsha256 {}\n", kManifestFormat, buildName, sha256Hex);
}

Error readSignature(std::string_view text, Signature* out) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "update signature is malformed: empty";
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  const std::optional<std::string> raw = util::base64Decode(text);
  if (!raw) return "update signature is malformed: not base64";
  if (raw->size() != out->size())
    return fmt::format("update signature is malformed: {} bytes, not {}", raw->size(), out->size());
  std::copy(raw->begin(), raw->end(), out->begin());
  return std::nullopt;
}

std::optional<size_t> verifyManifest(const std::vector<PublicKey>& keys, std::string_view manifest,
                                     const Signature& sig) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (verifiesUnder(keys[i], manifest, sig)) return i;
  return std::nullopt;
}

Error verifyBuildSignature(const std::vector<PublicKey>& keys, std::string_view sigText,
                           std::string_view buildName, std::string_view sha256Hex,
                           size_t* keyIndex) {
  Signature sig{};
  if (Error err = readSignature(sigText, &sig)) return err;
  const std::optional<size_t> by = verifyManifest(keys, buildManifest(buildName, sha256Hex), sig);
  if (!by) return "update signature does not verify with any trusted key";
  if (keyIndex) *keyIndex = *by;
  return std::nullopt;
}

}  // namespace kolv::agentupdate
