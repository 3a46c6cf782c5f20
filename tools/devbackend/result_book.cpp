#include "result_book.h"

#include "summary.h"

namespace kolv::devbackend {

std::string ResultBook::nextId() {
  return std::to_string(++next_);
}

void ResultBook::expect(const std::string& id, std::string command, ResultPrinter printer) {
  pending_[id] = Pending{std::move(command), std::move(printer)};
}

std::vector<std::string> ResultBook::show(const wire::json& result) {
  const auto it = pending_.find(wire::getString(result, "id"));
  if (it == pending_.end()) return summarizeResult(result);
  Pending pending = std::move(it->second);
  pending_.erase(it);
  std::vector<std::string> out =
      pending.printer ? pending.printer(result) : summarizeResult(result);
  if (!out.empty()) out.front() += " [" + pending.command + "]";
  return out;
}

}  // namespace kolv::devbackend
