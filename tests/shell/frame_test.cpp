#include <gtest/gtest.h>

#include "shell/output_frame.h"
#include "shell/shell.h"
#include "shell/shell_command.h"
#include "support/fakes.h"
#include "util/base64.h"
#include "wire/json.h"

namespace kolv::shell {
namespace {

std::string encode(std::string_view raw) {
  std::string out(util::base64Length(raw.size()) + 1, '\0');
  out.resize(util::base64EncodeTo(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                                  out.data()));
  return out;
}

TEST(Base64, RoundTripsAndRejectsBadText) {
  EXPECT_EQ(encode("hi"), "aGk=");
  EXPECT_EQ(encode("hel"), "aGVs");
  EXPECT_EQ(encode(std::string("\0\xff", 2)), "AP8=");
  EXPECT_EQ(util::base64Decode("aGk="), "hi");
  EXPECT_EQ(util::base64Decode("aGVsbG8=\r\n"), "hello");
  EXPECT_EQ(util::base64Decode("aA=="), "h");
  for (const char* bad : {"aGk", "a===", "aGk=aGk=", "aG!=", "=aGk", "aGVsbG8-", "a"})
    EXPECT_FALSE(util::base64Decode(bad).has_value()) << bad;
}

TEST(OutputFrame, ReusedBufferBuildsExactFrames) {
  OutputFrame frame("s\"1\xff", 4096);
  const std::string chunks[] = {std::string(4096, 'x'), "hi", std::string("\xe2\x82", 2)};
  for (const auto& c : chunks) {
    const std::string built(
        frame.build(reinterpret_cast<const unsigned char*>(c.data()), c.size()));
    wire::json want = {{"type", "shell_output"}, {"sessionId", "s\"1\xff"}, {"data", encode(c)}};
    EXPECT_EQ(built, wire::encode(want) + "\n");
  }
}

TEST(OutputFrame, ChunksSplitInsideACharacterJoinBack) {
  const std::string text = std::string(4095, 'a') + "\xe2\x82\xac" + "b";
  OutputFrame frame("id", 4096);
  std::string joined;
  for (size_t at = 0; at < text.size(); at += 4096) {
    const auto n = std::min<size_t>(4096, text.size() - at);
    const auto j = wire::decode(
        frame.build(reinterpret_cast<const unsigned char*>(text.data() + at), n), nullptr);
    ASSERT_TRUE(j);
    joined += *util::base64Decode(j->at("data").get<std::string>());
  }
  EXPECT_EQ(joined, text);
}

TEST(ShellCommand, SwitchesToTheUserInItsHome) {
  struct Users : UserDatabase {
    std::optional<Account> byName(const std::string& n) const override {
      if (n == "alice") return Account{"alice", 1000, "/home/alice", "/bin/bash"};
      if (n == "nohome") return Account{"nohome", 1001, "", "/bin/bash"};
      return std::nullopt;
    }
    std::optional<Account> byUid(uint32_t) const override { return std::nullopt; }
  } users;
  const auto a = shellCommand("alice", users, true, {"A=1"});
  EXPECT_EQ(a.program, "runuser");
  EXPECT_EQ(a.args, (std::vector<std::string>{"-l", "alice"}));
  EXPECT_EQ(a.dir, "/home/alice");
  EXPECT_EQ(a.env, std::vector<std::string>{"A=1"});
  const auto su = shellCommand("nohome", users, false, {});
  EXPECT_EQ(su.program, "su");
  EXPECT_EQ(su.dir, "");
  const auto root = shellCommand("", users, true, {});
  EXPECT_EQ(root.program, "/bin/bash");
  EXPECT_EQ(root.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(displayShellUser(""), "root");
  EXPECT_EQ(displayShellUser("alice"), "alice");
}

TEST(ShellEnvironment, TermReplacedAndLast) {
  const char* env[] = {"TERM=dumb", "PATH=/bin", "TERMINFO=x", "TERM=vt100", nullptr};
  EXPECT_EQ(shellEnvironment(env),
            (std::vector<std::string>{"PATH=/bin", "TERMINFO=x", "TERM=xterm-256color"}));
}

TEST(BashCheck, ReportsMissingOrUnusableBash) {
  testing::TempDir root;
  EXPECT_EQ(bashProblem(executil::Host{nullptr, root.path()}),
            "exec: \"/bin/bash\": stat /bin/bash: no such file or directory");
  root.write("/bin/bash", "#!/bin/sh\n", 0644);
  EXPECT_EQ(bashProblem(executil::Host{nullptr, root.path()}),
            "exec: \"/bin/bash\": permission denied");
  root.write("/bin/bash", "#!/bin/sh\n", 0755);
  EXPECT_EQ(bashProblem(executil::Host{nullptr, root.path()}), std::nullopt);
}

}  // namespace
}  // namespace kolv::shell
