#include "agentupdate/trusted_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agentupdate/update_test_support.h"
#include "support/fakes.h"

namespace kolv::agentupdate {
namespace {

using testing::SigningKey;

class TrustedKeysTest : public ::testing::Test {
 protected:
  // Writes the keys file with exactly mode (no umask).
  std::string keysFile(const std::string& text, unsigned mode = 0644) {
    const std::string path = dir_.write("etc/kolv/update-keys.pem", text);
    ::chmod(path.c_str(), mode);
    return path;
  }

  testing::TempDir dir_;
  SigningKey a_, b_;
};

TEST_F(TrustedKeysTest, KeysComeFromTheBuildAndTheFile) {
  const std::string path = keysFile(b_.publicPem());
  const TrustedKeys both = loadTrustedKeys(a_.publicPem(), path, false);
  EXPECT_EQ(both.error, std::nullopt);
  EXPECT_EQ(both.keys.size(), 2u);
  EXPECT_EQ(both.builtin, 1u);
  EXPECT_TRUE(both.required());
  EXPECT_EQ(describeUpdateTrust(both),
            "✓ Agent updates must be signed: 2 trusted keys (1 built in, 1 from " + path + ")");

  // No key anywhere: digest-only updates as before, and nothing to say at start.
  const TrustedKeys none = loadTrustedKeys("", dir_.at("missing.pem"), false);
  EXPECT_EQ(none.error, std::nullopt);
  EXPECT_FALSE(none.required());
  EXPECT_EQ(describeUpdateTrust(none), std::nullopt);

  // Built-in keys alone are enough.
  const TrustedKeys builtin = loadTrustedKeys(a_.publicPem(), dir_.at("missing.pem"), false);
  EXPECT_EQ(builtin.keys.size(), 1u);
  EXPECT_EQ(builtin.error, std::nullopt);
}

// Every unusable configuration refuses all updates rather than falling back to digest-only trust.
TEST_F(TrustedKeysTest, AnUnusableKeysFileRefusesEveryUpdate) {
  const std::string good = b_.publicPem();
  const std::string path = dir_.at("etc/kolv/update-keys.pem");
  const struct {
    const char* what;
    std::string text;
    unsigned mode;
    std::string want;
  } cases[] = {
      {"group may write", good, 0664,
       "update keys file " + path + " can be written by others (mode 0664)"},
      {"anyone may write", good, 0646,
       "update keys file " + path + " can be written by others (mode 0646)"},
      {"no key in it", "# keys go here\n", 0644,
       "update keys file " + path + " holds no PUBLIC KEY block"},
      {"a broken key", good + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 0644,
       "update keys file " + path + ": block 2: not a readable public key"},
      {"too large", good + std::string(kMaxKeysFileSize, '#'), 0644,
       "update keys file " + path + " is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrustedKeys t = loadTrustedKeys("", keysFile(c.text, c.mode), false);
    EXPECT_EQ(t.error, c.want);
    EXPECT_TRUE(t.required());
    EXPECT_EQ(describeUpdateTrust(t), "ERROR: " + c.want + "; every agent update will be refused");
  }

  // A file named on purpose must be there.
  EXPECT_EQ(loadTrustedKeys("", dir_.at("nope.pem"), true).error,
            "update keys: open " + dir_.at("nope.pem") + ": no such file or directory");
  // A broken built-in key refuses too, whatever the file says.
  EXPECT_EQ(loadTrustedKeys("-----BEGIN PUBLIC KEY-----\n", keysFile(good), false).error,
            "built-in update keys: block 1: no END PUBLIC KEY line");
}

TEST_F(TrustedKeysTest, OnlyARegularFileOfRootCounts) {
  const std::string dirPath = dir_.at("keys-dir");
  dir_.mkdir("keys-dir");
  EXPECT_EQ(loadTrustedKeys("", dirPath, false).error,
            "update keys file " + dirPath + " is not a regular file");

  // A FIFO in the file's place is refused at once, not waited on for a writer.
  const std::string fifo = dir_.at("keys-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(loadTrustedKeys("", fifo, false).error,
            "update keys file " + fifo + " is not a regular file");

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string path = keysFile(b_.publicPem());
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(loadTrustedKeys("", path, false).error,
            "update keys file " + path + " is owned by uid 65534, not root");
}

// Whoever may write the keys folder could remove the file and turn the check off at the next
// update: such a folder refuses every update, with or without the file in it.
TEST_F(TrustedKeysTest, AFolderOthersMayWriteRefusesEveryUpdate) {
  const std::string path = dir_.at("etc/kolv/update-keys.pem");
  const std::string folder = dir_.at("etc/kolv");
  const struct {
    const char* what;
    bool file;
    unsigned folderMode;  // 0: the folder is missing
    unsigned parentMode;
    std::string want;  // empty: no error
  } cases[] = {
      {"anyone may write, file in it", true, 0777, 0755,
       "update keys folder " + folder + " can be written by others (mode 0777)"},
      {"group may write, no file", false, 0775, 0755,
       "update keys folder " + folder + " can be written by others (mode 0775)"},
      {"sticky is not enough", false, 01777, 0755,
       "update keys folder " + folder + " can be written by others (mode 1777)"},
      {"no folder, its parent open to all", false, 0, 0777,
       "update keys folder " + dir_.at("etc") + " can be written by others (mode 0777)"},
      {"root's folder, no file", false, 0755, 0755, ""},
      {"no folder under root's parent", false, 0, 0755, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.at("etc"));
    dir_.mkdir("etc");
    if (c.folderMode != 0) dir_.mkdir("etc/kolv");
    if (c.file) keysFile(b_.publicPem());
    if (c.folderMode != 0) ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(dir_.at("etc").c_str(), c.parentMode), 0);
    const TrustedKeys t = loadTrustedKeys("", path, false);
    if (c.want.empty()) {
      EXPECT_EQ(t.error, std::nullopt);
      EXPECT_FALSE(t.required());
    } else {
      EXPECT_EQ(t.error, c.want);
      EXPECT_TRUE(t.required());
    }
  }
}

// KOLV_UPDATE_KEYS_REQUIRED: a signed fleet's rig that lost its keys refuses instead of trusting
// the backend's digest alone.
TEST_F(TrustedKeysTest, RequiredKeysRefuseEveryUpdateWhenNoneIsThere) {
  const std::string missing = dir_.at("missing.pem");
  const std::string refused =
      "update keys are required (KOLV_UPDATE_KEYS_REQUIRED), but none is built in or in ";
  EXPECT_EQ(loadTrustedKeys("", missing, false, true).error, refused + missing);
  EXPECT_EQ(loadTrustedKeys(a_.publicPem(), missing, false, true).error, std::nullopt);
  EXPECT_EQ(loadTrustedKeys("", keysFile(b_.publicPem()), false, true).error, std::nullopt);

  // The rig's setting, given at start.
  dir_.mkdir("root");
  const executil::Host host{&executil::realRunner(), dir_.at("root")};
  setUpdateKeysRequired(true);
  const TrustedKeys required = loadTrustedKeys(host);
  setUpdateKeysRequired(false);
  EXPECT_EQ(required.error, refused + dir_.at("root/etc/kolv/update-keys.pem"));
  EXPECT_TRUE(required.required());
  EXPECT_FALSE(loadTrustedKeys(host).required());
}

TEST_F(TrustedKeysTest, EnvironmentNamesAnotherFileThatMustExist) {
  dir_.mkdir("root");
  const executil::Host host{&executil::realRunner(), dir_.at("root")};
  // The default place, under the host's root: absent, so no key.
  EXPECT_FALSE(loadTrustedKeys(host).required());

  const std::string path = dir_.write("elsewhere.pem", a_.publicPem());
  ::setenv(kUpdateKeysEnv, path.c_str(), 1);
  const TrustedKeys named = loadTrustedKeys(host);
  ::setenv(kUpdateKeysEnv, dir_.at("gone.pem").c_str(), 1);
  const TrustedKeys gone = loadTrustedKeys(host);
  ::setenv(kUpdateKeysEnv, "", 1);
  const TrustedKeys empty = loadTrustedKeys(host);
  ::unsetenv(kUpdateKeysEnv);

  EXPECT_EQ(named.keys.size(), 1u);
  EXPECT_EQ(named.path, path);
  EXPECT_TRUE(gone.error.has_value());
  EXPECT_FALSE(empty.required()) << "an empty variable means the default place";
}

}  // namespace
}  // namespace kolv::agentupdate
