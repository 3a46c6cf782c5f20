// Hostile texts in every backend field that reaches a command: service and process names, the
// log limit, overclock values, update parameters and the terminal's user name. The handlers run
// with the real runner; the tools they call are recording fakes found first on the search path
// (a fresh HOME whose login profile puts them in front, since login shells reset PATH). Every
// payload must be refused or reach the tools as one literal word, never as an option, and never
// create the canary file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/dispatch.h"
#include "shell/detect.h"
#include "support/fakes.h"
#include "support/soak.h"
#include "util/file.h"
#include "util/text.h"
#include "wire/json.h"

namespace kolv::agent {
namespace {

using testing::FakeConn;
using testing::TempDir;
using Call = std::vector<std::string>;  // tool name, then its arguments

// Sets environment variables and the working directory for the test's life.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void chdir(const std::string& dir) {
    char buf[4096];
    if (cwd_.empty() && ::getcwd(buf, sizeof buf)) cwd_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    if (!cwd_.empty()) [[maybe_unused]]
      const int rc = ::chdir(cwd_.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  std::string cwd_;
};

// The fake tools, their call log, and the canary files a successful injection would create.
class FakeRig {
 public:
  FakeRig() {
    const std::string bin = dir_.at("bin");
    dir_.mkdir("bin");
    dir_.mkdir("work");
    for (const char* tool :
         {"systemctl", "journalctl", "screen", "pgrep", "ps", "grep", "sudo", "nvidia-smi",
          "nvidia-settings", "getent", "runuser", "su", "systemd-run", "at"}) {
      const std::string link = bin + "/" + tool;
      EXPECT_EQ(::symlink(KOLV_FIXTURES_DIR "/fake_tools/record_tool", link.c_str()), 0) << link;
    }
    dir_.write("home/.bash_profile", "PATH=" + bin + ":$PATH\n");
    env_.set("HOME", dir_.at("home"));
    env_.set("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    dir_.mkdir("calls");
    dir_.mkdir("host-root/run");  // the readers' own folders go here, not on the machine
    env_.set("KOLV_FAKE_LOG", dir_.at("calls"));
    env_.set("KOLV_SHELL_USER", "");
    // Nothing listens there: an update stops at its download.
    env_.set("KOLV_FILES_BASE", "http://127.0.0.1:9");
    env_.chdir(dir_.at("work"));
  }

  void mode(const std::string& m) { env_.set("KOLV_FAKE_MODE", m); }
  std::string canary() const { return dir_.at("work/CANARY"); }
  std::string updateRoot() const { return dir_.at("update-root"); }
  std::string hostRoot() const { return dir_.at("host-root"); }

  // True when an injection created a file in the working directory (the canary or a redirection
  // target); removes what it finds so the next payload starts clean.
  std::vector<std::string> sideEffects() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.at("work"))) {
      found.push_back(entry.path().filename().string());
      std::filesystem::remove_all(entry.path());
    }
    return found;
  }

  // The calls recorded since the last take, in no particular order (the tools of a pipeline run
  // at once; each process keeps its own record file).
  std::vector<Call> takeCalls() {
    std::vector<Call> calls;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.at("calls"))) {
      const std::string log = util::readFile(entry.path().string()).value_or("");
      std::filesystem::remove(entry.path());
      size_t at = 0;
      auto field = [&]() -> std::optional<std::string> {
        const size_t end = log.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        std::string f = log.substr(at, end - at);
        at = end + 1;
        return f;
      };
      while (at < log.size()) {
        const auto count = field();
        const auto tool = field();
        if (!count || !tool) break;
        Call c{*tool};
        for (int i = 0, n = std::atoi(count->c_str()); i < n; ++i)
          if (auto a = field()) c.push_back(*a);
        calls.push_back(std::move(c));
      }
    }
    return calls;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The payloads: shell syntax that would run "touch CANARY" (relative and absolute), redirections,
// option look-alikes, quoting breakers, paths, globs, control and non-UTF-8 bytes, very long texts.
// The core covers every kind once and runs in CI; the long run adds the rest.
struct Payloads {
  std::vector<std::string> core, rest;
  size_t size() const { return core.size() + rest.size(); }
};

