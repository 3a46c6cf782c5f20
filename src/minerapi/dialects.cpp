// The readers of the miners' answers, one per dialect, written from each miner's documented
// format; dialect.h says how they are chosen.

#include <algorithm>

#include "minerapi/dialect.h"

namespace kolv::minerapi {
namespace {

// The bus address a miner gives as a text ("01:00.0") or as a bare bus number.
std::optional<PciAddress> busOf(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return parsePciAddress(v->get_ref<const std::string&>());
  if (v->is_number_integer()) return pciBusNumber(v->get<int64_t>());
  return std::nullopt;
}

// The miner's own device number, or the list position.
size_t deviceIndex(const json* v, size_t position) {
  const auto n = countValue(v);
  return n && *n < 1024 ? static_cast<size_t>(*n) : position;
}

bool isArray(const json* v) {
  return v != nullptr && v->is_array();
}

bool isObject(const json* v) {
  return v != nullptr && v->is_object();
}

// The sum of the devices' speeds and shares, for miners that give no totals of their own.
void sumDevices(MinerReading& r) {
  std::optional<double> total;
  std::optional<uint64_t> acc, rej;
  for (const auto& d : r.devices) {
    if (d.hashesPerSecond) total = total.value_or(0) + *d.hashesPerSecond;
    if (d.accepted) acc = acc.value_or(0) + *d.accepted;
    if (d.rejected) rej = rej.value_or(0) + *d.rejected;
  }
  r.totalHashesPerSecond = total;
  r.accepted = acc;
  r.rejected = rej;
}

// xmrig: GET /2/summary (or /1/summary). The 60-second total, the 10-second one when the miner
// has run too short for it.
bool readXmrig(const json& d, MinerReading& r) {
  const json* total = member(member(d, "hashrate"), "total");
  const json* results = member(d, "results");
  if (!isArray(total) || !isObject(results)) return false;
  r.version = textValue(member(d, "version"));
  const json* minute = element(total, 1);
  r.cpuHashesPerSecond =
      minute != nullptr && !minute->is_null() ? speedValue(minute) : speedValue(element(total, 0));
  r.accepted = countValue(member(results, "shares_good"));
  const auto all = countValue(member(results, "shares_total"));
  if (r.accepted && all && *all >= *r.accepted) r.rejected = *all - *r.accepted;
  return true;
}

// lolMiner: GET /summary. Speeds in the algorithm's Performance_Unit; per-worker arrays in the
// order of Workers.
bool readLolMiner(const json& d, MinerReading& r) {
  const json* algo = element(member(d, "Algorithms"), 0);
  const json* workers = member(d, "Workers");
  if (!isObject(algo) || !isArray(workers)) return false;
  r.version = textValue(member(d, "Software"));
  const auto unit = unitFactor(textValue(member(algo, "Performance_Unit")));
  if (unit) r.totalHashesPerSecond = speedValue(member(algo, "Total_Performance"), *unit);
  r.accepted = countValue(member(algo, "Total_Accepted"));
  r.rejected = countValue(member(algo, "Total_Rejected"));
  const json* perf = member(algo, "Worker_Performance");
  const json* acc = member(algo, "Worker_Accepted");
  const json* rej = member(algo, "Worker_Rejected");
  for (size_t i = 0; i < workers->size(); ++i) {
    const json& w = (*workers)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(w, "Index"), i);
    f.bus = busOf(member(w, "PCIE_Address"));
    if (unit) f.hashesPerSecond = speedValue(element(perf, i), *unit);
    f.accepted = countValue(element(acc, i));
    f.rejected = countValue(element(rej, i));
    r.devices.push_back(f);
  }
  return true;
}

// T-Rex: GET /summary.
bool readTRex(const json& d, MinerReading& r) {
  const json* gpus = member(d, "gpus");
  if (!isArray(gpus) || member(d, "accepted_count") == nullptr) return false;
  r.version = textValue(member(d, "version"));
  r.totalHashesPerSecond = speedValue(member(d, "hashrate"));
  r.accepted = countValue(member(d, "accepted_count"));
  r.rejected = countValue(member(d, "rejected_count"));
  for (size_t i = 0; i < gpus->size(); ++i) {
    const json& g = (*gpus)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "device_id"), i);
    f.bus = busOf(member(g, "pci_bus"));
    if (const auto domain = countValue(member(g, "pci_domain")); f.bus && domain)
      f.bus->domain = static_cast<int64_t>(*domain);
    f.hashesPerSecond = speedValue(member(g, "hashrate"));
    const json* shares = member(g, "shares");
    f.accepted = countValue(member(shares, "accepted_count"));
    f.rejected = countValue(member(shares, "rejected_count"));
    r.devices.push_back(f);
  }
  return true;
}

