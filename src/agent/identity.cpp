#include "agent/identity.h"

namespace kolv::agent {
namespace {

struct Identity {
  std::string version;
  std::string sha256;
};

Identity& identity() {
  static Identity id;
  return id;
}

}  // namespace

const std::string& agentSelfVersion() {
  return identity().version;
}
const std::string& agentSelfSHA256() {
  return identity().sha256;
}

void setAgentIdentity(std::string version, std::string sha256) {
  identity().version = std::move(version);
  identity().sha256 = std::move(sha256);
}

}  // namespace kolv::agent