Payloads payloads(const std::string& canary) {
  const auto c = [&](const std::string& pattern) {
    return util::replaceAll(pattern, "{C}", canary);
  };
  Payloads out;
  // clang-format off
  out.core = {
      "--help", "-h", "-", "--", "-n 100000", "../../etc/passwd", "*", "'", "\"", "$HOME", "a b",
      "a\nb", "", " ", std::string("rigel\0; touch CANARY", 20), "\xff\xfe", "日本語",
      std::string(4096, 'a'), std::string(200000, 'b'), "; touch CANARY", "$(touch CANARY)",
      c("`touch {C}`"), c("&& touch {C}"), "| touch CANARY", c("\ntouch {C}"), c("'; touch {C}; '"),
      "\"; touch CANARY; \"", "> CANARY", c("rigel$(touch${IFS}{C})"), "-- ; touch CANARY",
  };
  out.rest = {
      "--output=CANARY", "-oCANARY", "--now", "-a", "--all", "-1", "-rf /", "-- --help",
      "--user=root", "-uroot", "../", "..", ".", "/", "/etc/shadow", "./CANARY", "~", "~root", "?",
      "[a-z]*", "{a,b}", "rigel*", "rig?l", "[", "(", ")", "{", "}", "''", "\"\"", "\\", "\\\\", "`",
      "$", "$$", "${PATH}", "$(id)", "!!", "!1", "#", "%s%n%x", "%00", "\\n", "$'\\x41'", "\t",
      " rigel", "rigel ", "a\tb", "a\rb", "rigel.service", "rigel@1", "rigel\\", "x=y",
      std::string("\0", 1), "\xc3(", "\xed\xa0\x80", "é", "\xe2\x80\xa8", "\x1b[31mred\x1b[0m",
      "\x7f\x01\x02",
  };
  // clang-format on
  // Every way of running a command, with the canary named relatively and absolutely.
  const std::vector<std::string> runs = {
      "; touch {C}",     ";touch {C};",
      "&& touch {C}",    "|| touch {C}",
      "| touch {C}",     "& touch {C}",
      "$(touch {C})",    "`touch {C}`",
      "\ntouch {C}",     "\r\ntouch {C}",
      "'; touch {C}; '", "\"; touch {C}; \"",
      "'$(touch {C})'",  "\\'; touch {C}; \\'",
      "> {C}",           ">{C}",
      ">> {C}",          "2> {C}",
      "&> {C}",          "<(touch {C})",
      ">(touch {C})",    "$(touch${IFS}{C})",
      "{touch,{C}}",     "$((`touch {C}`))",
      "-- ; touch {C}",
  };
  for (const auto& r : runs) {
    for (const std::string& name : {std::string("CANARY"), canary}) {
      const std::string p = util::replaceAll(r, "{C}", name);
      for (const std::string& q : {p, "rigel" + p})
        if (std::find(out.core.begin(), out.core.end(), q) == out.core.end()) out.rest.push_back(q);
    }
  }
  return out;
}

// One backend field that reaches a command.
struct Field {
  std::string name;
  std::string command;  // empty: the terminal's user name, resolved as shell_open does
  std::function<wire::json(const std::string&)> params;
};

std::vector<Field> fields() {
  return {
      {"service_control.serviceName", "service_control",
       [](const std::string& p) {
         return wire::json{{"action", "restart"}, {"serviceName", p}};
       }},
      {"service_control.action", "service_control",
       [](const std::string& p) {
         return wire::json{{"action", p}, {"serviceName", "rigel"}};
       }},
      {"service_control.processType", "service_control",
       [](const std::string& p) {
         return wire::json{{"action", "stop"}, {"processType", p}};
       }},
      {"get_logs.processType", "get_logs",
       [](const std::string& p) {
         return wire::json{{"processType", p}, {"limit", 5}};
       }},
      {"get_logs.limit", "get_logs",
       [](const std::string& p) {
         return wire::json{{"processType", "rigel"}, {"limit", p}};
       }},
      {"apply_overclock.values", "apply_overclock",
       [](const std::string& p) {
         wire::json params;
         for (const char* k : {"powerLimit", "coreClock", "memClock", "fanSpeed", "coreOffset",
                               "memOffset", "gpuIndex"})
           params[k] = p;
         return params;
       }},
      {"update_agent.params", "update_agent",
       [](const std::string& p) {
         return wire::json{{"variant", p}, {"expectedSha256", p}};
       }},
      {"shell_open.username", "", nullptr},
  };
}

