#pragma once

// The agent's command-line options, read with the usual single-dash rules: "-name value",
// "-name=value" (or "--name"), parsing stops at the first argument that is not an option, at a lone
// "-" and after "--". Each option is one row of a table in options.cpp, so a new option is one
// field here and one row there.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "watchdog/settings.h"

namespace kolv::agent {

struct Options {
  std::string ws;                    // -ws; empty when not given
  std::string machine;               // -machine; empty when not given
  std::string token;                 // -token; empty when not given
  std::chrono::seconds interval{0};  // -interval; 0 when not given, else 1s to kMaxInterval
  bool printMetrics = false;         // -print-metrics: collect once, print the payload and exit
  std::string metricsListen{};       // -metrics-listen; empty when not given, else a valid address
  watchdog::OptionTexts watchdog{};  // -watchdog and -watchdog-*: valid values as given
  std::optional<std::chrono::seconds> watchdogPause{};  // -watchdog-pause: pause (0: resume), exit
  std::optional<bool> updateKeysRequired{};  // -update-keys-required[=false]; nullopt: not given
  std::string minerApi{};  // -miner-api; empty when not given, else a valid setting
};

struct OptionsResult {
  Options options;
  bool exit = false;              // the program must end now with status
  int status = 0;                 // 0 after -h/-help, 2 after an option error
  std::string output;             // text for standard error (error line and usage listing)
  std::vector<std::string> rest;  // the arguments after the options, ignored by the agent
};

// Parses the arguments after the program name.
OptionsResult parseOptions(const std::vector<std::string>& args);

// "Usage of kolv-agent:" and one entry per option with its help text, ending in a line feed.
std::string usageText();

}  // namespace kolv::agent
