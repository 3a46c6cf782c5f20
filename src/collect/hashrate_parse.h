#pragma once

// Pure parsers of the speed lines that miners write to their own logs. They run every metrics
// cycle over a few hundred lines, so the patterns are compiled once and the text is not copied.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::collect {

// GPU index (the miner's own 0-based device numbering) to speed text such as "1.234 TH/s".
using GPUHashrates = std::map<int64_t, std::string>;

// The CPU speed text of the report: "%.2f KH/s" of v/1000 from 1000 H/s up, "%.1f H/s" below.
std::string cpuRateText(double hashesPerSecond);

// The newest xmrig-style "miner speed 10s/60s/15m" line's 60-second value: "%.2f KH/s" of v/1000
// from 1000 H/s up, "%.1f H/s" below; empty when no line carries three numbers.
std::string parseXmrigHashrate(std::string_view text);

// Per-GPU "gpu=N: ... component=miner status ... hashrate_th_s=X" lines, the newest line per GPU
// winning. Without any such line and with gpuCount > 0, the last bare hashrate_th_s value goes to
// GPU 0.
GPUHashrates parseAlphaHashrates(std::string_view text, int gpuCount);

// The rows of the newest device table ("Device Name" / "Hashrate" header, one row per GPU, a
// "| Total" row), read from raw screen text or journal lines alike.
GPUHashrates parsePearlHashrates(std::string_view text);

// The message part of a journal line ("Dec 15 04:30:00 rig01 unit[123]: message"), or the whole
// line when it does not look like one.
std::string_view stripJournalPrefix(std::string_view line);

// The pattern (RE2 syntax, bytes) that stripJournalPrefix implements: its capture is the message.
const char* journalPrefixPattern();

// A speed text of the report ("125.4 TH/s", "12.34 KH/s", "980.0 H/s") in hashes per second;
// absent for any other text.
std::optional<double> hashesPerSecond(std::string_view text);

}  // namespace kolv::collect
