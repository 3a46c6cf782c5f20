#pragma once

// The development backend's state, shared by the HTTP routes and the console. It lives on the
// I/O thread: the console posts its lines there (post), so nothing here needs a lock.

#include <functional>
#include <string>

#include "agent_hub.h"
#include "printer.h"
#include "recorder.h"
#include "result_book.h"

namespace kolv::devbackend {

// A scripted answer to registrations (tests of failed registrations); status 0 means "issue a
// token as usual".
struct RegisterReply {
  unsigned status = 0;
  std::string body;
};

struct Backend {
  Printer printer;
  Recorder recorder;
  ResultBook results;
  AgentHub hub{printer, recorder, results};
  RegisterReply registerReply;
  // The folder of builds served with -files, and its base address (KOLV_FILES_BASE for agents).
  std::string filesDir;
  std::string filesBase;
  // Runs a function on the I/O thread (from the console thread).
  std::function<void(std::function<void()>)> post;
  // Stops the backend (console "quit", signals).
  std::function<void()> shutdown;
};

}  // namespace kolv::devbackend
