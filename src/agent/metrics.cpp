#include "agent/metrics.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "agent/envelope.h"
#include "agent/metrics_report.h"
#include "agent/report_board.h"
#include "executil/script_memo.h"
#include "util/guarded.h"
#include "util/log.h"

namespace kolv::agent {
namespace {

constexpr std::string_view kCollectionFault = "panic during metrics collection";
constexpr std::string_view kUnknownFault = "unknown fault";

std::function<void(const MetricsSnapshot&)>& tickObserver() {
  static std::function<void(const MetricsSnapshot&)> observer;
  return observer;
}

// Collects, publishes and encodes one report; nullopt (logged) when it cannot be encoded.
std::optional<std::string> collectFrame(const Config& settings, const executil::Host& host) {
  const auto started = std::chrono::steady_clock::now();
  MetricsSnapshot snapshot = collectMetrics(host);
  const auto took = std::chrono::steady_clock::now() - started;
  if (tickObserver()) tickObserver()(snapshot);
  wire::json payload = buildMetricsPayload(snapshot);
  reportBoard().publish(std::move(snapshot), std::chrono::system_clock::now(), took);
  util::logf("creating envelope...");
  const Envelope env =
      makeEnvelope("metrics", settings.machine, settings.token, std::move(payload));
  util::logf("marshaling envelope...");
  std::string err;
  auto encoded = env.encode(&err);
  if (!encoded) util::logf("ERROR: failed to marshal metrics: {}", err);
  return encoded;
}

}  // namespace

void setTickObserver(std::function<void(const MetricsSnapshot&)> observer) {
  tickObserver() = std::move(observer);
}

bool runMetricsTick(const wire::Link& link, const Config& settings, const executil::Host& host) {
  util::logf("collecting metrics...");
  std::optional<std::string> frame;
  util::logEscapes(
      kCollectionFault, [&] { frame = collectFrame(settings, host); }, kUnknownFault);
  if (!frame) return true;
  util::logf("sending metrics ({} bytes)...", frame->size());
  std::string err;
  bool sent = false;
  // A fault of the connection's own (not a refused write) ends this tick only; a dead connection
  // still ends the session through its reader.
  if (!util::logEscapes(
          "failed to send metrics", [&] { sent = wire::writeFrame(link, *frame, &err); },
          kUnknownFault))
    return true;
  if (!sent) {
    util::logf("ERROR: failed to send metrics: {}", err);
    return false;
  }
  util::logf("metrics sent successfully");
  return true;
}

int printMetrics(const executil::Host& caller) {
  executil::ScriptMemo memo;
  executil::Host host = caller;
  if (!host.memo) host.memo = &memo;
  int code = 1;
  util::logEscapes(
      kCollectionFault,
      [&] {
        const auto payload = buildMetricsPayload(collectMetrics(host));
        std::string err;
        if (!wire::encodeChecked(payload, &err)) {
          util::logf("ERROR: failed to marshal metrics: {}", err);
          return;
        }
        const std::string text = payload.dump(2, ' ', false, wire::json::error_handler_t::replace);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        code = 0;
      },
      kUnknownFault);
  return code;
}

}  // namespace kolv::agent
