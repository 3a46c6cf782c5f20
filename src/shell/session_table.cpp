#include "shell/session_table.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <thread>

#include "shell/detect.h"
#include "shell/output_frame.h"
#include "shell/shell_command.h"
#include "util/base64.h"
#include "util/fd.h"
#include "util/sys_error.h"
#include "util/text.h"

extern char** environ;

namespace kolv::shell {
namespace {

// One read of the terminal becomes one shell_output message.
constexpr size_t kReadChunk = 4096;
constexpr uint16_t kDefaultCols = 120;
constexpr uint16_t kDefaultRows = 30;

// The package's few log lines go plainly to standard output, each as one write so lines of
// concurrent sessions never mix.
void printLine(const std::string& line) {
  util::writeAll(STDOUT_FILENO, line);
}

// A window dimension from a JSON number: its integer part when at least 1 (capped at the 16 bits
// a window size has), else nothing.
std::optional<uint16_t> windowDimension(const std::optional<double>& v) {
  if (!v || !(*v >= 1)) return std::nullopt;
  const double t = std::trunc(*v);
  return t >= 65535 ? uint16_t{65535} : static_cast<uint16_t>(t);
}

wire::json message(const char* type, const std::string& id) {
  wire::json m = wire::json::object();
  m["sessionId"] = id;
  m["type"] = type;
  return m;
}

// Sends shell_closed; the caller holds s.closeMu and has just set closed. Send errors do not
// matter: the session ends either way.
void reportClosedLocked(Session& s) {
  s.markClosedLocked();
  wire::writeJSON(s.link(), message("shell_closed", s.id()));
}

}  // namespace

SessionTable::SessionTable() : SessionTable(Options{}) {}

SessionTable::SessionTable(Options options) : options_(std::move(options)) {
  if (!options_.resolveUser)
    options_.resolveUser = [](const std::string& requested) { return resolveShellUser(requested); };
  if (!options_.command)
    options_.command = [](const std::string& user) {
      return shellCommand(user, systemUserDatabase(), onSearchPath("runuser"),
                          shellEnvironment(environ));
    };
}

SessionTable::~SessionTable() {
  {
    std::lock_guard lock(sessionsMu_);
    closing_ = true;
    for (auto& [id, s] : sessions_) closeSessionLocked(*s);
    sessions_.clear();
    // An open still running finds its entry gone and ends the shell it started.
    opening_.clear();
  }
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [this] { return tasks_ == 0; });
}

bool SessionTable::handleMessage(const wire::Link& link, const std::string& machine,
                                 const wire::json& msg) {
  if (!msg.is_object()) return false;
  const auto kind = messageKind(wire::getString(msg, "type"));
  if (!kind) return false;
  deliver(*kind, link, machine, msg);
  return true;
}

void SessionTable::deliver(MessageKind kind, const wire::Link& link, const std::string& machine,
                           const wire::json& msg) {
  try {
    const std::string id = wire::getString(msg, "sessionId");
    if (!id.empty()) route(Inbound{kind, msg, link, machine}, id);
  } catch (const std::exception&) {
    // Only an allocation failure gets here; the message is dropped like a malformed one.
  }
}

size_t SessionTable::size() const {
  std::lock_guard lock(sessionsMu_);
  return sessions_.size();
}

bool SessionTable::waitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, timeout, [this] { return tasks_ == 0; });
}

void SessionTable::route(Inbound in, const std::string& id) {
  std::unique_lock lock(sessionsMu_);
  if (closing_) return;
  if (auto it = opening_.find(id); it != opening_.end()) {
    Opening& o = it->second;
    const size_t size = wire::getString(in.msg, "data").size();
    if (o.overflowed || o.queuedBytes + size > Session::kMaxQueuedInput) {
      o.overflowed = true;
      return;
    }
    o.queuedBytes += size;
    o.queue.push_back(std::move(in));
    return;
  }
  if (in.kind != MessageKind::kOpen) {
    lock.unlock();
    apply(in, id);
    return;
  }
  opening_.emplace(id, Opening{});
  lock.unlock();
  startOpenTask(std::move(in), id);
}

