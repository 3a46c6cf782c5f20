#include "watchdog/engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"
#include "watchdog/units.h"

namespace kolv::watchdog {
namespace {

// A card that is gone on this many ticks in a row is not a reading that failed once.
constexpr int kLostGpuTicks = 3;
constexpr auto kRestartWindow = std::chrono::hours(1);

std::string dur(Clock::duration d) {
  return util::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

std::string figure(const std::optional<double>& v) {
  return v ? formatHashrate(*v) : std::string("no figure");
}

Decision logLine(std::string text) {
  return Decision{Decision::Kind::kLog, Miner::kGpu, std::move(text), 0};
}

}  // namespace

const char* minerName(Miner m) {
  return m == Miner::kGpu ? "GPU miner" : "CPU miner";
}

Engine::Engine(Settings settings, TimePoint bootAt, TimePoint noRebootBefore)
    : settings_(std::move(settings)), bootAt_(bootAt), noRebootBefore_(noRebootBefore) {}

void Engine::resetEpisodes() {
  gpu_ = Episode{};
  cpu_ = Episode{};
  badGpuTicks_ = 0;
  gpuHeld_.clear();
}

std::vector<Decision> Engine::step(const Observation& obs, TimePoint now) {
  std::vector<Decision> out;
  if (rebooting_) return out;
  // A person works on the rig: nothing counts, and afterwards everything starts afresh (a card
  // taken out while paused is not a lost card).
  if (obs.paused) {
    paused_ = true;
    resetEpisodes();
    return out;
  }
  if (paused_) {
    paused_ = false;
    healthyGpus_ = 0;
  }
  // A miner whose pool is out of reach is not the rig's fault: without network nothing counts,
  // and the windows start again once the rig is back online.
  if (!obs.online) {
    if (!offline_) {
      offline_ = true;
      out.push_back(
          logLine("no network (no backend connection, default gateway unreachable): no restart or "
                  "reboot until the rig is online again; the windows start again then"));
      resetEpisodes();
    }
    return out;
  }
  if (offline_) {
    offline_ = false;
    out.push_back(logLine("network back: counting again"));
  }
  for (const Miner m : {Miner::kGpu, Miner::kCpu}) {
    if (m == Miner::kGpu && obs.gpusCutShort) continue;
    stepMiner(m, obs, now, out);
  }
  if (!rebooting_ && !obs.gpusCutShort) stepGpus(obs, now, out);
  return out;
}

void Engine::stepMiner(Miner m, const Observation& obs, TimePoint now, std::vector<Decision>& out) {
  const std::optional<double>& floor = m == Miner::kGpu ? settings_.gpuMin : settings_.cpuMin;
  if (!floor || rebooting_) return;
  Episode& e = episode(m);
  const std::optional<double> rate = m == Miner::kGpu ? obs.gpuRate : obs.cpuRate;
  const bool running = m == Miner::kGpu ? obs.gpuMinerRunning || obs.gpuRate.has_value()
                                        : obs.cpuMinerRunning || obs.cpuRate.has_value();
  const bool below = running && (!rate || *rate < *floor);
  // The miner the watchdog just restarted may not run yet: that ends no episode, or a miner that
  // needs restarting on every start would never escalate.
  if (!running && now < e.graceUntil) return;
  if (!below) {
    if (e.belowSince || e.escalatedAt) {
      out.push_back(logLine(
          running
              ? fmt::format("{} back at {} (floor {}); nothing to do", minerName(m), figure(rate),
                            formatHashrate(*floor))
              : fmt::format("{} no longer runs; not watched until it runs again", minerName(m))));
    }
    e = Episode{};
    return;
  }
  e.last = rate;
  // A miner that just started (after boot, after the watchdog's restart, or on its own) builds up
  // its speed first.
  TimePoint graceEnd = std::max(bootAt_ + settings_.grace, e.graceUntil);
  if (m == Miner::kGpu && obs.gpuMinerAge)
    graceEnd = std::max(graceEnd, now - *obs.gpuMinerAge + settings_.grace);
  if (now < graceEnd) {
    e.belowSince.reset();
    return;
  }
  if (!e.belowSince) e.belowSince = now;
  const auto belowFor = now - *e.belowSince;
  const std::string where = fmt::format("{} below {} for {} (last {})", minerName(m),
                                        formatHashrate(*floor), dur(belowFor), figure(rate));

  if (e.escalatedAt && settings_.rebootAfter.count() > 0 &&
      now - *e.escalatedAt >= settings_.rebootAfter) {
    reboot(fmt::format("{} still below {} {} after the first restart (last {})", minerName(m),
                       formatHashrate(*floor), dur(settings_.rebootAfter), figure(rate)),
           e.held, now, out);
    return;
  }
  if (belowFor < settings_.restartAfter || e.noMoreRestarts) return;

  while (!restarts_.empty() && now - restarts_.front() >= kRestartWindow) restarts_.pop_front();
  if (restarts_.size() >= static_cast<size_t>(settings_.maxRestartsPerHour)) {
    e.noMoreRestarts = true;
    if (!e.escalatedAt) e.escalatedAt = now;
    out.push_back(
        logLine(fmt::format("{}; restart cap reached ({} this hour): {}", where, restarts_.size(),
                            settings_.rebootAfter.count() == 0
                                ? std::string("reboots are off, nothing more to do")
                                : fmt::format("reboot if it stays below until {} from now",
                                              dur(*e.escalatedAt + settings_.rebootAfter - now)))));
    return;
  }
  restarts_.push_back(now);
  out.push_back(Decision{Decision::Kind::kRestart, m, where, static_cast<int>(restarts_.size())});
  if (!e.escalatedAt) e.escalatedAt = now;
  e.graceUntil = now + settings_.grace;
  e.belowSince.reset();
}

void Engine::cannotRestart(Miner m, TimePoint now) {
  Episode& e = episode(m);
  e.noMoreRestarts = true;
  if (!e.escalatedAt) e.escalatedAt = now;
  // The attempt gave no new start: neither a grace nor a place under the cap.
  e.graceUntil = TimePoint{};
  if (!restarts_.empty() && restarts_.back() == now) restarts_.pop_back();
}

void Engine::stepGpus(const Observation& obs, TimePoint now, std::vector<Decision>& out) {
  const bool fewer = healthyGpus_ > 0 && obs.gpuCount < healthyGpus_;
  if (obs.lostGpus == 0 && !fewer) {
    if (badGpuTicks_ > 0)
      out.push_back(logLine(fmt::format("GPUs readable again ({} of {})", obs.gpuCount,
                                        std::max(healthyGpus_, obs.gpuCount))));
    badGpuTicks_ = 0;
    gpuHeld_.clear();
    if (obs.gpuCount > 0) healthyGpus_ = obs.gpuCount;
    return;
  }
  ++badGpuTicks_;
  std::string what;
  if (fewer) what = fmt::format("{} of {} GPUs found", obs.gpuCount, healthyGpus_);
  if (obs.lostGpus > 0)
    what += fmt::format("{}{} GPU(s) lost or unreadable", what.empty() ? "" : ", ", obs.lostGpus);
  if (badGpuTicks_ == 1) {
    out.push_back(
        logLine(fmt::format("{}; reboot if it lasts {} ticks in a row", what, kLostGpuTicks)));
    return;
  }
  if (badGpuTicks_ < kLostGpuTicks || inBootGrace(now)) return;
  reboot(fmt::format("{} on {} ticks in a row", what, badGpuTicks_), gpuHeld_, now, out);
}

void Engine::reboot(const std::string& reason, std::string& held, TimePoint now,
                    std::vector<Decision>& out) {
  std::string hold;
  if (settings_.rebootAfter.count() == 0) {
    hold = "reboots are off (reboot after 0)";
  } else if (now < noRebootBefore_) {
    hold =
        fmt::format("reboot held: the watchdog rebooted less than {} ago (next one possible in {})",
                    dur(settings_.rebootInterval), dur(noRebootBefore_ - now));
  }
  if (!hold.empty()) {
    // Said once: the held reason's first words, not its countdown.
    const std::string key = hold.substr(0, hold.find(" ago"));
    if (held != key) out.push_back(logLine(reason + "; " + hold));
    held = key;
    return;
  }
  rebooting_ = true;
  out.push_back(Decision{Decision::Kind::kReboot, Miner::kGpu, reason + "; rebooting", 0});
}

std::string Engine::countdown(TimePoint now) const {
  if (rebooting_) return "rebooting";
  if (offline_) return "no network, holding off";
  std::string out;
  for (const Miner m : {Miner::kGpu, Miner::kCpu}) {
    const Episode& e = episode(m);
    const auto& floor = m == Miner::kGpu ? settings_.gpuMin : settings_.cpuMin;
    if (!floor || !(e.belowSince || e.escalatedAt)) continue;
    std::string line = fmt::format("{} below {}", minerName(m), formatHashrate(*floor));
    if (e.belowSince) line += " for " + dur(now - *e.belowSince);
    if (e.escalatedAt && settings_.rebootAfter.count() > 0) {
      const auto at = std::max(*e.escalatedAt + settings_.rebootAfter, noRebootBefore_);
      line += ", reboot in " + dur(std::max(at - now, Clock::duration::zero()));
    } else if (e.belowSince && !e.noMoreRestarts) {
      line += ", restart in " +
              dur(std::max(*e.belowSince + settings_.restartAfter - now, Clock::duration::zero()));
    }
    out += (out.empty() ? "" : "; ") + line;
  }
  if (badGpuTicks_ > 0)
    out += fmt::format("{}GPU lost on {} of {} ticks", out.empty() ? "" : "; ", badGpuTicks_,
                       kLostGpuTicks);
  return out;
}

std::chrono::seconds Engine::belowFor(Miner m, TimePoint now) const {
  const Episode& e = episode(m);
  if (!e.belowSince) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - *e.belowSince);
}

}  // namespace kolv::watchdog
