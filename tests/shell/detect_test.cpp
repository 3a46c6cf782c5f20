#include "shell/detect.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fakes.h"
#include "support/scripted_runner.h"

namespace kolv::shell {
namespace {

using testing::ScriptedRunner;
using testing::TempDir;

class FakeUsers : public UserDatabase {
 public:
  FakeUsers& add(const std::string& name, uint32_t uid, const std::string& home = "") {
    accounts_[name] = Account{name, uid, home.empty() ? "/home/" + name : home, "/bin/bash"};
    return *this;
  }
  std::optional<Account> byName(const std::string& name) const override {
    const auto it = accounts_.find(name);
    return it == accounts_.end() ? std::nullopt : std::optional<Account>(it->second);
  }
  std::optional<Account> byUid(uint32_t uid) const override {
    for (const auto& [name, a] : accounts_)
      if (a.uid == uid) return a;
    return std::nullopt;
  }

 private:
  std::map<std::string, Account> accounts_;
};

std::string switchKey(const std::string& name, const char* tool = "runuser") {
  return std::string(tool) + " -l '" + name + "' -c 'id -un' 2>&1";
}

constexpr const char* kMinerScript =
    "ps -eo user:30,comm 2>/dev/null | awk '$2 ~ "
    "/(lolMiner|lolminer|trex|gminer|nbminer|teamredminer|rigel|bzminer|onezerominer|hellminer|"
    "xmrig|ethminer|phoenixminer|srbminer|nanominer|minergate|cgminer|bminer|excavator|miniZ|"
    "daggerhashimoto)/ {\n  print $1; exit\n}'";

// A host where every probe finds nothing unless a test scripts it.
struct DetectFixture : ::testing::Test {
  TempDir root;
  ScriptedRunner runner;
  executil::Host host = runner.host(root.path());
  FakeUsers users;
  uint32_t euid = 0;
  std::string envUser;
  bool haveRunuser = true;

