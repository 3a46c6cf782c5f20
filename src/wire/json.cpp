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
