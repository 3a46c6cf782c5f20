#include "executil/script_memo.h"

#include <gtest/gtest.h>

namespace kolv::executil {
namespace {

using std::chrono::minutes;

RunResult output(std::string text) {
  RunResult r;
  r.output = std::move(text);
  return r;
}

RunResult failed(ErrorKind kind, std::string error) {
  RunResult r;
  r.kind = kind;
  r.error = std::move(error);
  return r;
}

TEST(ScriptMemo, SharesWithinOneTickOnly) {
  ScriptMemo memo;
  memo.share("free -h", output("before any tick"));
  EXPECT_FALSE(memo.shared("free -h"));  // outside a tick nothing is shared
  {
    const MemoTick tick(&memo);
    memo.share("free -h", output("Mem: 8Gi\n"));
    memo.share("sensors", failed(ErrorKind::kExec, "No sensors found!"));
    memo.share("slow", failed(ErrorKind::kDeadline, kDeadlineExceeded));
    ASSERT_TRUE(memo.shared("free -h"));
    EXPECT_EQ(memo.shared("free -h")->output, "Mem: 8Gi\n");
    ASSERT_TRUE(memo.shared("sensors"));  // a tool's own failure is its answer for the tick
    EXPECT_EQ(memo.shared("sensors")->error, "No sensors found!");
    EXPECT_FALSE(memo.shared("slow"));  // a run cut short is tried again
  }
  EXPECT_FALSE(memo.shared("free -h"));
  const MemoTick next(&memo);
  EXPECT_FALSE(memo.shared("free -h"));
}

TEST(ScriptMemo, KeptFactsAgeAndAreForgotten) {
  Clock::time_point now{};
  ScriptMemo memo([&] { return now; });
  memo.keep("lscpu", "Ryzen");
  memo.keep("names", "RTX 3070");
  now += minutes(29);
  EXPECT_EQ(memo.kept("lscpu", minutes(30)), "Ryzen");
  EXPECT_FALSE(memo.kept("lscpu", minutes(10)));  // each caller gives its own age
  now += minutes(1);
  EXPECT_FALSE(memo.kept("lscpu", minutes(30)));
  memo.keep("lscpu", "Ryzen");
  memo.forget("lscpu");
  EXPECT_FALSE(memo.kept("lscpu", minutes(30)));
  memo.keep("lscpu", "Ryzen");
  memo.forgetKept();
  EXPECT_FALSE(memo.kept("lscpu", minutes(30)));
  EXPECT_FALSE(memo.kept("names", minutes(300)));
}

}  // namespace
}  // namespace kolv::executil
