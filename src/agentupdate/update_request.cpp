#include "agentupdate/update_request.h"

#include <cstdlib>

namespace kolv::agentupdate {

const char* const kBuiltinFilesBase = KOLV_FILES_BASE;

UpdateRequest ParamsFromMap(const wire::json& params) {
  return ParamsFromMap(params, std::getenv("KOLV_FILES_BASE"));
}

UpdateRequest ParamsFromMap(const wire::json& params, const char* filesBaseEnv) {
  UpdateRequest req;
  const bool hive = wire::getString(params, "variant") == "hive";
  req.variant = hive ? "hive" : "ubuntu";
  req.binaryName = hive ? "kolv-agent-hive" : "kolv-agent";

  std::string base = filesBaseEnv && *filesBaseEnv ? filesBaseEnv : kBuiltinFilesBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.downloadURL = base + "/" + req.binaryName;

  req.expectedSHA = wire::getString(params, "expectedSha256");
  return req;
}

}  // namespace kolv::agentupdate