void SessionTable::startOpenTask(Inbound first, const std::string& id) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  try {
    std::thread([this, first, id]() mutable {
      runOpens(std::move(first), id);
      taskEnded();
    }).detach();
  } catch (const std::exception&) {
    // No thread to spare: open here, holding up the reader rather than losing the terminal.
    runOpens(std::move(first), id);
    taskEnded();
  }
}

void SessionTable::runOpens(Inbound first, const std::string& id) {
  Inbound next = std::move(first);
  for (;;) {
    try {
      apply(next, id);
    } catch (const std::exception&) {
    }
    std::shared_ptr<Session> unread;
    {
      std::lock_guard lock(sessionsMu_);
      const auto it = opening_.find(id);
      if (it == opening_.end()) return;  // the table is closing
      Opening& o = it->second;
      if (!o.queue.empty()) {
        next = std::move(o.queue.front());
        o.queue.pop_front();
        o.queuedBytes -= std::min(o.queuedBytes, wire::getString(next.msg, "data").size());
        continue;
      }
      if (o.overflowed)
        if (const auto found = sessions_.find(id); found != sessions_.end()) unread = found->second;
      // From here on the reader applies the session's messages itself.
      opening_.erase(it);
    }
    if (unread) endUnreadSession(unread);
    return;
  }
}

void SessionTable::apply(const Inbound& in, const std::string& id) {
  switch (in.kind) {
    case MessageKind::kOpen:
      handleOpen(in.link, in.machine, in.msg, id);
      break;
    case MessageKind::kInput:
      handleInput(in.msg, id);
      break;
    case MessageKind::kResize:
      handleResize(in.msg, id);
      break;
    case MessageKind::kClose:
      handleClose(id);
      break;
  }
}

