#pragma once

// What a build's signature covers and how it is checked. The signature is over a short manifest
// naming the build and its digest, so a signature for one variant cannot install the other, and
// the digest the backend sends must be the one the key holder signed.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "agentupdate/trusted_keys.h"
#include "agentupdate/update_files.h"

namespace kolv::agentupdate {

// The raw 64 bytes of an Ed25519 signature.
using Signature = std::array<unsigned char, 64>;

// The first line of every manifest; a later format gets another line, so no signature over one
// format can be read as the other.
inline constexpr std::string_view kManifestFormat = "kolv-agent signed build v1";
// A ".sig" file is base64 of 64 bytes (88 characters); the cap keeps a hostile server from
// filling memory.
inline constexpr size_t kMaxSignatureFileSize = 4096;

// "kolv-agent signed build v1\nname <buildName>\nsha256 <sha256Hex>\n": the bytes that are signed
// (scripts/sign-build.sh writes the same text).
std::string buildManifest(std::string_view buildName, std::string_view sha256Hex);

// Reads a ".sig" file: standard base64 of exactly 64 bytes; blanks and line ends around it are
// ignored.
Error readSignature(std::string_view text, Signature* out);

// The 0-based index of the first key in keys under which sig verifies manifest; nullopt when none
// does.
std::optional<size_t> verifyManifest(const std::vector<PublicKey>& keys, std::string_view manifest,
                                     const Signature& sig);

// The whole check of one build: sigText must be a signature, by one of keys, of the manifest of
// buildName with digest sha256Hex. On success *keyIndex (when given) is the key that signed it.
Error verifyBuildSignature(const std::vector<PublicKey>& keys, std::string_view sigText,
                           std::string_view buildName, std::string_view sha256Hex,
                           size_t* keyIndex = nullptr);

}  // namespace kolv::agentupdate
