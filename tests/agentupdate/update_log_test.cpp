#include "agentupdate/update_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "agentupdate/update_test_support.h"
#include "support/fakes.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::agentupdate {
namespace {

// Sets TZ for the scope and restores it afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatRfc3339Test, LocalTimeWithOffsetAndZForUtc) {
  const std::time_t t = 1714554000;       // 2024-05-01 09:00:00 UTC
  const std::time_t winter = 1704103200;  // 2024-01-01 10:00:00 UTC
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", t, "2024-05-01T09:00:00Z"},
      {"MSK-3", t, "2024-05-01T12:00:00+03:00"},
      {"EST5", winter, "2024-01-01T05:00:00-05:00"},
      {"IST-5:30", t, "2024-05-01T14:30:00+05:30"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    EXPECT_EQ(formatRFC3339(c.t), c.want) << c.tz;
  }
}

TEST(AppendLogTest, AppendsOneStampedLinePerCall) {
  testing::TempDir root;
  root.mkdir("var/log");
  const executil::Host host{&executil::realRunner(), root.path()};
  appendLog(host, "=== KOLV agent update started ===");
  appendLog(host, "Download URL: http://127.0.0.1/x");

  const std::string path = root.at("/var/log/kolv-agent-update.log");
  const auto text = util::readFile(path);
  ASSERT_TRUE(text.has_value());
  const auto lines = util::lines(*text);
  ASSERT_EQ(lines.size(), 2u);
  const std::time_t now = std::time(nullptr);
  // Written within the last minute: the stamp of this minute or the one before.
  const std::string thisMinute = formatRFC3339(now).substr(0, 16);
  const std::string lastMinute = formatRFC3339(now - 60).substr(0, 16);
  const std::vector<std::string> messages = {"=== KOLV agent update started ===",
                                             "Download URL: http://127.0.0.1/x"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t space = lines[i].find(' ');
    ASSERT_NE(space, std::string::npos) << lines[i];
    const std::string stamp = lines[i].substr(0, space);
    EXPECT_TRUE(stamp.starts_with(thisMinute) || stamp.starts_with(lastMinute)) << stamp;
    EXPECT_EQ(stamp.size(), formatRFC3339(now).size()) << stamp;
    EXPECT_EQ(lines[i].substr(space + 1), messages[i]);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testing::fileMode(path), 0644u & ~static_cast<unsigned>(mask));
}

TEST(AppendLogTest, UnwritableLogIsSilentlyDropped) {
  testing::TempDir root;  // no var/log directory
  const executil::Host host{&executil::realRunner(), root.path()};
  appendLog(host, "lost");
  EXPECT_TRUE(testing::listDir(root.path()).empty());
}

}  // namespace
}  // namespace kolv::agentupdate