// GMiner: GET /stat. Device speeds in H/s; the total is their sum.
bool readGMiner(const json& d, MinerReading& r) {
  const json* devices = member(d, "devices");
  if (!isArray(devices) || member(d, "total_accepted_shares") == nullptr) return false;
  r.version = textValue(member(d, "miner"));
  for (size_t i = 0; i < devices->size(); ++i) {
    const json& g = (*devices)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "gpu_id"), i);
    f.bus = busOf(member(g, "bus_id"));
    f.hashesPerSecond = speedValue(member(g, "speed"));
    f.accepted = countValue(member(g, "accepted_shares"));
    f.rejected = countValue(member(g, "rejected_shares"));
    r.devices.push_back(f);
  }
  sumDevices(r);
  // Its own share totals, not the devices' sum.
  r.accepted = countValue(member(d, "total_accepted_shares"));
  r.rejected = countValue(member(d, "total_rejected_shares"));
  return true;
}

// NBMiner: GET /api/v1/status.
bool readNBMiner(const json& d, MinerReading& r) {
  const json* miner = member(d, "miner");
  const json* devices = member(miner, "devices");
  if (!isArray(devices) || member(miner, "total_hashrate_raw") == nullptr) return false;
  r.version = textValue(member(d, "version"));
  r.totalHashesPerSecond = speedValue(member(miner, "total_hashrate_raw"));
  const json* stratum = member(d, "stratum");
  r.accepted = countValue(member(stratum, "accepted_shares"));
  r.rejected = countValue(member(stratum, "rejected_shares"));
  for (size_t i = 0; i < devices->size(); ++i) {
    const json& g = (*devices)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "id"), i);
    f.bus = busOf(member(g, "pci_bus_id"));
    f.hashesPerSecond = speedValue(member(g, "hashrate_raw"));
    f.accepted = countValue(member(g, "accepted_shares"));
    f.rejected = countValue(member(g, "rejected_shares"));
    r.devices.push_back(f);
  }
  return true;
}

// SRBMiner-Multi: GET /. The first algorithm's GPU speeds, keyed "gpu<id>" by the ids of
// gpu_devices; its CPU speed too when it mines on the CPU.
bool readSRBMiner(const json& d, MinerReading& r) {
  const json* algo = element(member(d, "algorithms"), 0);
  const json* rates = member(algo, "hashrate");
  const json* gpu = member(rates, "gpu");
  const json* cpu = member(rates, "cpu");
  if (!isObject(gpu) && !isObject(cpu)) return false;
  r.version = textValue(member(d, "miner_version"));
  r.totalHashesPerSecond = speedValue(member(gpu, "total"));
  if (const auto c = speedValue(member(cpu, "total")); c && *c > 0) r.cpuHashesPerSecond = c;
  const json* shares = member(algo, "shares");
  r.accepted = countValue(member(shares, "accepted"));
  r.rejected = countValue(member(shares, "rejected"));
  const json* devices = member(d, "gpu_devices");
  if (!isArray(devices)) return true;
  for (size_t i = 0; i < devices->size(); ++i) {
    const json& g = (*devices)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "id"), i);
    f.bus = busOf(member(g, "bus_id"));
    f.hashesPerSecond = speedValue(member(gpu, "gpu" + std::to_string(f.index)));
    r.devices.push_back(f);
  }
  return true;
}

// Rigel: GET /stat or /. Figures keyed by algorithm: the one "algorithm" names, else the first.
bool readRigel(const json& d, MinerReading& r) {
  const json* rates = member(d, "hashrate");
  const json* solutions = member(d, "solution_stat");
  const json* devices = member(d, "devices");
  if (!isObject(rates) || !isObject(solutions) || !isArray(devices)) return false;
  r.version = textValue(member(d, "version"));
  std::string algo = textValue(member(d, "algorithm"));
  if (member(rates, algo) == nullptr && !rates->empty()) algo = rates->begin().key();
  r.totalHashesPerSecond = speedValue(member(rates, algo));
  r.accepted = countValue(member(member(solutions, algo), "accepted"));
  r.rejected = countValue(member(member(solutions, algo), "rejected"));
  for (size_t i = 0; i < devices->size(); ++i) {
    const json& g = (*devices)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "id"), i);
    f.bus = busOf(member(g, "pci_bus"));
    f.hashesPerSecond = speedValue(member(member(g, "hashrate"), algo));
    const json* own = member(member(g, "solution_stat"), algo);
    f.accepted = countValue(member(own, "accepted"));
    f.rejected = countValue(member(own, "rejected"));
    r.devices.push_back(f);
  }
  return true;
}

