// One inbound frame from the backend, decoded and routed as the session's reader does it: the shell
// messages to a terminal table, the commands to their handlers, up to the point where a process
// would start. Tools answer canned output through the runner seam and the terminal's program is
// one that does not exist, so nothing runs; update_agent (which downloads and schedules an install)
// is taken only as far as reading its parameters.
//
// Input: the frame, optionally followed by a NUL byte and the output every tool gives ("!" first:
// every tool fails instead).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/dispatch.h"
#include "agentupdate/update_request.h"
#include "canned_host.h"
#include "shell/detect.h"
#include "shell/session_table.h"
#include "shell/shell_command.h"
#include "support/fakes.h"
#include "wire/json.h"
#include "wire/url.h"

namespace {

using namespace kolv;

// Two accounts the terminal may be asked for; every other name is unknown.
class FixedUsers : public shell::UserDatabase {
 public:
  std::optional<shell::Account> byName(const std::string& name) const override {
    if (name == "miner") return shell::Account{"miner", 1000, "/nonexistent/miner", "/bin/bash"};
    if (name == "user") return shell::Account{"user", 1001, "/nonexistent/user", "/bin/sh"};
    return std::nullopt;
  }
  std::optional<shell::Account> byUid(uint32_t uid) const override {
    if (uid == 1000) return byName("miner");
    if (uid == 1001) return byName("user");
    return std::nullopt;
  }
};

// The terminal table of the fuzzing process. User detection asks the same canned host as the
// command handlers (through a runner swapped per input), and the command it builds is checked and
// then pointed at a program that is on no search path.
struct ShellWorld {
  executil::Host host{nullptr, {}};  // the current input's host, set before every message
  FixedUsers users;
  std::unique_ptr<shell::SessionTable> table;

  ShellWorld() {
    shell::SessionTable::Options o;
    o.resolveUser = [this](const std::string& requested) {
      shell::DetectProbes p;
      p.host = &host;
      p.users = &users;
      p.effectiveUid = [] { return 0u; };
      p.configuredUser = [] { return std::string(); };
      p.runuserAvailable = [] { return true; };
      return shell::UserResolver(p).resolveShellUser(requested);
    };
    o.command = [this](const std::string& user) {
      auto spec = shell::shellCommand(user, users, true, {"TERM=xterm-256color"});
      if (!user.empty()) {
        fuzz::require(users.byName(user).has_value(), "a terminal for an unknown user: " + user);
        fuzz::require(spec.args.size() == 2 && spec.args[1] == user,
                      "the user name is not one argument of its own");
      }
      spec.program = "kolv-fuzz-no-such-shell";
      return spec;
    };
    table = std::make_unique<shell::SessionTable>(std::move(o));
  }
};

ShellWorld& shellWorld() {
  static ShellWorld* world = new ShellWorld();
  return *world;
}

void checkUpdateParams(const wire::json& params) {
  const auto req = agentupdate::ParamsFromMap(params, nullptr);
  fuzz::require(req.binaryName == "kolv-agent" || req.binaryName == "kolv-agent-hive",
                "update of an unknown build");
  fuzz::require(
      req.downloadURL == std::string(agentupdate::kBuiltinFilesBase) + "/" + req.binaryName,
      "the backend moved the download address");
  fuzz::require(req.expectedSHA == wire::getString(params, "expectedSha256"),
                "the digest was changed");
  (void)wire::redactURL(req.downloadURL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view frame = input.substr(0, nul);
  std::string_view canned = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  const bool toolsFail = !canned.empty() && canned[0] == '!';
  testing::ScriptedRunner runner;
  const auto host = fuzz::cannedHost(runner, std::string(canned), !toolsFail);

  const auto [conn, link] = testing::FakeConn::makeLink();

  std::string err;
  auto msg = wire::decode(frame, &err);
  if (!msg) {
    fuzz::require(!err.empty(), "a frame refused without a reason");
    return 0;
  }
  if (msg->is_null()) *msg = wire::json::object();
  if (!msg->is_object()) return 0;

  auto& world = shellWorld();
  world.host = host;
  const bool shellMessage = world.table->handleMessage(link, "rig-fuzz", *msg);
  // An open runs on a task of its own; its answer is checked below with the rest.
  fuzz::require(world.table->waitIdle(std::chrono::seconds(60)), "a terminal open never ended");
  fuzz::require(world.table->size() == 0, "a terminal opened without a program");
  if (!shellMessage && wire::getString(*msg, "type") == "command") {
    const std::string name = wire::getString(*msg, "command");
    if (name == "update_agent") {
      const auto p = msg->find("params");
      checkUpdateParams(p != msg->end() && p->is_object() ? *p : wire::json::object());
    } else {
      const wire::json res = agent::runCommand(agent::readCommand(*msg), host);
      fuzz::requireSendable(res);
      fuzz::require(wire::getString(res, "type") == "command_result", "result of another type");
      fuzz::require(wire::getString(res, "id") == wire::getString(*msg, "id"), "result id changed");
      const auto ok = res.find("success");
      fuzz::require(ok != res.end() && ok->is_boolean(), "result without success");
      fuzz::require(res.value("exitCode", -1) == (ok->get<bool>() ? 0 : 1), "exit code mismatch");
      fuzz::require(ok->get<bool>() || res.contains("stderr"), "failure without its error");
    }
  }
  for (const auto& sent : conn->frames()) {
    const auto back = wire::decode(sent, &err);
    fuzz::require(back && back->is_object(), "a frame we send does not decode: " + err);
    fuzz::require(wire::getString(*back, "sessionId") == wire::getString(*msg, "sessionId"),
                  "a shell answer for another session");
  }
  return 0;
}
