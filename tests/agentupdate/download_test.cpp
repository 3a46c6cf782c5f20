#include "agentupdate/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "agentupdate/update_test_support.h"
#include "support/fakes.h"
#include "support/tls_test_server.h"
#include "util/file.h"

namespace kolv::agentupdate {
namespace {

using testing::fakeElf;
using testing::FileServer;
using testing::listDir;
using testing::sha256Hex;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.mkdir("tmp"); }
  std::string dest() const { return tmp_.at("tmp/kolv-agent-new"); }
  std::string url(const std::string& name = "kolv-agent") const {
    return files_.base() + "/" + name;
  }

  testing::TempDir tmp_;
  FileServer files_;
};

TEST_F(DownloadTest, GoodBuildIsInstalledExecutableWithNothingElseLeft) {
  const std::string body = fakeElf();
  files_.put("/files/kolv/kolv-agent", body);

  EXPECT_EQ(downloadBinary(url(), dest(), sha256Hex(body)), std::nullopt);

  EXPECT_EQ(util::readFile(dest()), body);
  EXPECT_EQ(testing::fileMode(dest()), 0755u);
  EXPECT_EQ(listDir(tmp_.at("tmp")), std::set<std::string>{"kolv-agent-new"});
  ASSERT_EQ(files_.server().requests().size(), 1u);
  EXPECT_EQ(files_.server().requests()[0].method, "GET");
  EXPECT_EQ(files_.server().requests()[0].target, "/files/kolv/kolv-agent");
}

TEST_F(DownloadTest, DigestMustMatchExactlyAndNothingStaysOnDisk) {
  const std::string body = fakeElf();
  files_.put("/files/kolv/kolv-agent", body);
  const std::string good = sha256Hex(body);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = good;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  for (const std::string& expected : {wrong, upper, std::string(), " " + good, good + "\n"}) {
    SCOPED_TRACE("expected " + expected);
    EXPECT_EQ(downloadBinary(url(), dest(), expected),
              "SHA256 mismatch: expected " + expected + " got " + good);
    EXPECT_TRUE(listDir(tmp_.at("tmp")).empty());
  }
}

TEST_F(DownloadTest, ErrorStatusFailsBeforeAnyFileIsMade) {
  EXPECT_EQ(downloadBinary(url("kolv-agent-hive"), dest(), "x"), "download HTTP 404");
  EXPECT_TRUE(listDir(tmp_.at("tmp")).empty());

  // Other 2xx answers are not a build either.
  testing::HttpTestServer created([](const testing::HttpRequest&) {
    return testing::HttpResponse::text(201, fakeElf(), "application/octet-stream");
  });
  EXPECT_EQ(downloadBinary(created.url("/kolv-agent"), dest(), sha256Hex(fakeElf())),
            "download HTTP 201");
  EXPECT_TRUE(listDir(tmp_.at("tmp")).empty());
}

TEST_F(DownloadTest, RedirectIsFollowed) {
  const std::string body = fakeElf();
  files_.put("/files/kolv/kolv-agent", body);
  testing::HttpTestServer mover([this](const testing::HttpRequest&) {
    testing::HttpResponse r = testing::HttpResponse::text(302, "", "text/plain");
    r.headers.emplace_back("Location", url());
    return r;
  });
  EXPECT_EQ(downloadBinary(mover.url("/old/kolv-agent"), dest(), sha256Hex(body)), std::nullopt);
  EXPECT_EQ(util::readFile(dest()), body);
}

// A redirect may move a secure download to another https address, never to plain http, where the
// build could be swapped on the way (the digest would catch it, but the update would fail).
TEST_F(DownloadTest, SecureDownloadIsNeverRedirectedToPlainHTTP) {
  const std::string body = fakeElf();
  files_.put("/files/kolv/kolv-agent", body);
  const testing::TestCertificate cert;
  ASSERT_FALSE(cert.empty()) << "openssl could not make a certificate";
  const testing::TlsTestServer secure(cert, testing::TlsTestServer::answer(body));
  const testing::TlsTestServer toSecure(
      cert, testing::TlsTestServer::redirectTo(secure.url("/files/kolv/kolv-agent")));
  const testing::TlsTestServer toPlain(cert, testing::TlsTestServer::redirectTo(url()));
  ASSERT_TRUE(secure.ok() && toSecure.ok() && toPlain.ok());

  Error viaSecure, viaPlain;
  bool plainLeftNothing = false;
  if (!testing::runTrusting(cert.storeDir(), [&] {
        viaSecure = downloadBinary(toSecure.url("/files/kolv/kolv-agent"), dest(), sha256Hex(body));
        std::filesystem::remove(dest());
        viaPlain = downloadBinary(toPlain.url("/files/kolv/kolv-agent"), dest(), sha256Hex(body));
        plainLeftNothing = listDir(tmp_.at("tmp")).empty();
      })) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  EXPECT_EQ(viaSecure, std::nullopt);
  ASSERT_TRUE(viaPlain.has_value());
  const std::string prefix = "download: Get \"" + toPlain.url("/files/kolv/kolv-agent") + "\": ";
  EXPECT_EQ(viaPlain->rfind(prefix, 0), 0u) << *viaPlain;
  EXPECT_EQ(toPlain.answered(), 1);
  EXPECT_TRUE(files_.server().requests().empty());
  EXPECT_TRUE(plainLeftNothing);
}

