#pragma once

// The miners' API dialects: which request each answers and how its answer reads. A dialect is
// recognised from the answer's shape, never from the process name, so a renamed or wrapped miner
// is read all the same.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minerapi/json_values.h"
#include "minerapi/reading.h"

namespace kolv::minerapi {

// A request: an HTTP GET of a path ("/summary"), or, when it starts with "{", a line sent as it
// is over raw TCP (cgminer style).
using Request = std::string_view;

inline bool isRawRequest(Request r) {
  return !r.empty() && r.front() == '{';
}

struct Dialect {
  std::string_view name;          // as logs and settings name it: "lolminer"
  std::string_view miner;         // as people know it: "lolMiner"
  std::vector<Request> requests;  // in the order to try
  // Fills the reading from an answer; false when the answer is not of this dialect's shape.
  bool (*read)(const json& doc, MinerReading& out);
  // The miner numbers AMD cards alone (its device numbers count the amdgpu cards in bus order).
  bool amdOnly = false;
};

// Every dialect, in the order they are tried on an unknown port's answers.
const std::vector<Dialect>& dialects();

// The dialect of that name (as in "lolminer@127.0.0.1:4444"), or nullptr.
const Dialect* findDialect(std::string_view name);

// The distinct requests that find any dialect, in the order to try on an unknown port.
const std::vector<Request>& probeRequests();

// Reads an answer to request: tries the given dialect, or every dialect that serves the request
// when none is given. The reading with its dialect set, or nullopt with the reason.
std::optional<MinerReading> readAnswer(Request request, std::string_view body, const Dialect* only,
                                       std::string* why);

}  // namespace kolv::minerapi
