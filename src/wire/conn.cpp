#include "wire/conn.h"

namespace kolv::wire {

bool writeFrame(const Link& link, std::string_view frame, std::string* err) {
  if (!link.conn || !link.writeMu) {
    if (err) *err = "no connection";
    return false;
  }
  std::lock_guard lock(*link.writeMu);
  return link.conn->writeText(frame, err);
}

bool writeJSON(const Link& link, const json& v, std::string* err) {
  std::string frame = encode(v);
  frame.push_back('\n');
  return writeFrame(link, frame, err);
}

}  // namespace kolv::wire
