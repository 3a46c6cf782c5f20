#include <cmath>
#include <cstdint>
#include <limits>

#include "agent/handlers.h"
#include "collect/miner.h"

namespace kolv::agent {
namespace {

constexpr int64_t kDefaultLimit = 100;

// "limit" truncated toward zero; a missing or non-numeric one is the default, a negative one asks
// for no lines, and one beyond any log saturates instead of overflowing.
int64_t logLimit(const wire::json& params) {
  const auto v = wire::getNumber(params, "limit");
  if (!v || std::isnan(*v)) return kDefaultLimit;
  const double whole = std::trunc(*v);
  if (whole <= 0) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
  if (whole >= kMax) return static_cast<int64_t>(kMax);
  return static_cast<int64_t>(whole);
}

}  // namespace

HandlerResult handleGetLogs(const wire::json& params, const executil::Host& host) {
  const std::string processType = wire::getString(params, "processType");
  auto logs = collect::FetchMinerLogs(host, std::nullopt, processType, logLimit(params));

  HandlerResult out;
  const size_t count = logs.lines ? logs.lines->size() : 0;
  out.result["logs"] = logs.lines ? wire::json(std::move(*logs.lines)) : wire::json(nullptr);
  out.result["processType"] = processType;
  out.result["serviceName"] = logs.service.empty() ? processType : logs.service;
  out.result["source"] = logs.source;
  out.result["count"] = count;
  return out;
}

}  // namespace kolv::agent
