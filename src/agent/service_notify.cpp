// The service manager's side of ServiceMonitor: libsystemd's sd_notify, which speaks the protocol
// exactly as systemd implements it.

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "agent/service_monitor.h"
#include "util/log.h"

namespace kolv::agent {

std::unique_ptr<ServiceMonitor> monitorFromEnvironment(std::function<size_t()> terminals) {
  ServiceMonitor::Options opt;
  opt.terminals = std::move(terminals);
  // The watchdog variables are read here once and removed; NOTIFY_SOCKET stays, as sd_notify reads
  // it on every call. No child sees any of them: the process-start layer drops them all.
  uint64_t usec = 0;
  const int watchdog = sd_watchdog_enabled(1, &usec);
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::make_unique<ServiceMonitor>(std::move(opt));
  if (watchdog > 0) opt.watchdog = std::chrono::microseconds(usec);
  opt.send = [](const std::string& message) {
    const int r = sd_notify(0, message.c_str());
    if (r < 0) {
      // Once: a manager that stopped listening would otherwise fill the log every ping.
      static std::atomic<bool> reported{false};
      if (!reported.exchange(true))
        util::logf("WARNING: cannot notify the service manager: {}",
                   std::error_code(-r, std::generic_category()).message());
    }
  };
  return std::make_unique<ServiceMonitor>(std::move(opt));
}

}  // namespace kolv::agent
