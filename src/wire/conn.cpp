#include "wire/conn.h"

#include <set>

namespace kolv::wire {
namespace {

using Clock = std::chrono::steady_clock;

// The start times of the writes under way. Writes on one connection follow one another under its
// mutex, so this holds one entry per live connection at most, plus stragglers on old ones.
struct WritesUnderWay {
  std::mutex mu;
  std::multiset<Clock::time_point> starts;
};

WritesUnderWay& writesUnderWay() {
  static auto* w = new WritesUnderWay();  // never destroyed: detached tasks write until exit
  return *w;
}

class WriteEntry {
 public:
  WriteEntry() {
    auto& w = writesUnderWay();
    std::lock_guard lock(w.mu);
    it_ = w.starts.insert(Clock::now());
  }
  ~WriteEntry() {
    auto& w = writesUnderWay();
    std::lock_guard lock(w.mu);
    w.starts.erase(it_);
  }
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;

 private:
  std::multiset<Clock::time_point>::iterator it_;
};

}  // namespace

bool writeFrame(const Link& link, std::string_view frame, std::string* err) {
  if (!link.conn || !link.writeMu) {
    if (err) *err = "no connection";
    return false;
  }
  std::lock_guard lock(*link.writeMu);
  WriteEntry entry;
  return link.conn->writeText(frame, err);
}

bool writeJSON(const Link& link, const json& v, std::string* err) {
  std::string frame = encode(v);
  frame.push_back('\n');
  return writeFrame(link, frame, err);
}

std::optional<Clock::time_point> oldestWriteStart() {
  auto& w = writesUnderWay();
  std::lock_guard lock(w.mu);
  if (w.starts.empty()) return std::nullopt;
  return *w.starts.begin();
}

}  // namespace kolv::wire
