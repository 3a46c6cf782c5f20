#include "minerapi/tick_reader.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "collect/gpu_detail.h"
#include "collect/hashrate_parse.h"
#include "collect/script.h"
#include "minerapi/discovery.h"
#include "minerapi/rate_text.h"
#include "util/log.h"

namespace kolv::minerapi {

using namespace std::chrono_literals;

namespace {

// A process whose tree listens on nothing usable is looked at again after this long.
constexpr auto kRescanAfter = 10s;
// A discovered port that gave no miner's answer is asked again after this long.
constexpr auto kReprobeAfter = 60s;
constexpr const char* kBusQuery =
    "LC_ALL=C nvidia-smi --query-gpu=pci.bus_id --format=csv,noheader";

std::string sourceOf(const std::string& dialect, const Endpoint& at) {
  return "api " + dialect + " " + at.text();
}

}  // namespace

struct TickReader::ProcessAPIs {
  std::vector<Endpoint> endpoints;
  Clock::time_point scanned{};
};

struct TickReader::EndpointState {
  const Dialect* dialect = nullptr;  // recognised (or set in the setting); nullptr: probe
  Request request;
  bool configured = false;  // from the setting
  std::string state;        // as last logged
  std::string version;
  Clock::time_point retryAt{};
};

TickReader::TickReader(Settings settings) {
  configure(std::move(settings));
}

void TickReader::configure(Settings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
  processes_.clear();
  endpoints_.clear();
  for (const auto& e : settings_.endpoints) {
    auto s = std::make_shared<EndpointState>();
    s->configured = true;  // the dialect it names, if any, is found by its requests
    endpoints_[e.at] = std::move(s);
  }
}

std::shared_ptr<TickReader::EndpointState>& TickReader::stateOf(const Endpoint& at) {
  auto& st = endpoints_[at];
  if (!st) st = std::make_shared<EndpointState>();
  return st;
}

std::vector<Endpoint> TickReader::discover(const executil::Host& host,
                                           const std::vector<collect::GPUInfo>& gpus) {
  std::vector<std::string> gpuProcesses;
  for (const auto& g : gpus)
    if (!g.processName.empty()) gpuProcesses.push_back(g.processName);
  const auto procs = listProcesses(host);
  std::multimap<int64_t, int64_t> children;
  for (const auto& p : procs) children.emplace(p.ppid, p.pid);
  const int64_t self = ::getpid();
  const auto now = Clock::now();

  std::vector<Endpoint> found;
  std::set<std::pair<int64_t, uint64_t>> alive;
  for (const auto& p : procs) {
    if (p.pid == self || !looksLikeMiner(p.comm, gpuProcesses)) continue;
    const auto key = std::make_pair(p.pid, p.startTicks);
    alive.insert(key);
    auto& entry = processes_[key];
    if (!entry) entry = std::make_shared<ProcessAPIs>();
    const bool usable = std::any_of(entry->endpoints.begin(), entry->endpoints.end(), [&](auto& e) {
      const auto it = endpoints_.find(e);
      return it != endpoints_.end() && it->second->dialect != nullptr;
    });
    if (!usable &&
        (entry->scanned == Clock::time_point{} || now - entry->scanned >= kRescanAfter)) {
      std::vector<int64_t> tree{p.pid};
      for (size_t i = 0; i < tree.size() && tree.size() < 4096; ++i) {
        const auto [b, e] = children.equal_range(tree[i]);
        for (auto it = b; it != e; ++it) tree.push_back(it->second);
      }
      entry->endpoints = listeningEndpoints(host, tree);
      entry->scanned = now;
    }
    for (const auto& e : entry->endpoints)
      if (std::find(found.begin(), found.end(), e) == found.end()) found.push_back(e);
  }
  std::erase_if(processes_, [&](const auto& kv) { return alive.count(kv.first) == 0; });
  return found;
}

std::optional<MinerReading> TickReader::poll(const Endpoint& at, const Dialect* only,
                                             Clock::time_point until) {
  auto& st = stateOf(at);
  const auto now = Clock::now();
  std::string why;
  std::optional<MinerReading> reading;
  if (st->dialect != nullptr) {
    const Answer a = fetch(at, st->request, until);
    if (!a.ok) {
      why = a.error;
    } else if (a.http && a.status != 200) {
      why = "HTTP status " + std::to_string(a.status);
    } else {
      reading = readAnswer(st->request, a.body, st->dialect, &why);
      // Another program (or another miner) may listen there now: find out afresh next time.
      if (!reading) st->dialect = nullptr;
    }
  } else if (now >= st->retryAt) {
    bool sawHttp = false, skipHttp = false;
    const auto& requests = only != nullptr ? only->requests : probeRequests();
    for (const Request r : requests) {
      if (Clock::now() >= until) break;
      const bool raw = isRawRequest(r);
      if ((raw && sawHttp) || (!raw && skipHttp)) continue;
      const Answer a = fetch(at, r, until);
      if (!a.ok) {
        why = a.error;
        // Something answers, but not in HTTP: only a raw request can still find a miner.
        if (a.notHttp) {
          skipHttp = true;
          continue;
        }
        break;
      }
      sawHttp = sawHttp || a.http;
      if (a.http && a.status != 200) {
        why = "HTTP status " + std::to_string(a.status);
        continue;
      }
      reading = readAnswer(r, a.body, only, &why);
      if (reading) {
        st->dialect = findDialect(reading->dialect);
        st->request = r;
        break;
      }
    }
    if (!reading && !st->configured) st->retryAt = now + kReprobeAfter;
  } else {
    return std::nullopt;  // a port that gave no miner's answer, resting until it is asked again
  }
  // The tick's budget ran out before the port could answer: what it would have said is unknown, so
  // its logged state stays (a port that gave no miner's answer still rests).
  if (!reading && Clock::now() >= until) return std::nullopt;

  const std::string state = reading ? "up " + reading->dialect + " " + reading->version : why;
  if (state != st->state) {
    if (reading) {
      const Dialect* d = findDialect(reading->dialect);
      util::logf("INFO: miner API {} answers as {}{}", at.text(), d->miner,
                 reading->version.empty() ? "" : " (" + reading->version + ")");
    } else if (st->dialect != nullptr || st->configured || !st->state.empty()) {
      util::logf("WARNING: miner API {}: no figures: {}", at.text(), why);
    } else {
      util::logf("INFO: miner API {}: not read as a miner's API: {}", at.text(), why);
    }
    st->state = state;
  }
  if (reading) st->version = reading->version;
  return reading;
}

std::vector<CardSlot> TickReader::cardSlots(const executil::Host& host,
                                            const std::vector<collect::GPUInfo>& gpus,
                                            bool needNvidia) {
  std::vector<std::string> names;
  for (const auto& g : gpus)
    if (g.nvidia) names.push_back(g.name);
  if (needNvidia && !names.empty() && names != nvidiaNames_) {
    const auto lines =
        collect::splitNonEmpty(collect::runScript(host, std::nullopt, 1s, kBusQuery));
    if (lines.size() == names.size()) {
      nvidiaNames_ = names;
      nvidiaBuses_.clear();
      for (const auto& l : lines) nvidiaBuses_.push_back(parsePciAddress(l));
    }
  }
  std::vector<CardSlot> slots;
  size_t k = 0;
  for (const auto& g : gpus) {
    CardSlot s;
    if (g.nvidia) {
      if (names == nvidiaNames_ && k < nvidiaBuses_.size()) s.bus = nvidiaBuses_[k];
      ++k;
    } else {
      s.amd = true;
      if (!g.busAddress.empty()) s.bus = parsePciAddress(g.busAddress);
    }
    slots.push_back(s);
  }
  return slots;
}

void TickReader::logSources(const TickReport& report) {
  loggedGPUSources_.resize(report.gpuSources.size());
  for (size_t i = 0; i < report.gpuSources.size(); ++i) {
    if (loggedGPUSources_[i] == report.gpuSources[i]) continue;
    util::logf("INFO: hashrate source: gpu {} = {}", i, report.gpuSources[i]);
    loggedGPUSources_[i] = report.gpuSources[i];
  }
  if (loggedCPUSource_ != report.cpuSource) {
    util::logf("INFO: hashrate source: cpu = {}", report.cpuSource);
    loggedCPUSource_ = report.cpuSource;
  }
}

TickReport TickReader::fill(const executil::Host& host, std::vector<collect::GPUInfo>& gpus,
                            std::string& cpuHashrate) {
  std::lock_guard lock(mu_);
  TickReport report;
  report.gpus.resize(gpus.size());
  for (const auto& g : gpus) report.gpuSources.push_back(g.hashrate.empty() ? "none" : "log");
  report.cpuSource = cpuHashrate.empty() ? "none" : "log";

  if (settings_.enabled) {
    // A budget of its own: on a loaded rig the tools before may have used up the tick's deadline.
    const auto until = Clock::now() + kTickBudget;
    // The setting's endpoints first, then those that answered before, then the unknown ones.
    std::vector<Endpoint> order;
    for (const auto& e : settings_.endpoints) order.push_back(e.at);
    const auto found = discover(host, gpus);
    for (const bool known : {true, false}) {
      for (const auto& e : found) {
        const auto it = endpoints_.find(e);
        const bool isKnown = it != endpoints_.end() && it->second->dialect != nullptr;
        if (isKnown == known && std::find(order.begin(), order.end(), e) == order.end())
          order.push_back(e);
      }
    }
    // Forget the ports of miners that are gone.
    std::erase_if(endpoints_, [&](const auto& kv) {
      return !kv.second->configured &&
             std::find(order.begin(), order.end(), kv.first) == order.end();
    });

    std::vector<std::pair<Endpoint, MinerReading>> readings;
    for (const auto& at : order) {
      const Dialect* only = nullptr;
      for (const auto& e : settings_.endpoints)
        if (e.at == at) only = e.dialect;
      std::optional<MinerReading> r;
      if (Clock::now() < until) r = poll(at, only, until);
      const auto& st = stateOf(at);
      if (r || st->dialect != nullptr || st->configured) {
        const Dialect* d = st->dialect != nullptr ? st->dialect : only;
        MinerStatus m{at,           r ? r->dialect : std::string(d != nullptr ? d->name : ""),
                      st->version,  r.has_value(),
                      std::nullopt, std::nullopt};
        if (r) {
          m.accepted = r->accepted;
          m.rejected = r->rejected;
        }
        report.miners.push_back(std::move(m));
      }
      if (r) readings.emplace_back(at, std::move(*r));
    }

    const bool needNvidia = std::any_of(readings.begin(), readings.end(), [](const auto& r) {
      return std::any_of(r.second.devices.begin(), r.second.devices.end(),
                         [](const DeviceFigure& d) { return d.bus.has_value(); });
    });
    const auto slots =
        readings.empty() ? std::vector<CardSlot>() : cardSlots(host, gpus, needNvidia);
    for (const auto& [at, r] : readings) {
      if (r.cpuHashesPerSecond && cpuHashrate.empty()) {
        cpuHashrate = collect::cpuRateText(*r.cpuHashesPerSecond);
        report.cpuSource = sourceOf(r.dialect, at);
      }
      const auto placed = placeDevices(r, slots, findDialect(r.dialect)->amdOnly);
      for (size_t d = 0; d < placed.size(); ++d) {
        if (placed[d] < 0) continue;
        const auto card = static_cast<size_t>(placed[d]);
        const DeviceFigure& dev = r.devices[d];
        GPUFigures& fig = report.gpus[card];
        if (fig.hashesPerSecond || !dev.hashesPerSecond) continue;  // another miner's already
        fig = {dev.hashesPerSecond, dev.accepted, dev.rejected};
        if (gpus[card].hashrate.empty()) {
          gpus[card].hashrate = gpuRateText(*dev.hashesPerSecond);
          report.gpuSources[card] = sourceOf(r.dialect, at);
        }
      }
    }
  }
  logSources(report);
  return report;
}

TickReader& tickReader() {
  static TickReader reader;
  return reader;
}

}  // namespace kolv::minerapi