// BzMiner: GET /status. Per-device arrays, one entry per algorithm: the first is the main one.
bool readBzMiner(const json& d, MinerReading& r) {
  const json* devices = member(d, "devices");
  if (!isArray(devices) || devices->empty() || !isArray(member((*devices)[0], "hashrate")))
    return false;
  r.version = textValue(member(d, "bzminer_version"));
  if (r.version.empty()) r.version = textValue(member(d, "version"));
  for (size_t i = 0; i < devices->size(); ++i) {
    const json& g = (*devices)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "device_id"), i);
    f.bus = busOf(member(g, "pcie_bus"));
    f.hashesPerSecond = speedValue(element(member(g, "hashrate"), 0));
    f.accepted = countValue(element(member(g, "valid_solutions"), 0));
    f.rejected = countValue(element(member(g, "rejected_solutions"), 0));
    r.devices.push_back(f);
  }
  sumDevices(r);
  return true;
}

// The SUMMARY or DEVS list of a cgminer answer: at the top ("summary" alone) or inside the
// combined command's per-command wrapper ({"summary":[{..."SUMMARY":[...]}], "devs":[...]}).
const json* cgminerList(const json& d, std::string_view upper, std::string_view lower) {
  if (const json* top = member(d, upper); isArray(top)) return top;
  const json* inner = member(element(member(d, lower), 0), upper);
  return isArray(inner) ? inner : nullptr;
}

// TeamRedMiner: raw TCP, cgminer's "summary+devs". Speeds in kH/s; devices in the miner's order.
bool readTeamRed(const json& d, MinerReading& r) {
  const json* summary = cgminerList(d, "SUMMARY", "summary");
  if (summary == nullptr) return false;
  const json* status = element(member(d, "STATUS"), 0);
  if (status == nullptr) status = element(member(element(member(d, "summary"), 0), "STATUS"), 0);
  r.version = textValue(member(status, "Description"));
  const json* s = element(summary, 0);
  r.totalHashesPerSecond = speedValue(member(s, "KHS 30s"), 1e3);
  r.accepted = countValue(member(s, "Accepted"));
  r.rejected = countValue(member(s, "Rejected"));
  const json* devs = cgminerList(d, "DEVS", "devs");
  if (devs == nullptr) return true;
  for (size_t i = 0; i < devs->size(); ++i) {
    const json& g = (*devs)[i];
    DeviceFigure f;
    f.index = deviceIndex(member(g, "GPU"), i);
    f.hashesPerSecond = speedValue(member(g, "KHS 30s"), 1e3);
    f.accepted = countValue(member(g, "Accepted"));
    f.rejected = countValue(member(g, "Rejected"));
    r.devices.push_back(f);
  }
  return true;
}

constexpr Request kTeamRedRequest = R"({"command":"summary+devs"})";

}  // namespace

bool MinerReading::hasFigures() const {
  if (cpuHashesPerSecond || totalHashesPerSecond) return true;
  return std::any_of(devices.begin(), devices.end(),
                     [](const DeviceFigure& f) { return f.hashesPerSecond.has_value(); });
}

const std::vector<Dialect>& dialects() {
  static const std::vector<Dialect> table = {
      {"lolminer", "lolMiner", {"/summary"}, readLolMiner, false},
      {"trex", "T-Rex", {"/summary"}, readTRex, false},
      {"xmrig", "xmrig", {"/2/summary", "/1/summary"}, readXmrig, false},
      {"gminer", "GMiner", {"/stat"}, readGMiner, false},
      {"rigel", "Rigel", {"/stat", "/"}, readRigel, false},
      {"nbminer", "NBMiner", {"/api/v1/status"}, readNBMiner, false},
      {"srbminer", "SRBMiner-Multi", {"/"}, readSRBMiner, false},
      {"bzminer", "BzMiner", {"/status"}, readBzMiner, false},
      {"teamredminer", "TeamRedMiner", {kTeamRedRequest}, readTeamRed, true},
  };
  return table;
}

const Dialect* findDialect(std::string_view name) {
  for (const auto& d : dialects())
    if (d.name == name) return &d;
  return nullptr;
}

const std::vector<Request>& probeRequests() {
  static const std::vector<Request> requests = [] {
    std::vector<Request> out;
    for (const auto& d : dialects())
      for (const Request r : d.requests)
        if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    return out;
  }();
  return requests;
}

std::optional<MinerReading> readAnswer(Request request, std::string_view body, const Dialect* only,
                                       std::string* why) {
  const auto doc = parseAnswer(body);
  if (!doc) {
    *why = "the answer is not JSON";
    return std::nullopt;
  }
  bool shaped = false;
  for (const auto& d : dialects()) {
    if (only != nullptr && &d != only) continue;
    if (std::find(d.requests.begin(), d.requests.end(), request) == d.requests.end()) continue;
    MinerReading r;
    if (!d.read(*doc, r)) continue;
    shaped = true;
    r.dialect = std::string(d.name);
    if (r.hasFigures()) return r;
  }
  *why = shaped ? "the answer carries no usable speed" : "the answer is not a known miner's";
  return std::nullopt;
}

}  // namespace kolv::minerapi
