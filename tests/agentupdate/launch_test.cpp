#include "agentupdate/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "agentupdate/bin_path.h"
#include "agentupdate/infrastructure.h"
#include "agentupdate/update_signature.h"
#include "agentupdate/update_test_support.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::agentupdate {
namespace {

using testing::listDir;

constexpr const char* kStart = "systemctl start --no-block kolv-agent-update.service";

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"etc/systemd/system", "tmp", "run", "var/log"}) root_.mkdir(dir);
    files_.put("/files/kolv/kolv-agent", build_);
    runner_.onOutput("systemctl daemon-reload", "");
  }

  std::string url() const { return files_.base() + "/kolv-agent"; }
  LaunchResult launch(const std::string& sha) {
    return LaunchDetached(host_, url(), sha, "kolv-agent");
  }
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    const auto text = util::readFile(root_.at("/var/log/kolv-agent-update.log"));
    for (const auto& line : util::lines(text.value_or("")))
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  const std::string build_ = testing::fakeElf("new build");
  testing::TempDir root_;
  testing::FileServer files_;
  testing::ScriptedRunner runner_;
  executil::Host host_ = runner_.host(root_.path());
};

TEST_F(LaunchTest, SuccessLeavesTheBuildAndTheEnvFileForTheInstaller) {
  runner_.onOutput(kStart, "");
  const LaunchResult r = launch(testing::sha256Hex(build_));
  ASSERT_FALSE(r.error.has_value()) << *r.error;

  const wire::json want = {
      {"stdout", "Бинарник скачан (kolv-agent). Установка запущена отдельным systemd/at job."},
      {"stderr", ""},
      {"updating", true},
      {"url", url()},
      {"binPath", resolveBinPath()},
      {"logPath", root_.at("/var/log/kolv-agent-update.log")},
  };
  EXPECT_EQ(r.result, want);
  EXPECT_EQ(util::readFile(root_.at("/tmp/kolv-agent-new")), build_);
  EXPECT_EQ(testing::fileMode(root_.at("/tmp/kolv-agent-new")), 0755u);
  EXPECT_EQ(util::readFile(root_.at("/run/kolv-agent-update.env")),
            "BIN=" + util::quote(resolveBinPath()) +
                "\nNEW=" + util::quote(root_.at("/tmp/kolv-agent-new")) + "\n");
  EXPECT_EQ(util::readFile(root_.at("/run/kolv-agent-update.sha256")),
            testing::sha256Hex(build_) + "\n");
  EXPECT_EQ(util::readFile(root_.at("/usr/local/lib/kolv/run-update.sh")),
            std::string(kInstallScript));
  EXPECT_EQ(runner_.keys(), (std::vector<std::string>{"systemctl daemon-reload", kStart}));
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "=== KOLV agent update started ===",
                               "Download URL: " + url(),
                               "Download and SHA verify OK",
                               "scheduled via systemctl start kolv-agent-update.service",
                           }));
}

TEST_F(LaunchTest, WrongDigestFailsWithNothingLeftAndTheStoryInTheLog) {
  const std::string wrong(64, 'a');
  const LaunchResult r = launch(wrong);
  const std::string inner =
      "SHA256 mismatch: expected " + wrong + " got " + testing::sha256Hex(build_);
  EXPECT_EQ(r.error, "download failed: " + inner);
  EXPECT_TRUE(listDir(root_.at("/tmp")).empty());
  EXPECT_TRUE(listDir(root_.at("/run")).empty());
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"=== KOLV agent update started ===", "Download URL: " + url(),
                                      "Download failed: " + inner}));
  EXPECT_EQ(runner_.keys(), std::vector<std::string>{"systemctl daemon-reload"});
}

TEST_F(LaunchTest, NonElfBuildIsRemovedAfterTheCheck) {
  files_.put("/files/kolv/kolv-agent", "<html>oops</html>");
  const LaunchResult r = launch(testing::sha256Hex("<html>oops</html>"));
  EXPECT_EQ(r.error, "download failed: not an ELF binary");
  EXPECT_TRUE(listDir(root_.at("/tmp")).empty());
  EXPECT_EQ(logMessages().back(), "Download failed: not an ELF binary");
}

