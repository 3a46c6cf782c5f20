#include "util/sys_error.h"

#include <cstring>

namespace kolv::util {

std::string errnoText(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string pathError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += errnoText(err);
  return out;
}

}  // namespace kolv::util