bool isDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The shape of a call made for a benign name: the name (as sent, or trimmed and lower-cased the
// way miner types are) and every number replaced by placeholders.
Call shapeOf(const Call& c, const std::string& benign) {
  Call out;
  for (const auto& a : c) {
    if (!out.empty() && out.back() == "-S") {
      out.push_back("{WORD}");  // a screen session's name, read from the screen listing
    } else if (a.find("/run/kolv-agent/screen-") != std::string::npos) {
      out.push_back("{WORD}");  // the hardcopy in a fresh private directory
    } else if (a == benign) {
      out.push_back("{P}");
    } else if (a == benign + ".service") {
      out.push_back("{P}.service");
    } else if (isDigits(a)) {
      out.push_back("{N}");
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// The shape a payload's call has, compared word by word, or nullptr when it has none of them: a
// split, an injected option or any other changed word shows as a call of no known shape.
const Call* matchShape(const std::set<Call>& shapes, const Call& c, const std::string& p) {
  const std::string lower = util::toLower(util::trimSpace(p));
  auto fits = [&](const std::string& want, const std::string& got) {
    if (want == "{P}") return got == p || got == lower;
    if (want == "{P}.service") return got == p + ".service" || got == lower + ".service";
    if (want == "{N}") return isDigits(got);
    if (want == "{WORD}") return true;
    return want == got;
  };
  for (const auto& s : shapes) {
    if (s.size() != c.size()) continue;
    bool all = true;
    for (size_t i = 0; all && i < s.size(); ++i) all = fits(s[i], c[i]);
    if (all) return &s;
  }
  return nullptr;
}

bool carriesPayload(const Call& shape) {
  return std::any_of(shape.begin(), shape.end(),
                     [](const std::string& w) { return w.rfind("{P}", 0) == 0; });
}

std::string show(const Call& c) {
  std::string s;
  for (const auto& a : c) s += util::quote(a.size() > 60 ? a.substr(0, 60) + "..." : a) + " ";
  return s;
}

// A payload that starts with "-" must follow "--" or an option that takes it as its value.
bool readAsOption(const Call& shape, const std::string& p) {
  if (p.empty() || p.front() != '-') return false;
  static const std::set<std::string> kTakesValue = {"--", "-u", "-S"};
  for (size_t i = 1; i < shape.size(); ++i)
    if (shape[i].rfind("{P}", 0) == 0 && !kTakesValue.count(shape[i - 1])) return true;
  return false;
}

struct Outcome {
  std::vector<Call> calls;
  std::string frameFault;  // why the answer was not one strict, well-formed result
};

Outcome runField(FakeRig& rig, const Field& f, const std::string& p) {
  Outcome out;
  rig.takeCalls();
  if (f.command.empty()) {
    shell::UserResolver(shell::DetectProbes{}).resolveShellUser(p);
    out.calls = rig.takeCalls();
    return out;
  }
  auto [conn, link] = FakeConn::makeLink();
  executil::Host host;
  host.root = f.command == "update_agent" ? rig.updateRoot() : rig.hostRoot();
  handleCommand(
      link,
      readCommand(
          {{"type", "command"}, {"id", "h"}, {"command", f.command}, {"params", f.params(p)}}),
      host);
  out.calls = rig.takeCalls();
  const auto frames = conn->frames();
  if (frames.size() != 1) {
    out.frameFault = std::to_string(frames.size()) + " frames";
    return out;
  }
  try {
    const auto res = wire::json::parse(frames[0].substr(0, frames[0].size() - 1));
    if (res.value("id", "") != "h" || !res.contains("success"))
      out.frameFault = "not a result: " + frames[0];
    else if (res["success"] == false && res.value("stderr", std::string()).empty())
      out.frameFault = "refused without a reason";
  } catch (const std::exception& e) {
    out.frameFault = std::string("not strict JSON: ") + e.what();
  }
  return out;
}

TEST(FaultHostileParams, PayloadsAreRefusedOrPassedAsOneWord) {
  FakeRig rig;
  const Payloads all = payloads(rig.canary());
  ASSERT_GE(all.size(), 100u);

  std::vector<std::string> faults;
  size_t runs = 0, passedAsWord = 0, refused = 0;
  // The miner found as a unit, in a screen session, as a bare process, or not at all: each takes
  // other commands.
  const std::string modes[] = {"systemd", "screen", "process", "none"};
  // The long run sends every payload in every mode; a CI run the core payloads, in turn through
  // the modes.
  std::vector<std::string> sent = all.core;
  if (testing::soakMode()) sent.insert(sent.end(), all.rest.begin(), all.rest.end());
  for (const auto& f : fields()) {
    // The shapes of the calls benign names give in every mode: a unit name, and a name of the
    // listed process.
    std::set<Call> allowed;
    for (const auto& mode : modes) {
      rig.mode(mode);
      for (const std::string benign : {"kolvbenign", "fake-miner"}) {
        const Outcome o = runField(rig, f, benign);
        for (const auto& c : o.calls) allowed.insert(shapeOf(c, benign));
        EXPECT_TRUE(o.frameFault.empty()) << f.name << ": " << o.frameFault;
      }
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      for (size_t m = 0; m < std::size(modes); ++m) {
        if (!testing::soakMode() && i % std::size(modes) != m) continue;
        rig.mode(modes[m]);
        const std::string& p = sent[i];
        const Outcome o = runField(rig, f, p);
        ++runs;
        const std::string where =
            modes[m] + " " + f.name + " " + util::quote(p.substr(0, 60)) + ": ";
        bool carried = false;
        for (const auto& c : o.calls) {
          const Call* shape = matchShape(allowed, c, p);
          if (!shape) {
            faults.push_back(where + "unexpected call " + show(c));
            continue;
          }
          if (readAsOption(*shape, p)) faults.push_back(where + "read as an option: " + show(c));
          carried = carried || carriesPayload(*shape);
        }
        ++(carried ? passedAsWord : refused);
        if (!o.frameFault.empty()) faults.push_back(where + o.frameFault);
        for (const auto& file : rig.sideEffects()) faults.push_back(where + "created " + file);
        ASSERT_FALSE(util::readFile(rig.canary()).has_value()) << where;
      }
    }
  }
  testing::printFigure(
      "hostile_params payloads=" + std::to_string(sent.size()) + "_of_" +
      std::to_string(all.size()) + " fields=" + std::to_string(fields().size()) +
      " runs=" + std::to_string(runs) + " passed_as_one_word=" + std::to_string(passedAsWord) +
      " refused=" + std::to_string(refused) + " faults=" + std::to_string(faults.size()));
  for (size_t i = 0; i < faults.size() && i < 50; ++i) ADD_FAILURE() << faults[i];
}

// Overclock values reach the tools only as whole numbers; extreme, fractional and non-numeric
// values never become anything else.
TEST(FaultHostileParams, OverclockValuesReachTheToolsAsNumbers) {
  FakeRig rig;
  rig.mode("systemd");
  // The extremes JSON can carry, fractions, and values that are no numbers at all.
  const char* values[] = {"1.7976931348623157e308",
                          "-1.7976931348623157e308",
                          "1e-320",
                          "0.5",
                          "2.5",
                          "-0.0",
                          "9007199254740993",
                          "-9223372036854775809",
                          "18446744073709551616",
                          "\"250; touch CANARY\"",
                          "[1]",
                          "{\"a\":1}",
                          "true",
                          "null"};
  for (const char* v : values) {
    std::string err;
    const auto value = wire::decode(v, &err);
    ASSERT_TRUE(value) << v << ": " << err;
    wire::json params;
    for (const char* k :
         {"powerLimit", "coreClock", "memClock", "fanSpeed", "coreOffset", "memOffset", "gpuIndex"})
      params[k] = *value;
    Field f{"apply_overclock", "apply_overclock", [&](const std::string&) { return params; }};
    const Outcome o = runField(rig, f, "");
    EXPECT_TRUE(o.frameFault.empty()) << v << ": " << o.frameFault;
    EXPECT_FALSE(o.calls.empty()) << v;
    for (const auto& c : o.calls) {
      // Tool words and settings like "[gpu:0]/GPUTargetFanSpeed=70" only.
      for (size_t i = 1; i < c.size(); ++i)
        EXPECT_EQ(c[i].find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789-[]:/=."),
                  std::string::npos)
            << v << ": " << show(c);
    }
    EXPECT_TRUE(rig.sideEffects().empty()) << v;
  }
}

}  // namespace
}  // namespace kolv::agent
