#include "wire/json.h"

#include <cmath>

#include "util/text.h"

namespace kolv::wire {
namespace {

constexpr double kMaxExactInt = 9007199254740992.0;  // 2^53

bool findNonFinite(const json& v, double* bad) {
  switch (v.type()) {
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        *bad = d;
        return true;
      }
      return false;
    }
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& child : v)
        if (findNonFinite(child, bad)) return true;
      return false;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \u escape (backslash, u, four hex digits) starting at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text with invalid UTF-8 bytes replaced by U+FFFD, and every escape of a lone surrogate inside
// a string replaced by the escape of U+FFFD; nullopt when there is nothing to repair.
std::optional<std::string> repairStrings(std::string_view raw) {
  const std::string text = util::toValidUTF8(raw);
  bool changed = text != raw;
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const int unit = escapedUnit(text, i);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const int next = high ? escapedUnit(text, i + 6) : -1;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text, i, 12);  // a whole surrogate pair
      i += 11;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
      changed = true;
    } else {
      // Any other escape is copied whole, so an escaped quote never ends the string here.
      out += c;
      out += text[++i];
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

json number(double v) {
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= kMaxExactInt) {
    return json(static_cast<int64_t>(v));
  }
  return json(v);
}

std::string encode(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode(const ordered_json& v) {
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<std::string> encodeChecked(const json& v, std::string* err) {
  double bad = 0;
  if (findNonFinite(v, &bad)) {
    if (err) *err = "json: unsupported value: " + util::formatFloat(bad);
    return std::nullopt;
  }
  return encode(v);
}

std::optional<json> decode(std::string_view text, std::string* err) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // The backend's decoder reads bad UTF-8 and lone surrogate escapes in strings as U+FFFD;
    // the parser here refuses them, so such a text is repaired and read once more.
    if (const auto repaired = repairStrings(text)) {
      try {
        return json::parse(repaired->begin(), repaired->end());
      } catch (const std::exception&) {
      }
    }
    if (err) *err = e.what();
    return std::nullopt;
  }
}

std::string getString(const json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<double> getNumber(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace kolv::wire