TEST_F(DownloadTest, MatchingBodyMustStillBeAnElfBinary) {
  // The caller removes dest after a failed check; the ".part" file is gone either way.
  const std::string page = "<html><body>maintenance</body></html>\n";
  files_.put("/files/kolv/kolv-agent", page);
  EXPECT_EQ(downloadBinary(url(), dest(), sha256Hex(page)), "not an ELF binary");
  EXPECT_EQ(listDir(tmp_.at("tmp")), std::set<std::string>{"kolv-agent-new"});

  const std::string script = "#!/bin/sh\nrm -rf /\n";
  files_.put("/files/kolv/kolv-agent", script);
  EXPECT_EQ(downloadBinary(url(), dest(), sha256Hex(script)), "not an ELF binary");

  files_.put("/files/kolv/kolv-agent",
             "\x7f"
             "EL");
  EXPECT_EQ(downloadBinary(url(), dest(),
                           sha256Hex("\x7f"
                                     "EL")),
            "read header: unexpected EOF");

  files_.put("/files/kolv/kolv-agent", "");
  EXPECT_EQ(downloadBinary(url(), dest(), sha256Hex("")), "read header: EOF");
  EXPECT_EQ(listDir(tmp_.at("tmp")), std::set<std::string>{"kolv-agent-new"});
}

TEST_F(DownloadTest, StalePartLinkIsReplacedNotFollowed) {
  const std::string body = fakeElf();
  files_.put("/files/kolv/kolv-agent", body);
  const std::string victim = tmp_.write("victim", "precious\n", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), (dest() + ".part").c_str()), 0);
  // A dangling link too: following it would create a file elsewhere.
  ASSERT_EQ(::symlink(tmp_.at("elsewhere").c_str(), (tmp_.at("tmp/other.part")).c_str()), 0);

  EXPECT_EQ(downloadBinary(url(), dest(), sha256Hex(body)), std::nullopt);
  EXPECT_EQ(util::readFile(victim), "precious\n");
  EXPECT_EQ(util::readFile(dest()), body);

  EXPECT_EQ(downloadBinary(url(), tmp_.at("tmp/other"), sha256Hex(body)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(tmp_.at("elsewhere")));
  EXPECT_EQ(listDir(tmp_.at("tmp")), (std::set<std::string>{"kolv-agent-new", "other"}));
}

TEST_F(DownloadTest, UncreatablePartFileIsReported) {
  files_.put("/files/kolv/kolv-agent", fakeElf());
  const std::string missingDir = tmp_.at("nowhere/kolv-agent-new");
  EXPECT_EQ(downloadBinary(url(), missingDir, sha256Hex(fakeElf())),
            "create temp file: open " + missingDir + ".part: no such file or directory");
}

TEST_F(DownloadTest, TruncatedBodyFailsTheCopyAndRemovesThePart) {
  testing::HttpTestServer server([](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.headers.emplace_back("Content-Length", "100000");
    r.stream = [](const testing::HttpWrite& write) { write(fakeElf().substr(0, 3000)); };
    return r;
  });
  const auto err = downloadBinary(server.url("/kolv-agent"), dest(), sha256Hex(fakeElf()));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("write file: ", 0), 0u) << *err;
  EXPECT_TRUE(listDir(tmp_.at("tmp")).empty());
}

TEST_F(DownloadTest, TransferLimitCoversABodyThatStalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  {
    testing::HttpTestServer server([&](const testing::HttpRequest&) {
      testing::HttpResponse r;
      r.headers.emplace_back("Content-Length", "100000");
      r.stream = [&](const testing::HttpWrite& write) {
        write(fakeElf().substr(0, 100));
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
      };
      return r;
    });
    const auto err =
        downloadBinary(server.url("/kolv-agent"), dest(), "x", std::chrono::milliseconds(500));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("write file: ", 0), 0u) << *err;
    EXPECT_TRUE(listDir(tmp_.at("tmp")).empty());
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
}

TEST_F(DownloadTest, RequestFailuresAreDownloadErrors) {
  // Nothing listens on the port of a server that has stopped.
  std::string refused;
  {
    testing::HttpTestServer gone([](const testing::HttpRequest&) {
      return testing::HttpResponse::text(200, "", "text/plain");
    });
    refused = gone.url("/kolv-agent");
  }
  auto err = downloadBinary(refused, dest(), "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("download: Get \"" + refused + "\": ", 0), 0u) << *err;

  testing::HttpTestServer silent(
      [](const testing::HttpRequest&) { return testing::HttpResponse::silent(); });
  err = downloadBinary(silent.url("/kolv-agent"), dest(), "x", std::chrono::milliseconds(300));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("download: ", 0), 0u) << *err;

  // Only http and https: the file server address cannot name a local file.
  err = downloadBinary("file:///etc/passwd", dest(), "x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("download: ", 0), 0u) << *err;
  EXPECT_TRUE(listDir(tmp_.at("tmp")).empty());
}

TEST(VerifyElfTest, OpenErrorIsReturnedUnchanged) {
  testing::TempDir tmp;
  EXPECT_EQ(verifyELF(tmp.at("missing")),
            "open " + tmp.at("missing") + ": no such file or directory");
  EXPECT_EQ(verifyELF(tmp.write("elf",
                                "\x7f"
                                "ELF")),
            std::nullopt);
}

}  // namespace
}  // namespace kolv::agentupdate
