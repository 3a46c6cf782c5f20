#include "agent/service_status.h"

#include <fmt/format.h>

#include <ctime>

#include "util/text.h"
#include "wire/url.h"

namespace kolv::agent {
namespace {

// systemctl shows the status on one line of the terminal: a long dial error is cut.
constexpr size_t kMaxErrorLength = 100;

std::string clockTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string shortError(const std::string& err) {
  if (err.size() <= kMaxErrorLength) return err;
  size_t cut = kMaxErrorLength;
  while (cut > 0 && (static_cast<unsigned char>(err[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8
  return err.substr(0, cut) + "...";
}

std::string sinceText(const ServiceState& s) {
  return s.since ? fmt::format(" (since {})", clockTime(*s.since)) : std::string();
}

}  // namespace

std::string formatStatus(const ServiceState& s) {
  using Phase = ServiceState::Phase;
  std::string text;
  switch (s.phase) {
    case Phase::kStarting:
      text = "starting";
      break;
    case Phase::kConnecting:
      text = s.lastError.empty() ? fmt::format("connecting to {}", s.endpoint)
                                 : fmt::format("reconnecting to {} after: {}{}", s.endpoint,
                                               shortError(s.lastError), sinceText(s));
      break;
    case Phase::kConnected:
      text = fmt::format(
          "connected to {}, {}, {} terminal{}", s.endpoint,
          s.lastReport ? "last report " + clockTime(*s.lastReport) : std::string("no report yet"),
          s.terminals, s.terminals == 1 ? "" : "s");
      break;
    case Phase::kWaiting:
      text = fmt::format("reconnecting in {}: {}{}", util::formatDuration(s.retryIn),
                         shortError(s.lastError), sinceText(s));
      break;
    case Phase::kStopping:
      text = "stopping";
      break;
  }
  if (s.anonymous && s.phase != Phase::kStopping)
    text += "; registration failed, running as anon-auth";
  if (!s.watchdog.empty() && s.phase != Phase::kStopping) text += "; watchdog: " + s.watchdog;
  return text;
}

std::string statusEndpoint(const std::string& wsAddr) {
  const auto url = wire::parseURL(wsAddr, nullptr);
  if (!url) return "an invalid endpoint";
  return url->scheme + "://" + url->host + url->escapedPath();
}

}  // namespace kolv::agent