TEST_F(LaunchTest, ScheduleFailureRemovesTheBuildAndTheEnvFile) {
  const LaunchResult r = launch(testing::sha256Hex(build_));
  const std::string err = "could not schedule install (systemctl/at/systemd-run failed)";
  EXPECT_EQ(r.error, err);
  EXPECT_TRUE(listDir(root_.at("/tmp")).empty());
  EXPECT_TRUE(listDir(root_.at("/run")).empty());
  EXPECT_EQ(logMessages().back(), "Schedule failed: " + err);
}

TEST_F(LaunchTest, EnvFileFailureRemovesTheBuild) {
  std::filesystem::remove(root_.at("/run"));
  const LaunchResult r = launch(testing::sha256Hex(build_));
  EXPECT_EQ(r.error,
            "open " + root_.at("/run/kolv-agent-update.env") + ": no such file or directory");
  EXPECT_TRUE(listDir(root_.at("/tmp")).empty());
  EXPECT_EQ(logMessages().back(), "Download and SHA verify OK");
  EXPECT_EQ(runner_.count(kStart), 0u);
}

TEST_F(LaunchTest, InfrastructureFailureStopsBeforeTheDownload) {
  std::filesystem::remove(root_.at("/etc/systemd/system"));
  const LaunchResult r = launch(testing::sha256Hex(build_));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind("write unit: open ", 0), 0u) << *r.error;
  EXPECT_EQ(logMessages().back(), "ensure infra failed: " + *r.error);
  EXPECT_TRUE(files_.server().requests().empty());
}

// The update log is readable by every user of the rig: a file server password never shows in it,
// nor in the answer, whatever characters it holds, on the way to a build or to a failure.
TEST_F(LaunchTest, PasswordInTheAddressStaysOutOfTheLogAndTheResult) {
  runner_.onOutput(kStart, "");
  const std::string server = files_.server().hostPort();
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://agent:s3cret@" + server + "/files/kolv/kolv-agent", true},
      {"http://agent:s3cr^t@" + server + "/files/kolv/kolv-agent", true},
      {"http://agent:s3cr%5Et@" + server + "/files/kolv/kolv-agent", true},
      {"http://agent:s3cr^t@" + server + "/files/kolv/missing", false},
      {"http://agent:s3cr^t@127.0.0.1:1/files/kolv/kolv-agent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove(root_.at("/var/log/kolv-agent-update.log"));
    const LaunchResult r = LaunchDetached(host_, c.url, testing::sha256Hex(build_), "kolv-agent");
    EXPECT_EQ(!r.error.has_value(), c.ok) << r.error.value_or("");
    const std::string shown =
        r.error.value_or("") + "\n" + r.result.dump() + "\n" + util::join(logMessages(), "\n");
    EXPECT_EQ(shown.find("s3cr"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Download URL: http://agent:xxxxx@"), std::string::npos) << shown;
    if (c.ok) {
      EXPECT_EQ(r.result["url"], "http://agent:xxxxx@" + server + "/files/kolv/kolv-agent");
      EXPECT_FALSE(files_.server().requests().back().header("Authorization").empty());
    }
  }
}

TEST_F(LaunchTest, SecondUpdateWhileOneIsUnderWayIsRefused) {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;
  bool release = false;
  testing::HttpTestServer slow([&](const testing::HttpRequest&) {
    testing::HttpResponse resp;
    resp.headers.emplace_back("Content-Length", std::to_string(build_.size()));
    resp.stream = [&](const testing::HttpWrite& write) {
      std::unique_lock lock(mu);
      requested = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      write(build_);
    };
    return resp;
  });
  runner_.onOutput(kStart, "");
  auto first = std::async(std::launch::async, [&] {
    return LaunchDetached(host_, slow.url("/kolv-agent"), testing::sha256Hex(build_), "kolv-agent");
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requested; });
  }
  const LaunchResult second = launch(testing::sha256Hex(build_));
  EXPECT_EQ(second.error, "another agent update is already in progress");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const LaunchResult done = first.get();
  EXPECT_FALSE(done.error.has_value()) << *done.error;
  EXPECT_EQ(files_.server().requests().size(), 0u) << "the refused update fetched nothing";

  // Once the first has finished, the next one may run.
  EXPECT_FALSE(launch(testing::sha256Hex(build_)).error.has_value());
}

// With a trusted key, the build must come with a signature of its name and digest by that key.
class SignedLaunchTest : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    const std::string keys = root_.write("/etc/kolv/update-keys.pem", trusted_.publicPem());
    ::chmod(keys.c_str(), 0644);
    runner_.onOutput(kStart, "");
  }
  std::string signatureOf(const testing::SigningKey& key, const std::string& name,
                          const std::string& body) const {
    return key.sign(buildManifest(name, testing::sha256Hex(body)));
  }
  // The requests for the build itself (not its signature).
  size_t buildFetches() {
    size_t n = 0;
    for (const auto& r : files_.server().requests()) n += r.target == "/files/kolv/kolv-agent";
    return n;
  }

  testing::SigningKey trusted_;
  testing::SigningKey stranger_;
};

