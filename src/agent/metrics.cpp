#include "agent/metrics.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "agent/envelope.h"
#include "agent/metrics_report.h"
#include "agent/report_board.h"
#include "util/log.h"

namespace kolv::agent {

bool runMetricsTick(const wire::Link& link, const Config& settings, const executil::Host& host) {
  util::logf("collecting metrics...");
  std::string frame;
  try {
    const auto started = std::chrono::steady_clock::now();
    MetricsSnapshot snapshot = collectMetrics(host);
    const auto took = std::chrono::steady_clock::now() - started;
    wire::json payload = buildMetricsPayload(snapshot);
    reportBoard().publish(std::move(snapshot), std::chrono::system_clock::now(), took);
    util::logf("creating envelope...");
    const Envelope env =
        makeEnvelope("metrics", settings.machine, settings.token, std::move(payload));
    util::logf("marshaling envelope...");
    std::string err;
    auto encoded = env.encode(&err);
    if (!encoded) {
      util::logf("ERROR: failed to marshal metrics: {}", err);
      return true;
    }
    frame = std::move(*encoded);
  } catch (const std::exception& e) {
    util::logf("ERROR: panic during metrics collection: {}", e.what());
    return true;
  } catch (...) {
    util::logf("ERROR: panic during metrics collection: unknown fault");
    return true;
  }
  util::logf("sending metrics ({} bytes)...", frame.size());
  std::string err;
  try {
    if (!wire::writeFrame(link, frame, &err)) {
      util::logf("ERROR: failed to send metrics: {}", err);
      return false;
    }
  } catch (const std::exception& e) {
    // A fault of the connection's own (not a refused write) ends this tick only; a dead
    // connection still ends the session through its reader.
    util::logf("ERROR: failed to send metrics: {}", e.what());
    return true;
  } catch (...) {
    util::logf("ERROR: failed to send metrics: unknown fault");
    return true;
  }
  util::logf("metrics sent successfully");
  return true;
}

int printMetrics(const executil::Host& host) {
  try {
    const auto payload = buildMetricsPayload(collectMetrics(host));
    std::string err;
    if (!wire::encodeChecked(payload, &err)) {
      util::logf("ERROR: failed to marshal metrics: {}", err);
      return 1;
    }
    const std::string text = payload.dump(2, ' ', false, wire::json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    util::logf("ERROR: panic during metrics collection: {}", e.what());
    return 1;
  } catch (...) {
    util::logf("ERROR: panic during metrics collection: unknown fault");
    return 1;
  }
}

}  // namespace kolv::agent
