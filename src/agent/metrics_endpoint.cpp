#include "agent/metrics_endpoint.h"

#include <arpa/inet.h>

#include "agent/metrics_exposition.h"
#include "agent/report_board.h"
#include "util/log.h"

namespace kolv::agent {
namespace {

bool isLoopback(const std::string& ip) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ip == "::1";
}

}  // namespace

std::unique_ptr<wire::ScrapeServer> startMetricsEndpoint(const Config& settings,
                                                         const wire::ScrapeLimits& limits) {
  if (!settings.metricsAddress) return nullptr;
  reportBoard().enable(settings.machine);
  std::string err;
  auto server = wire::ScrapeServer::start(
      *settings.metricsAddress, [] { return formatExposition(reportBoard().view()); }, limits,
      &err);
  if (!server) {
    util::logf("WARNING: Metrics endpoint not started: {}", err);
    return nullptr;
  }
  util::logf("✓ Metrics endpoint listening on http://{}/metrics", server->local().string());
  if (!isLoopback(server->local().ip)) {
    util::logf("INFO: the metrics endpoint on {} is open to the network without a password",
               server->local().string());
  }
  return server;
}

}  // namespace kolv::agent