  UserResolver resolver() {
    DetectProbes p;
    p.host = &host;
    p.users = &users;
    p.effectiveUid = [this] { return euid; };
    p.configuredUser = [this] { return envUser; };
    p.runuserAvailable = [this] { return haveRunuser; };
    return UserResolver(p);
  }
  // A user the switch test accepts.
  void switchable(const std::string& name, uint32_t uid) {
    users.add(name, uid);
    runner.onOutput(switchKey(name), name + "\n");
  }
};

TEST(NormalizeShellUser, TrimsAndRefuses) {
  const std::string name32(32, 'a');
  const struct {
    std::string in, want;
  } cases[] = {
      {"alice", "alice"}, {"  bob\t\n", "bob"}, {"root", ""},
      {"ROOT", ""},       {" Root ", ""},       {"", ""},
      {"   ", ""},        {name32, name32},     {name32 + "a", ""},
      {"a b", ""},        {"a/b", ""},          {"x.y_z-1", "x.y_z-1"},
      {"alice\nbob", ""}, {"al;ce", ""},        {"-c", ""},
      {"--help", ""},     {"a-", "a-"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeShellUser(c.in), c.want) << "input " << c.in;
}

TEST(IsLoginUser, UidRangeAndSystemAccounts) {
  EXPECT_TRUE(isLoginUser("alice", 1000));
  EXPECT_TRUE(isLoginUser("alice", 65533));
  EXPECT_FALSE(isLoginUser("alice", 65534));
  EXPECT_FALSE(isLoginUser("alice", 999));
  EXPECT_FALSE(isLoginUser("hive", 1000));
  EXPECT_FALSE(isLoginUser("nvidia-persistenced", 1001));
  EXPECT_FALSE(isLoginUser("bad name", 1000));
}

TEST(IsInteractiveShell, Table) {
  EXPECT_TRUE(isInteractiveShell("/bin/bash"));
  EXPECT_TRUE(isInteractiveShell(" /usr/bin/zsh "));
  EXPECT_TRUE(isInteractiveShell("/bin/sh"));
  EXPECT_FALSE(isInteractiveShell(""));
  EXPECT_FALSE(isInteractiveShell("/usr/sbin/nologin"));
  EXPECT_FALSE(isInteractiveShell("/sbin/nologin"));
  EXPECT_FALSE(isInteractiveShell("/bin/false"));
  EXPECT_FALSE(isInteractiveShell("/usr/bin/python3"));
}

TEST_F(DetectFixture, RequestedRootInAnyCaseFallsThroughToEnvironment) {
  switchable("miner", 1000);
  envUser = "miner";
  for (const char* requested : {"root", "ROOT", " rOoT "})
    EXPECT_EQ(resolver().resolveShellUser(requested), "miner") << requested;
  EXPECT_EQ(runner.count(switchKey("root")), 0u);
  EXPECT_EQ(runner.count(switchKey("ROOT")), 0u);
}

TEST_F(DetectFixture, RequestedNameIsTrimmedAndVerified) {
  switchable("alice", 1001);
  EXPECT_EQ(resolver().resolveShellUser("  alice "), "alice");
  EXPECT_EQ(runner.keys(), std::vector<std::string>{switchKey("alice")});
}

TEST_F(DetectFixture, OverlongRequestedNameIsIgnored) {
  const std::string name33(33, 'b');
  users.add(name33, 1002);
  switchable("miner", 1000);
  envUser = "miner";
  EXPECT_EQ(resolver().resolveShellUser(name33), "miner");
  EXPECT_EQ(runner.keys(), std::vector<std::string>{switchKey("miner")});
}

TEST_F(DetectFixture, LoginBannerFailsTheSwitchTestAndEnvironmentUserWins) {
  users.add("alice", 1001);
  runner.onOutput(switchKey("alice"), "Welcome to the rig!\nalice\n");
  runner.onOutput("getent passwd alice", "alice:x:1001:1001::/home/alice:/bin/bash\n");
  switchable("miner", 1000);
  envUser = "miner";
  EXPECT_EQ(resolver().resolveShellUser("alice"), "miner");
  // The getent retry runs the switch test once more before giving up on alice.
  const std::vector<std::string> want = {switchKey("alice"), "getent passwd alice",
                                         switchKey("alice"), switchKey("miner")};
  EXPECT_EQ(runner.keys(), want);
}

TEST_F(DetectFixture, GetentRetryCanRescueAUser) {
  users.add("alice", 1001);
  executil::RunResult refused;
  refused.kind = executil::ErrorKind::kProcess;
  refused.error = "exit status 1";
  executil::RunResult ok;
  ok.output = "alice\n";
  runner.on(switchKey("alice"), refused).on(switchKey("alice"), ok);
  runner.onOutput("getent passwd alice", "alice:x:1001:1001::/home/alice:/bin/bash\n");
  EXPECT_EQ(resolver().resolveShellUser("alice"), "alice");
}

TEST_F(DetectFixture, NotRootMeansNoUserAndNoSwitchAttempt) {
  euid = 1000;
  switchable("alice", 1001);
  runner.onOutput("getent passwd alice", "alice:x:1001:1001::/home/alice:/bin/bash\n");
  envUser = "alice";
  EXPECT_EQ(resolver().resolveShellUser("alice"), "");
  EXPECT_EQ(runner.count(switchKey("alice")), 0u);
}

TEST_F(DetectFixture, UsesSuWithoutRunuser) {
  haveRunuser = false;
  users.add("alice", 1001);
  runner.onOutput(switchKey("alice", "su"), "alice\n");
  EXPECT_EQ(resolver().resolveShellUser("alice"), "alice");
}

TEST_F(DetectFixture, UnknownAccountIsNotSwitchedTo) {
  runner.onOutput(switchKey("ghost"), "ghost\n");
  EXPECT_EQ(resolver().resolveShellUser("ghost"), "");
  EXPECT_EQ(runner.count(switchKey("ghost")), 0u);
  EXPECT_EQ(runner.count("getent passwd ghost"), 1u);
}

TEST_F(DetectFixture, MinerOwnerRejectedEndsTheSearch) {
  users.add("rigger", 1003);
  runner.onOutput(kMinerScript, "rigger\n");
  runner.onError(switchKey("rigger"), "exit status 1");
  runner.onOutput("who", "bob      pts/0        2026-12-15 05:00 (10.0.0.2)\n");
  switchable("bob", 1001);
  EXPECT_EQ(resolver().resolveShellUser(""), "");
  EXPECT_EQ(runner.count("who"), 0u);
}

TEST_F(DetectFixture, MinerRunByRootFallsThroughToLoggedInUser) {
  runner.onOutput(kMinerScript, "root\n");
  runner.onOutput("who",
                  "root     tty1         2026-12-15 04:00\n"
                  "bob      pts/0        2026-12-15 05:00 (10.0.0.2)\n");
  switchable("bob", 1001);
  EXPECT_EQ(resolver().resolveShellUser(""), "bob");
}

TEST_F(DetectFixture, SystemdSessionWithLowestUid) {
  root.mkdir("/run/systemd/users");
  for (const char* entry : {"1001", "1000", "0", "65534", "not-a-uid"})
    root.write(std::string("/run/systemd/users/") + entry, "");
  users.add("second", 1001).add("first", 1000).add("nobody", 65534);
  runner.onOutput(switchKey("first"), "first\n");
  EXPECT_EQ(resolver().userFromSystemdSessions(), "first");
  EXPECT_EQ(resolver().resolveShellUser(""), "first");
}

TEST_F(DetectFixture, PasswdPicksOnlyARegularAccountUnderHome) {
  root.write("/etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "svc:x:1005:1005::/var/lib/svc:/bin/bash\n"
             "quiet:x:1002:1002::/home/quiet:/usr/sbin/nologin\n"
             "short:x:1001\n"
             "alice:x:1000:1000:Alice:/home/alice:/bin/bash\r\n");
  EXPECT_EQ(resolver().primaryPasswdUser(), "alice");
}

TEST_F(DetectFixture, PasswdNeverChoosesHiveAndHonoursTheUidRange) {
  const struct {
    std::string passwd, want;
  } cases[] = {
      {"hive:x:1000:1000::/home/hive:/bin/bash\nuser:x:1001:1001::/home/user:/bin/bash\n", "user"},
      {"high:x:65533:65533::/home/high:/bin/bash\n", "high"},
      {"nob:x:65534:65534::/home/nob:/bin/bash\n", ""},
      {"low:x:999:999::/home/low:/bin/bash\n", ""},
      {"slash:x:1000:1000::/:/bin/bash\nnohome:x:1001:1001:::/bin/bash\n", ""},
      {"b:x:1002:1002::/home/b:/bin/sh\na:x:1001:1001::/home/a:/bin/zsh\n", "a"},
  };
  for (const auto& c : cases) {
    root.write("/etc/passwd", c.passwd);
    EXPECT_EQ(resolver().primaryPasswdUser(), c.want) << c.passwd;
  }
}

TEST_F(DetectFixture, PasswdStopsAtAnOverlongLine) {
  root.write("/etc/passwd", "b:x:1002:1002::/home/b:/bin/bash\n" + std::string(70000, 'x') +
                                "\na:x:1001:1001::/home/a:/bin/bash\n");
  EXPECT_EQ(resolver().primaryPasswdUser(), "b");
}

TEST_F(DetectFixture, NothingFoundMeansNoUser) {
  EXPECT_EQ(resolver().resolveShellUser(""), "");
  // Each source was asked once, in order, and nothing was switched to.
  EXPECT_EQ(runner.keys(), (std::vector<std::string>{kMinerScript, "who"}));
}

}  // namespace
}  // namespace kolv::shell
