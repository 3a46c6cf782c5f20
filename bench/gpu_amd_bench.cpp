// What the AMD card reader costs beside the NVIDIA path:
//  - eight amdgpu cards read from files (sysfs samples copied eight times, a pci.ids of realistic
//    length, this machine's real /proc for the scan of open render nodes);
//  - one nvidia-smi query run as the NVIDIA path starts it (bash -lc with an empty HOME). This
//    machine has no nvidia-smi, so the run ends at "command not found": a lower bound of one query;
//  - the pci.ids lookup alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "collect/gpu_amd_detail.h"
#include "collect/script.h"
#include "support/fixture_tree.h"

namespace {

using namespace std::chrono_literals;
namespace bench = kolv::bench;
namespace collect = kolv::collect;
namespace executil = kolv::executil;

constexpr int kCards = 8;

// pci.ids keeps about 2500 vendors; AMD's block sits after the low ids and lists about 1500
// devices before the Navi cards. This stands in for the part a lookup of an AMD card reads.
std::string syntheticPCIIds(const std::string& sample) {
  std::ostringstream db;
  db << "# synthetic pci.ids prefix\n";
  for (int v = 1; v < 0x1002; v += 13) {
    db << std::hex << std::setw(4) << std::setfill('0') << v << "  Vendor " << v << "\n";
    for (int d = 0; d < 8; ++d) db << "\t" << std::setw(4) << d << "  Device " << d << "\n";
  }
  const size_t amd = sample.find("1002  ");
  db << sample.substr(amd, sample.find('\n', amd) - amd + 1);
  for (int d = 0x1000; d < 0x1000 + 1500; ++d) {
    db << "\t" << std::setw(4) << d << "  Earlier device\n\t\t1002 " << std::setw(4) << d
       << "  Earlier board\n";
  }
  db << sample.substr(sample.find('\n', amd) + 1);
  return db.str();
}

// A host root with eight RX 6800 XT cards on buses 01..08 and the real /proc.
class EightCards {
 public:
  EightCards() {
    const std::string fixtures = std::string(KOLV_FIXTURES_DIR) + "/amdgpu/";
    const std::string one = tree_.path() + "/one";
    kolv::testing::buildFixtureTree(fixtures + "sysfs-rx6800xt.txt", one);
    const std::string dev =
        "devices/pci0000:00/0000:00:03.1/0000:0b:00.0/0000:0c:00.0/0000:0d:00.0";
    namespace fs = std::filesystem;
    for (int i = 0; i < kCards; ++i) {
      const std::string bus = "0000:0" + std::to_string(i + 1) + ":00.0";
      const std::string to = tree_.path() + "/sys/devices/pci0000:00/" + bus;
      fs::create_directories(to);
      fs::copy(one + "/" + dev, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      fs::remove(to + "/drm/card0/device");
      fs::create_symlink("../../../" + bus, to + "/drm/card0/device");
      fs::rename(to + "/drm/card0", to + "/drm/card" + std::to_string(i));
      fs::rename(to + "/drm/renderD128", to + "/drm/renderD" + std::to_string(128 + i));
      fs::create_directories(tree_.path() + "/sys/class/drm");
      fs::create_symlink("../../devices/pci0000:00/" + bus + "/drm/card" + std::to_string(i),
                         tree_.path() + "/sys/class/drm/card" + std::to_string(i));
    }
    fs::create_symlink("/proc", tree_.path() + "/proc");
    std::ifstream in(fixtures + "pci.ids");
    std::stringstream sample;
    sample << in.rdbuf();
    pciIds_ = syntheticPCIIds(sample.str());
    tree_.write("usr/share/misc/pci.ids", pciIds_);
  }
  executil::Host host() const { return executil::Host{nullptr, tree_.path()}; }
  const std::string& pciIds() const { return pciIds_; }

 private:
  kolv::testing::TempDir tree_;
  std::string pciIds_;
};

const EightCards& rig() {
  static const EightCards r;
  return r;
}

void BM_AMDGPUs_EightCardsFromFiles(benchmark::State& state) {
  const auto host = rig().host();
  size_t cards = 0;
  for (auto _ : state) cards = collect::amdGPUs(host).size();
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_AMDGPUs_EightCardsFromFiles)->Unit(benchmark::kMillisecond);

void BM_DRMClients_ThisMachinesProc(benchmark::State& state) {
  const auto host = rig().host();
  const auto cards = collect::findAMDCards(host);
  for (auto _ : state) benchmark::DoNotOptimize(collect::drmClients(host, cards));
}
BENCHMARK(BM_DRMClients_ThisMachinesProc)->Unit(benchmark::kMillisecond);

void BM_PCIIdsLookup(benchmark::State& state) {
  for (auto _ : state) {
    std::istringstream db(rig().pciIds());
    benchmark::DoNotOptimize(collect::pciIdsName(db, 0x1002, 0x73bf, 0x1da2, 0xe438));
  }
}
BENCHMARK(BM_PCIIdsLookup)->Unit(benchmark::kMicrosecond);

void BM_NvidiaSmiQueryRun(benchmark::State& state) {
  bench::useEmptyHome();
  const double childrenBefore = bench::cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        collect::runScript(executil::realHost(), std::nullopt, 1500ms,
                           "LC_ALL=C nvidia-smi --query-gpu=name --format=csv,noheader"));
  }
  state.counters["children_cpu_ms"] = (bench::cpuSeconds(RUSAGE_CHILDREN) - childrenBefore) * 1000 /
                                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_NvidiaSmiQueryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
