#include "collect/hashrate_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <random>
#include <string>

#include "util/file.h"

namespace kolv::collect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

std::string fixture(const std::string& name) {
  auto text = util::readFile(std::string(KOLV_FIXTURES_DIR) + "/miner/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

TEST(ParseXmrigHashrate, NewestCompleteSpeedLineWins) {
  // Lines with n/a in the 60 s or 15 min window are skipped; 980.0 is older than 1010.4.
  EXPECT_EQ(parseXmrigHashrate(fixture("journal-cpu-miner.txt")), "1.01 KH/s");
  // The newest line has n/a, the one before it a 60 s value of 0: a found speed, not "none".
  EXPECT_EQ(parseXmrigHashrate(fixture("journal-cpu-miner-zero.txt")), "0.0 H/s");
}

TEST(ParseXmrigHashrate, Formats) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"miner speed 10s/60s/15m 5101.3 5120.7 5099.8 H/s", "5.12 KH/s"},
      {"miner speed 10s/60s/15m 1 1000 1 H/s", "1.00 KH/s"},
      {"miner speed 10s/60s/15m 1 999.96 1 H/s", "1000.0 H/s"},
      {"miner speed 10s/60s/15m 1 850 1 H/s", "850.0 H/s"},
      {"miner\tspeed  10s/60s/15m\t1.5  .5  2. H/s", "0.5 H/s"},
      // The 60 s value does not parse: the walk goes on to the older line.
      {"miner speed 10s/60s/15m 1 700 1 H/s\nminer speed 10s/60s/15m 1 1.2.3 1 H/s", "700.0 H/s"},
      {"miner speed 10s/60s/15m 1 700 1 H/s\r\n", "700.0 H/s"},
      {"miner speed 10s/60s/15m n/a n/a n/a H/s", ""},
      {"miner speed 10s/60s/15m 5 6 7 KH/s", ""},
      {"", ""},
      {"\n\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseXmrigHashrate(c.text), c.want) << c.text;
  }
}

TEST(ParseAlphaHashrates, NewestLinePerGPU) {
  const std::string text = fixture("journal-gpu-miner-status.txt");
  EXPECT_THAT(parseAlphaHashrates(text, 2),
              ElementsAre(Pair(0, "1.711 TH/s"), Pair(1, "1.455 TH/s")));
  // With per-GPU lines present the summary value never lands anywhere, whatever gpuCount says.
  EXPECT_THAT(parseAlphaHashrates(text, 0),
              ElementsAre(Pair(0, "1.711 TH/s"), Pair(1, "1.455 TH/s")));
}

TEST(ParseAlphaHashrates, IndexBeyondGPUCountKeptAndOversizedIndexSkipped) {
  // gpu=7 on a two-GPU rig stays in the table for the caller to ignore; an index that does not
  // fit an integer is dropped.
  EXPECT_THAT(parseAlphaHashrates(fixture("journal-gpu-miner-status-extra.txt"), 2),
              ElementsAre(Pair(0, "1.711 TH/s"), Pair(1, "1.455 TH/s"), Pair(7, "0.250 TH/s")));
}

TEST(ParseAlphaHashrates, BareValueFallbackOnlyWithGPUs) {
  const std::string text = fixture("journal-gpu-miner-summary-only.txt");
  EXPECT_THAT(parseAlphaHashrates(text, 3), ElementsAre(Pair(0, "4.118 TH/s")));
  EXPECT_THAT(parseAlphaHashrates(text, 0), IsEmpty());
  EXPECT_THAT(parseAlphaHashrates(text, -1), IsEmpty());
  EXPECT_THAT(parseAlphaHashrates("no speed here", 3), IsEmpty());
}

TEST(ParseAlphaHashrates, FieldsMustShareOneLine) {
  // The status words and the value on the next line do not make a per-GPU reading.
  const std::string text =
      "gpu=0: component=miner status update\nhashrate_th_s=1.5\n"
      "gpu=1: component=miner status hashrate_th_s=2.5 gpu=2: component=miner status "
      "hashrate_th_s=3.5\n";
  EXPECT_THAT(parseAlphaHashrates(text, 4), ElementsAre(Pair(1, "2.5 TH/s"), Pair(2, "3.5 TH/s")));
}

TEST(ParsePearlHashrates, SingleTableSkipsTotal) {
  EXPECT_THAT(parsePearlHashrates(fixture("journal-gpu-miner-table.txt")),
              ElementsAre(Pair(0, "1.234 TH/s"), Pair(1, "0.987 TH/s")));
}

