#include "minerapi/json_values.h"

#include <cmath>

#include "util/text.h"

namespace kolv::minerapi {
namespace {

// The deepest bracket nesting of a JSON text, counted outside strings; stops counting above limit.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<json> parseAnswer(std::string_view text, int maxDepth) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty() || !nestingWithin(text, maxDepth)) return std::nullopt;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

const json* member(const json* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const json* member(const json& v, std::string_view key) {
  return member(&v, key);
}

const json* element(const json* v, size_t i) {
  if (v == nullptr || !v->is_array() || i >= v->size()) return nullptr;
  return &(*v)[i];
}

std::optional<double> speedValue(const json* v, double unit) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>() * unit;
  if (!std::isfinite(d) || d < 0 || d > kMaxHashesPerSecond) return std::nullopt;
  return d;
}

std::optional<uint64_t> countValue(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= kMaxShareCount) return n;
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMaxShareCount) return static_cast<uint64_t>(n);
    return std::nullopt;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(kMaxShareCount) &&
        d == std::floor(d))
      return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::string textValue(const json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

std::optional<double> unitFactor(std::string_view unit) {
  std::string u = util::toLower(util::trimSpace(unit));
  // "Mh/s", "MH/s", "Msol/s", "M/s": the prefix is what counts.
  for (const std::string_view suffix : {"h/s", "sol/s", "sols/s", "/s", "h"}) {
    if (u.size() >= suffix.size() && u.ends_with(suffix)) {
      u.resize(u.size() - suffix.size());
      break;
    }
  }
  if (u.empty()) return 1;
  if (u == "k") return 1e3;
  if (u == "m") return 1e6;
  if (u == "g") return 1e9;
  if (u == "t") return 1e12;
  if (u == "p") return 1e15;
  return std::nullopt;
}

}  // namespace kolv::minerapi
