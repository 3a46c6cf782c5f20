#include "collect/services.h"

#include <cstdlib>

#include "collect/script.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRunningServices =
    "systemctl list-units --type=service --state=running | awk 'NR>1{print $1}' | head -n 5";
constexpr std::string_view kServiceSuffix = ".service";

std::vector<Service> placeholder() {
  return {Service{"N/A", false, "", ""}};
}

}  // namespace

std::vector<Service> Services(const executil::Host& host, const executil::Deadline& deadline) {
  const char* sw = std::getenv("AGENT_SERVICES");
  if (!sw || std::string_view(sw) != "on") return placeholder();
  const std::string out = runScriptTrimmed(host, deadline, 1500ms, kRunningServices);
  if (out.empty()) return placeholder();
  std::vector<Service> services;
  for (const auto& line : util::split(out, "\n")) {
    std::string name(util::trimSpace(line));
    if (name.empty()) continue;
    if (name.ends_with(kServiceSuffix)) name.resize(name.size() - kServiceSuffix.size());
    services.push_back(Service{std::move(name), true, "", ""});
  }
  return services.empty() ? placeholder() : services;
}

}  // namespace kolv::collect
