#pragma once

// The backend's "update_agent" parameters turned into what to fetch and how to check it.

#include <string>

#include "wire/json.h"

namespace kolv::agentupdate {

// Base address of the update file server built into the agent (a CMake setting).
extern const char* const kBuiltinFilesBase;

struct UpdateRequest {
  std::string variant;      // "hive" or "ubuntu"
  std::string downloadURL;  // base address + "/" + binaryName
  std::string expectedSHA;  // the digest the backend sent, untouched
  std::string binaryName;   // "kolv-agent-hive" or "kolv-agent"
};

// Reads "variant" and "expectedSha256" from params (any JSON value; a non-object has neither) and
// the base address from the environment variable KOLV_FILES_BASE. The backend cannot choose the
// address itself: only the build's name comes from it.
UpdateRequest ParamsFromMap(const wire::json& params);

// As above, with the value of KOLV_FILES_BASE given (nullptr when unset).
UpdateRequest ParamsFromMap(const wire::json& params, const char* filesBaseEnv);

}  // namespace kolv::agentupdate
