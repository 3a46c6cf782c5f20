#include "util/base64.h"

#include <openssl/evp.h>

#include <array>

namespace kolv::util {
namespace {

constexpr unsigned char kInvalid = 0xff;

constexpr std::array<unsigned char, 256> makeDecodeTable() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return t;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

size_t base64EncodeTo(const unsigned char* in, size_t n, char* out) {
  return static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, static_cast<int>(n)));
}

std::string base64Encode(std::string_view raw) {
  std::string out(base64Length(raw.size()) + 1, '\0');
  out.resize(
      base64EncodeTo(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), out.data()));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned char quad[4];
  size_t have = 0;
  size_t pad = 0;
  for (const char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (pad > 0) {
      // Only more padding may follow the first "=", and only to complete the group.
      if (c != '=') return std::nullopt;
      ++pad;
      ++have;
      if (have > 4) return std::nullopt;
      continue;
    }
    if (c == '=') {
      if (have < 2) return std::nullopt;
      pad = 1;
      ++have;
      continue;
    }
    const unsigned char v = kDecode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    quad[have++] = v;
    if (have == 4) {
      out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
      out.push_back(static_cast<char>((quad[1] & 0x0f) << 4 | quad[2] >> 2));
      out.push_back(static_cast<char>((quad[2] & 0x03) << 6 | quad[3]));
      have = 0;
    }
  }
  if (pad > 0) {
    // "xx==" or "xxx=": the group must be complete.
    if (have != 4) return std::nullopt;
    const size_t data = 4 - pad;
    out.push_back(static_cast<char>(quad[0] << 2 | quad[1] >> 4));
    if (data == 3) out.push_back(static_cast<char>((quad[1] & 0x0f) << 4 | quad[2] >> 2));
    return out;
  }
  if (have != 0) return std::nullopt;
  return out;
}

}  // namespace kolv::util