TEST_F(SignedLaunchTest, ASignedBuildInstalls) {
  files_.put("/files/kolv/kolv-agent.sig", signatureOf(trusted_, "kolv-agent", build_));
  const LaunchResult r = launch(testing::sha256Hex(build_));
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(util::readFile(root_.at("/tmp/kolv-agent-new")), build_);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "=== KOLV agent update started ===",
                               "Download URL: " + url(),
                               "Signature OK: trusted key 1 of 1",
                               "Download and SHA verify OK",
                               "scheduled via systemctl start kolv-agent-update.service",
                           }));
}

TEST_F(SignedLaunchTest, RefusedBuildsLeaveNothingBehind) {
  const std::string tampered = testing::fakeElf("new build, with a back door");
  const std::string notVerified = "update signature does not verify with any trusted key";
  const struct {
    const char* what;
    std::string body;                // served as the build
    std::optional<std::string> sig;  // served as its .sig; none: 404
    std::string sha;                 // what the backend sends
    std::string want;
  } cases[] = {
      {"signed by a key the rig does not trust", build_,
       signatureOf(stranger_, "kolv-agent", build_), testing::sha256Hex(build_), notVerified},
      {"no signature on the server", build_, std::nullopt, testing::sha256Hex(build_),
       "update signature missing"},
      {"the hive build's signature for the same bytes", build_,
       signatureOf(trusted_, "kolv-agent-hive", build_), testing::sha256Hex(build_), notVerified},
      {"a changed build whose digest the backend sends", tampered,
       signatureOf(trusted_, "kolv-agent", build_), testing::sha256Hex(tampered), notVerified},
      {"a signature file that is not one", build_, "<html>404</html>", testing::sha256Hex(build_),
       "update signature is malformed: not base64"},
      {"a signature file of endless size", build_, std::string(kMaxSignatureFileSize + 1, 'A'),
       testing::sha256Hex(build_),
       "update signature: download: the answer is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.at("/usr/local"));
    files_.put("/files/kolv/kolv-agent", c.body);
    files_.put("/files/kolv/kolv-agent.sig", c.sig.value_or(""));
    if (!c.sig) files_.remove("/files/kolv/kolv-agent.sig");
    const size_t fetchesBefore = buildFetches();

    const LaunchResult r = launch(c.sha);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(logMessages().back(), "Update refused: " + c.want);
    EXPECT_EQ(buildFetches(), fetchesBefore) << "the build itself is never fetched";
    EXPECT_TRUE(listDir(root_.at("/tmp")).empty());
    EXPECT_TRUE(listDir(root_.at("/run")).empty());
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usr/local/lib/kolv")));
  }
  EXPECT_EQ(runner_.count(kStart), 0u);
}

// A keys file anyone may change would let anyone turn the check off: it refuses every update.
TEST_F(SignedLaunchTest, AKeysFileOthersCanWriteRefusesTheUpdate) {
  const std::string keys = root_.at("/etc/kolv/update-keys.pem");
  ::chmod(keys.c_str(), 0666);
  files_.put("/files/kolv/kolv-agent.sig", signatureOf(trusted_, "kolv-agent", build_));
  const LaunchResult r = launch(testing::sha256Hex(build_));
  const std::string want = "update keys file " + keys + " can be written by others (mode 0666)";
  EXPECT_EQ(r.error, want);
  EXPECT_EQ(logMessages().back(), "Update refused: " + want);
  EXPECT_TRUE(files_.server().requests().empty());
  EXPECT_TRUE(listDir(root_.at("/tmp")).empty());
}

}  // namespace
}  // namespace kolv::agentupdate
