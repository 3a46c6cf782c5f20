#include "agent/self_digest.h"

#include "util/sha256.h"

namespace kolv::agent {

std::string computeSelfSHA256() {
  return util::fileSHA256("/proc/self/exe");
}

}  // namespace kolv::agent