TEST(ParsePearlHashrates, SecondShorterTableOverwritesFromZero) {
  // The second table lost GPU 2: rows 0 and 1 are its own, row 2 stays from the first table.
  const auto want =
      ElementsAre(Pair(0, "1.301 TH/s"), Pair(1, "1.004 TH/s"), Pair(2, "0.612 TH/s"));
  EXPECT_THAT(parsePearlHashrates(fixture("screen-hardcopy-pearl-twice.txt")), want);
  // The same table behind journal prefixes reads the same.
  EXPECT_THAT(parsePearlHashrates(fixture("journal-pearl-table-twice.txt")), want);
}

TEST(ParsePearlHashrates, RowRules) {
  struct Case {
    const char* text;
    GPUHashrates want;
  };
  const Case cases[] = {
      // Brand words in any case, the unit too.
      {"| 0 | geforce gtx 1080 | 0.5 th/s |\n| 1 | Tesla T4 |2.25TH/s|",
       {{0, "0.5 TH/s"}, {1, "2.25 TH/s"}}},
      // No brand word, a non-TH unit, a device cell not right before the speed: not rows.
      {"| 0 | AMD RX 6800 | 1.0 TH/s |\n| 1 | RTX 3090 | 900 GH/s |\n| 2 | RTX 3090 | x | 1.0 TH/s "
       "|",
       {}},
      // A stray non-UTF-8 byte in the device name does not hide the row.
      {"| 0 | NVIDIA \xff\xfe RTX | 1.5 TH/s |", {{0, "1.5 TH/s"}}},
      // The header must name both columns to restart numbering.
      {"| 0 | RTX A | 1 TH/s |\n| Device Name |\n| 0 | RTX B | 2 TH/s |",
       {{0, "1 TH/s"}, {1, "2 TH/s"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePearlHashrates(c.text), c.want) << c.text;
  }
}

TEST(StripJournalPrefix, MessageOrWholeLine) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"Dec 15 04:30:00 rig01 pearl-miner[4102]: | 0 | NVIDIA |", "| 0 | NVIDIA |"},
      {"Dec  5 04:30:00 rig-01.local kernel: message: with colon", "message: with colon"},
      {"Dec 15 04:30:00 rig01 pearl-miner[4102]:", ""},
      {"| 0   | NVIDIA GeForce RTX 3080 | 1.234 TH/s |",
       "| 0   | NVIDIA GeForce RTX 3080 | 1.234 TH/s |"},
      {"Dec 15 4:30:00 rig01 unit: x", "Dec 15 4:30:00 rig01 unit: x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripJournalPrefix(c.line), c.want) << c.line;
  }
}

// The hand-written reader must keep every answer of the pattern it replaces: compare the two on
// journal-like lines with their pieces cut, doubled and swapped for the bytes that matter to it.
TEST(StripJournalPrefix, AgreesWithThePatternOnMutatedLines) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 re(journalPrefixPattern(), opts);
  ASSERT_TRUE(re.ok()) << re.error();
  const auto byPattern = [&](const std::string& line) {
    re2::StringPiece msg;
    if (!RE2::PartialMatch(line, re, &msg)) return std::string(line);
    return std::string(msg.data(), msg.size());
  };

  const std::string pieces[] = {"Dec", " ",  "15",    "  ",   "04",      ":",   "30", ":",
                                "00",  "\t", "rig01", "\n",   "unit[1]", ":",   " ",  "msg",
                                "\f",  "\r", "\v",    "\x8f", "1",       "a:b", "::", "x"};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  const std::string base = "Dec 15 04:30:00 rig01 unit[1]: | 0 | NVIDIA | 1.2 TH/s";
  int matched = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string line;
    if (n % 2 == 0) {
      // A real line with a few bytes changed, dropped or added.
      line = base;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !line.empty(); ++e) {
        const size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0:
            line.replace(at, 1, pieces[pick(rng)]);
            break;
          case 1:
            line.erase(at, 1);
            break;
          default:
            line.insert(at, pieces[pick(rng)]);
            break;
        }
      }
    } else {
      const int count = static_cast<int>(rng() % 16);
      for (int k = 0; k < count; ++k) line += pieces[pick(rng)];
    }
    const std::string want = byPattern(line);
    if (want != line) ++matched;
    ASSERT_EQ(std::string(stripJournalPrefix(line)), want) << ::testing::PrintToString(line);
  }
  // Both outcomes must have been exercised for the comparison to mean anything.
  EXPECT_GT(matched, 1000);
}

}  // namespace
}  // namespace kolv::collect
