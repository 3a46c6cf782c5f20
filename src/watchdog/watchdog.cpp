#include "watchdog/watchdog.h"

#include <fmt/format.h>

#include "collect/miner.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/text.h"
#include "watchdog/network.h"
#include "watchdog/state_file.h"

namespace kolv::watchdog {
namespace {

using namespace std::chrono_literals;

constexpr auto kResolveTimeout = 15s;
constexpr auto kRebootCommandTimeout = 30s;

void say(const std::string& text) {
  util::logf("watchdog: {}", text);
}

// When the last reboot leaves the next one possible, on the engine's clock.
TimePoint noRebootBefore(const executil::Host& host, const Settings& s, TimePoint now,
                         const ClockReading& clocks) {
  std::string problem;
  const auto record = loadRebootRecord(host, &problem);
  if (!problem.empty()) say(problem + "; counting as no reboot yet");
  if (!record) return now;
  const auto since = sinceReboot(*record, clocks);
  say(util::formatDuration(since) + " since the watchdog's last reboot");
  return since >= s.rebootInterval ? now : now + (s.rebootInterval - since);
}

}  // namespace

Watchdog::Watchdog(Settings settings, const executil::Host& host, Hooks hooks)
    : host_(host),
      hooks_(std::move(hooks)),
      engine_(settings,
              Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(readClocks(host).uptime)),
              noRebootBefore(host, settings, Clock::now(), readClocks(host))),
      lastObservation_(Clock::now()) {
  say("on: " + describe(settings));
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::observe(Observation obs) {
  {
    std::lock_guard lock(mu_);
    pending_ = std::move(obs);
  }
  cv_.notify_all();
}

void Watchdog::run() {
  for (;;) {
    std::optional<Observation> obs;
    {
      std::unique_lock lock(mu_);
      auto wake = lastObservation_ + hooks_.interval;
      if (forceRebootAt_) wake = std::min(wake, *forceRebootAt_);
      cv_.wait_until(lock, wake, [this] { return ending_ || pending_.has_value(); });
      if (ending_) return;
      obs.swap(pending_);
    }
    const auto now = Clock::now();
    if (forceRebootAt_ && now >= *forceRebootAt_) {
      forceRebootAt_.reset();
      say(util::formatDuration(hooks_.forceRebootAfter) +
          " after the reboot was asked for the agent still runs; forcing it (systemctl reboot "
          "--force)");
      const auto r =
          host_.run(std::nullopt, kRebootCommandTimeout, "systemctl", {"reboot", "--force"});
      if (!r.ok()) say("systemctl reboot --force failed: " + r.error);
    }
    // No tick comes while the backend is away: gather the figures here, so the rules hold then too.
    if (!obs && now - lastObservation_ >= hooks_.interval && hooks_.collect &&
        !(hooks_.backendConnected && hooks_.backendConnected()) && !engine_.rebooting()) {
      util::logEscapes("watchdog: gathering figures", [&] { obs = hooks_.collect(); });
    }
    if (!obs) continue;
    lastObservation_ = Clock::now();
    util::logEscapes("watchdog", [&] { handle(std::move(*obs), lastObservation_); });
  }
}

bool Watchdog::pausedNow() {
  const auto until = readPause(host_);
  const double uptime = readClocks(host_).uptime;
  const bool paused = until && uptime > 0 && uptime < *until;
  if (paused != paused_) {
    if (paused) {
      say("paused by a person for " +
          util::formatDuration(std::chrono::seconds(static_cast<int64_t>(*until - uptime))) +
          "; no restart or reboot until then");
    } else {
      say("resumed");
    }
    paused_ = paused;
  }
  return paused;
}

void Watchdog::handle(Observation obs, TimePoint now) {
  obs.paused = pausedNow();
  const bool connected = hooks_.backendConnected && hooks_.backendConnected();
  obs.online = connected || gatewayReachable(host_, hooks_.gatewayWait);
  for (const auto& d : engine_.step(obs, now)) {
    switch (d.kind) {
      case Decision::Kind::kLog:
        say(d.text);
        break;
      case Decision::Kind::kRestart:
        restart(d, now);
        break;
      case Decision::Kind::kReboot:
        reboot(d, now);
        break;
    }
  }
  publish(now);
}

void Watchdog::restart(const Decision& d, TimePoint now) {
  const auto& s = engine_.settings();
  const auto target = collect::ResolveMinerTarget(host_, Clock::now() + kResolveTimeout,
                                                  d.miner == Miner::kGpu ? "gpu" : "cpu");
  const std::string then =
      s.rebootAfter.count() == 0
          ? std::string("reboots are off, nothing more to do")
          : "a reboot follows if it stays below for " + util::formatDuration(s.rebootAfter);
  if (!target || target->kind != "systemd") {
    const std::string what =
        !target ? std::string("no miner found to restart")
                : util::quote(target->service) +
                      (target->kind == "screen" ? " runs in screen" : " runs as a bare process") +
                      ", which the watchdog cannot restart";
    say(d.text + "; " + what + ": " + then);
    engine_.cannotRestart(d.miner, now);
    return;
  }
  say(fmt::format("{}; restarting {} (restart {} of {} this hour)", d.text, target->service,
                  d.restartNumber, s.maxRestartsPerHour));
  const auto r = host_.run(std::nullopt, collect::kMinerUnitCommandTimeout, "bash",
                           {"-c", collect::minerUnitCommand("restart", target->service)});
  ++figures_.restarts;
  if (!r.ok()) {
    say(fmt::format("restarting {} failed: {}; {}", target->service, util::trimSpace(r.error),
                    then));
    engine_.cannotRestart(d.miner, now);
  }
}

void Watchdog::reboot(const Decision& d, TimePoint now) {
  std::string problem;
  if (!saveRebootRecord(host_, readClocks(host_), &problem)) {
    // Without the record the next start could not keep reboots apart: a loop is worse than a rig
    // that waits for its owner.
    say(d.text + " refused: the reboot cannot be recorded (" + problem + ")");
    return;
  }
  say(d.text);
  ++figures_.reboots;
  publish(now);
  auto r = host_.run(std::nullopt, kRebootCommandTimeout, "systemctl", {"reboot"});
  if (!r.ok()) {
    say("systemctl reboot failed (" + std::string(util::trimSpace(r.error)) + "); trying reboot");
    r = host_.run(std::nullopt, kRebootCommandTimeout, "reboot", {});
    if (!r.ok()) say("reboot failed: " + std::string(util::trimSpace(r.error)));
  }
  forceRebootAt_ = Clock::now() + hooks_.forceRebootAfter;
}

void Watchdog::publish(TimePoint now) {
  const auto& s = engine_.settings();
  if (s.gpuMin)
    figures_.gpuBelowSeconds = static_cast<double>(engine_.belowFor(Miner::kGpu, now).count());
  if (s.cpuMin)
    figures_.cpuBelowSeconds = static_cast<double>(engine_.belowFor(Miner::kCpu, now).count());
  if (hooks_.figures) hooks_.figures(figures_);
  if (hooks_.status) hooks_.status(paused_ ? std::string("paused") : engine_.countdown(now));
}

}  // namespace kolv::watchdog
