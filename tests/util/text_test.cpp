#include "util/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kolv::util;
using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheLogsExpect) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"1.01 KH/s", R"("1.01 KH/s")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"Привет °C", "\"Привет °C\""},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, MatchesTheBackoffLogForm) {
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(1s), "1s");
  EXPECT_EQ(formatDuration(30s), "30s");
  EXPECT_EQ(formatDuration(90s), "1m30s");
  EXPECT_EQ(formatDuration(3600s), "1h0m0s");
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(200ms), "200ms");
  EXPECT_EQ(formatDuration(-2s), "-2s");
}

TEST(FormatFloat, ShortestNaturalForm) {
  EXPECT_EQ(formatFloat(45.5), "45.5");
  EXPECT_EQ(formatFloat(50), "50");
  EXPECT_EQ(formatFloat(0), "0");
  EXPECT_EQ(formatFloat(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(formatFloat(123456), "123456");
  EXPECT_EQ(formatFloat(1e6), "1e+06");
  EXPECT_EQ(formatFloat(0.0001), "0.0001");
  EXPECT_EQ(formatFloat(0.00001), "1e-05");
  EXPECT_EQ(formatFloat(-3.25), "-3.25");
  EXPECT_EQ(formatFloat(std::nan("")), "NaN");
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatOptional(std::optional<double>{}), "<nil>");
}

TEST(Whitespace, TrimAndFieldsUseUnicodeSpace) {
  EXPECT_EQ(trimSpace("  \t x y \n"), "x y");
  EXPECT_EQ(trimSpace("\u00a0x\u3000"), "x");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(fields("  uptime   -p\t"), (std::vector<std::string>{"uptime", "-p"}));
  EXPECT_EQ(fields("a\u2003b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fields("   ").empty());
  EXPECT_EQ(lines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(LeadingInt, ReadsFromTheStart) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"10", 10},         {"10abc", 10},  {"  7 ", 7},   {"-3", -3},   {"+4x", 4},
      {"abc", {}},        {"", {}},       {"- 3", {}},   {"0", 0},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(leadingInt(c.in), c.want) << c.in;
}

TEST(ParseFiniteFloat, RejectsNonFiniteAndGarbage) {
  EXPECT_EQ(parseFiniteFloat("45.5"), 45.5);
  EXPECT_EQ(parseFiniteFloat("+1"), 1.0);
  EXPECT_FALSE(parseFiniteFloat("NaN"));
  EXPECT_FALSE(parseFiniteFloat("inf"));
  EXPECT_FALSE(parseFiniteFloat("1e999"));
  EXPECT_FALSE(parseFiniteFloat("12 W"));
  EXPECT_FALSE(parseFiniteFloat(""));
}
