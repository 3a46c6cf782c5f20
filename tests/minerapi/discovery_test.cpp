#include <gtest/gtest.h>

#include <filesystem>

#include "minerapi/discovery.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"

using namespace kolv::minerapi;
using kolv::testing::ScriptedRunner;
using kolv::testing::TempDir;

namespace {

// /proc/net/tcp and tcp6 lines as the kernel writes them (header, then one per socket).
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:115C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1001 1 0 100 0 0 10 0\n"
    "   1: 00000000:0FC3 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1002 1 0 100 0 0 10 0\n"
    "   2: 1401A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1003 1 0 100 0 0 10 0\n"
    "   3: 0100007F:A2B2 0100007F:115C 01 00000000:00000000 00:00000000 00000000     0        0 "
    "1004 1 0 100 0 0 10 0\n"
    "   4: 0500007F:2710 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1005 1 0 100 0 0 10 0\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1388 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2001 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:1389 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2002 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:138A 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2003 1 0 100 0 0 10 0\n"
    "   3: 20010DB8000000000000000000000001:138B 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2004 1 0 100 0 0 10 0\n";

TEST(MinerAPIDiscovery, OnlyLoopbackAndWildcardListeners) {
  const auto v4 = parseListeners(kTcp, false);
  ASSERT_EQ(v4.size(), 3u);  // not the LAN address, not the connected socket
  EXPECT_EQ(v4[0].inode, 1001u);
  EXPECT_EQ(v4[0].at.text(), "127.0.0.1:4444");
  EXPECT_EQ(v4[1].at.text(), "127.0.0.1:4035");  // every address: asked on loopback
  EXPECT_EQ(v4[2].at.text(), "127.0.0.5:10000");
  const auto v6 = parseListeners(kTcp6, true);
  ASSERT_EQ(v6.size(), 3u);  // not the global address
  EXPECT_EQ(v6[0].at.text(), "[::1]:5000");
  EXPECT_EQ(v6[1].at.text(), "[::1]:5001");
  EXPECT_EQ(v6[2].at.text(), "127.0.0.1:5002");
  EXPECT_TRUE(parseListeners("garbage\n0: zz:zz zz 0A\n", false).empty());
}

TEST(MinerAPIDiscovery, ProcStatAndNames) {
  const auto e = parseProcStat(
      "4242 (lol Miner) (x)) S 4200 4242 4242 0 -1 4194560 1 0 0 0 3 1 0 0 20 0 9 0 123456 1 1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pid, 4242);
  EXPECT_EQ(e->comm, "lol Miner) (x)");
  EXPECT_EQ(e->ppid, 4200);
  EXPECT_EQ(e->startTicks, 123456u);
  EXPECT_FALSE(parseProcStat("4242 (short) S 1"));
  EXPECT_FALSE(parseProcStat(""));

  for (const char* name : {"lolMiner", "xmrig", "t-rex", "miner", "SRBMiner-MULTI", "rigel",
                           "bzminer", "teamredminer", "nbminer", "pearl-cuda", "alpha-miner"})
    EXPECT_TRUE(looksLikeMiner(name, {})) << name;
  for (const char* name : {"bash", "sshd", "Xorg", "minerd-helper2"})
    EXPECT_FALSE(looksLikeMiner(name, {})) << name;
  // A process nvidia-smi saw on a card, by its full path, under the kernel's 15-byte name.
  EXPECT_TRUE(looksLikeMiner("my-custom-hashe", {"/opt/miners/my-custom-hasher"}));
}

TEST(MinerAPIDiscovery, ListenersOfAProcessTree) {
  TempDir root;
  root.write("/proc/300/net/tcp", kTcp);
  root.write("/proc/300/net/tcp6", kTcp6);
  root.mkdir("/proc/300/fd");
  root.mkdir("/proc/301/fd");
  namespace fs = std::filesystem;
  fs::create_symlink("socket:[1001]", root.at("/proc/300/fd/7"));
  fs::create_symlink("/dev/null", root.at("/proc/300/fd/0"));
  fs::create_symlink("socket:[2001]", root.at("/proc/301/fd/9"));   // the child's
  fs::create_symlink("socket:[1003]", root.at("/proc/301/fd/10"));  // on the LAN only
  fs::create_symlink("socket:[99]", root.at("/proc/301/fd/11"));    // not listening
  fs::create_symlink("anon_inode:[eventfd]", root.at("/proc/301/fd/12"));
  ScriptedRunner runner;
  const auto host = runner.host(root.path());
  EXPECT_EQ(socketInodes(host, 300), std::vector<uint64_t>{1001});
  const auto found = listeningEndpoints(host, {300, 301});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text(), "127.0.0.1:4444");
  EXPECT_EQ(found[1].text(), "[::1]:5000");
  EXPECT_TRUE(listeningEndpoints(host, {302}).empty());
  EXPECT_TRUE(runner.keys().empty());  // no tool runs
}

}  // namespace