void SessionTable::handleOpen(const wire::Link& link, const std::string& machine,
                              const wire::json& msg, const std::string& id) {
  const uint16_t cols = windowDimension(wire::getNumber(msg, "cols")).value_or(kDefaultCols);
  const uint16_t rows = windowDimension(wire::getNumber(msg, "rows")).value_or(kDefaultRows);

  {
    // The backend reuses an id to restart a terminal: the old one ends silently.
    std::lock_guard lock(sessionsMu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      closeSessionLocked(*it->second);
      sessions_.erase(it);
    }
  }

  const std::string shellUser = options_.resolveUser(wire::getString(msg, "username"));
  if (shellUser.empty())
    printLine("shell: session " + id + " as root (no user detected)\n");
  else
    printLine("shell: session " + id + " as " + util::quote(shellUser) + "\n");

  std::string err;
  auto proc = startOnPty(options_.command(shellUser), rows, cols, &err);
  if (!proc) {
    wire::json m = message("shell_error", id);
    m["error"] = err;
    wire::writeJSON(link, m);
    return;
  }
  auto s = Session::create(id, *proc, machine, link);
  if (!s) {
    const int e = errno;
    ::kill(proc->pid, SIGKILL);
    ::close(proc->master);
    while (::waitpid(proc->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    wire::json m = message("shell_error", id);
    m["error"] = "eventfd: " + util::errnoText(e);
    wire::writeJSON(link, m);
    return;
  }
  bool entered = false;
  {
    std::lock_guard lock(sessionsMu_);
    if (!closing_) {
      auto& slot = sessions_[id];
      if (slot) closeSessionLocked(*slot);
      slot = s;
      entered = true;
    }
  }
  if (!entered) {
    // The table closed while the shell started.
    s->kill();
    s->waitExit();
    return;
  }
  // Sent before the pump starts, so no output of the session can overtake it.
  wire::json ready = message("shell_ready", id);
  ready["username"] = displayShellUser(shellUser);
  wire::writeJSON(link, ready);
  startTasks(s);
}

void SessionTable::handleInput(const wire::json& msg, const std::string& id) {
  const std::string data = wire::getString(msg, "data");
  if (data.empty()) return;
  auto bytes = util::base64Decode(data);
  if (!bytes) return;
  const auto s = find(id);
  if (s && !s->queueInput(std::move(*bytes))) endUnreadSession(s);
}

void SessionTable::handleResize(const wire::json& msg, const std::string& id) {
  const auto cols = windowDimension(wire::getNumber(msg, "cols"));
  const auto rows = windowDimension(wire::getNumber(msg, "rows"));
  if (!cols || !rows) return;
  if (const auto s = find(id)) s->resize(*rows, *cols);
}

void SessionTable::handleClose(const std::string& id) {
  std::lock_guard lock(sessionsMu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    closeSessionLocked(*it->second);
    sessions_.erase(it);
  }
}

void SessionTable::endUnreadSession(const std::shared_ptr<Session>& s) {
  printLine("shell: session " + s->id() + ": its program does not read its input (" +
            std::to_string(Session::kMaxQueuedInput / (1024 * 1024)) +
            " MiB waiting); closing the session\n");
  {
    std::lock_guard lock(s->closeMu);
    if (!s->closed) reportClosedLocked(*s);
  }
  cleanupSession(s);
}

std::shared_ptr<Session> SessionTable::find(const std::string& id) const {
  std::lock_guard lock(sessionsMu_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionTable::startTasks(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(tasksMu_);
    tasks_ += 2;
  }
  try {
    std::thread([this, session = s]() mutable {
      waitPTYExit(session);
      session.reset();
      taskEnded();
    }).detach();
  } catch (const std::exception&) {
    // Without its waiter nobody would reap the shell: end it here.
    cleanupSession(s);
    s->waitExit();
    taskEnded();
    taskEnded();
    return;
  }
  try {
    std::thread([this, session = s]() mutable {
      readPTYLoop(session);
      session.reset();
      taskEnded();
    }).detach();
  } catch (const std::exception&) {
    s->markPumpDone();
    cleanupSession(s);  // the waiter reaps the killed shell
    taskEnded();
  }
}

void SessionTable::readPTYLoop(const std::shared_ptr<Session>& s) {
  try {
    unsigned char buf[kReadChunk];
    OutputFrame frame(s->id(), kReadChunk);
    // The pump also feeds the terminal its queued input, so neither the connection's reader nor
    // another terminal ever waits for a program that does not read.
    bool inputLeft = false;
    for (;;) {
      if (s->closing()) break;
      inputLeft = s->flushInput();
      const ssize_t n = ::read(s->master(), buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(s->closeMu);
        if (s->closed) break;
        // A failed send means the connection is gone: the session ends, and the cleanup below
        // kills the shell, so a terminal never outlives its connection by more than one output.
        if (!wire::writeFrame(s->link(), frame.build(buf, static_cast<size_t>(n)))) break;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        const short events = inputLeft ? POLLIN | POLLOUT : POLLIN;
        pollfd fds[2] = {{s->master(), events, 0}, {s->wakeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) s->consumeWake();  // input queued, or a close (seen above)
        continue;
      }
      // EIO: every holder of the terminal's other end is gone, after all of the shell's output
      // was read. Reporting from here keeps shell_closed behind that output.
      std::lock_guard lock(s->closeMu);
      if (!s->closed) reportClosedLocked(*s);
      break;
    }
  } catch (const std::exception&) {
  }
  s->markPumpDone();
  cleanupSession(s);
}

void SessionTable::waitPTYExit(const std::shared_ptr<Session>& s) {
  s->waitExit();
  try {
    // The pump normally reports the end after the last output; the waiter reports only when a
    // background process keeps the terminal open after the shell ended.
    s->waitPumpDone(options_.drainGrace);
    std::lock_guard lock(s->closeMu);
    if (!s->closed) reportClosedLocked(*s);
  } catch (const std::exception&) {
  }
  cleanupSession(s);
}

void SessionTable::cleanupSession(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(sessionsMu_);
  if (auto it = sessions_.find(s->id()); it != sessions_.end() && it->second == s)
    sessions_.erase(it);
  closeSessionLocked(*s);
}

void SessionTable::closeSessionLocked(Session& s) {
  {
    std::lock_guard lock(s.closeMu);
    s.markClosedLocked();
  }
  s.kill();
}

void SessionTable::taskEnded() {
  std::lock_guard lock(tasksMu_);
  --tasks_;
  tasksCv_.notify_all();
}

}  // namespace kolv::shell
