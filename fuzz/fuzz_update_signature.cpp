// The update signature reader: keys text, ".sig" text, build name and digest from the input. Any
// input must be read or refused without a fault, and only a real signature may verify: the input
// never holds the private key, so a verified manifest means a forgery or a reader fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentupdate/update_signature.h"
#include "canned_host.h"

namespace {

using namespace kolv;

// The input split at NUL bytes into at most four parts.
std::vector<std::string_view> parts(std::string_view text) {
  std::vector<std::string_view> out;
  while (out.size() < 3) {
    const size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.push_back(text);
  out.resize(4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto p = parts(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<agentupdate::PublicKey> keys;
  const agentupdate::Error keysErr = agentupdate::parsePublicKeys(p[0], &keys);
  fuzz::require(!keysErr || !keysErr->empty(), "keys refused without a reason");

  agentupdate::Signature sig{};
  const agentupdate::Error sigErr = agentupdate::readSignature(p[1], &sig);
  fuzz::require(!sigErr || sigErr->starts_with("update signature is malformed: "),
                "an unexpected refusal text: " + sigErr.value_or(""));

  const agentupdate::Error verdict = agentupdate::verifyBuildSignature(keys, p[1], p[2], p[3]);
  fuzz::require(verdict.has_value(), "a made-up signature verified");
  return 0;
}
