#pragma once

// The keys a rig trusts to sign agent builds. With none, a build is trusted by the digest the
// backend sends alone; with at least one, every update must carry a signature by one of them, so
// whoever controls the backend cannot make the rig run a build the key holder never signed.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentupdate/update_files.h"
#include "executil/runner.h"

namespace kolv::agentupdate {

// The raw 32 bytes of an Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;

// The root-owned file of trusted keys (PEM, one or more "PUBLIC KEY" blocks).
inline constexpr std::string_view kUpdateKeysPath = "/etc/kolv/update-keys.pem";
// Environment variable naming another keys file in place of kUpdateKeysPath.
inline constexpr const char* kUpdateKeysEnv = "KOLV_UPDATE_KEYS";
// A keys file is a few hundred bytes per key; anything larger is not one.
inline constexpr size_t kMaxKeysFileSize = 64 * 1024;

// The PEM text built into the agent (the KOLV_UPDATE_KEYS_PEM build setting; empty without one).
extern const std::string_view kBuiltinUpdateKeys;

struct TrustedKeys {
  std::vector<PublicKey> keys;  // built-in keys first, then the file's
  size_t builtin = 0;           // how many of keys are built in
  std::string path;             // the keys file looked at
  // Set when the configuration cannot be used (a file others can write, a block that is not an
  // Ed25519 public key, …). Every update is then refused: falling back to digest-only trust
  // would let whoever can break the file turn the check off.
  Error error;

  bool required() const { return error.has_value() || !keys.empty(); }
};

// Appends every key of PEM text to out. Text outside the blocks is ignored; every block must be a
// "PUBLIC KEY" holding an Ed25519 key. The error names the block (1-based) at fault.
Error parsePublicKeys(std::string_view pem, std::vector<PublicKey>* out);

// The built-in keys, then those of the file at path. A missing file adds none unless mustExist
// (a file named on purpose); a file that is not a regular file, is owned by another user than root
// or this process, or that group or others may write, is refused. So is the file's folder (or,
// when it is missing, the nearest folder above it that exists) on the same terms, file or no file:
// whoever may write there could remove the file and turn the signature check off. With
// keysRequired, no key at all refuses too.
TrustedKeys loadTrustedKeys(std::string_view builtinPem, const std::string& path, bool mustExist,
                            bool keysRequired = false);

// The rig's keys: kBuiltinUpdateKeys and the file named by KOLV_UPDATE_KEYS when set and not
// empty, else kUpdateKeysPath under host's root; keys are required as setUpdateKeysRequired last
// said. Read afresh at every call, so a rotated file counts from the next update on.
TrustedKeys loadTrustedKeys(const executil::Host& host);

// The rig's setting (KOLV_UPDATE_KEYS_REQUIRED and its option and file key), given once at start:
// with it, a rig with no key refuses every update instead of trusting the digest alone.
void setUpdateKeysRequired(bool required);

// The start-up log line about update trust: how many keys are trusted, or why every update will be
// refused; nullopt when no key is configured (updates trusted by digest alone, as documented).
std::optional<std::string> describeUpdateTrust(const TrustedKeys& trust);

}  // namespace kolv::agentupdate
