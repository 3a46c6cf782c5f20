#include "options.h"

#include <string_view>

#include "util/text.h"

namespace kolv::devbackend {

std::string usage() {
  return "usage: kolv-devbackend [options]\n"
         "  -addr ADDRESS     address to listen on (default 127.0.0.1)\n"
         "  -port N           port to listen on (default 4545; 0 picks a free port)\n"
         "  -port-file FILE   write the port listened on to FILE\n"
         "  -record FILE      append every frame received from agents to FILE, one JSON line each\n"
         "  -no-console       do not read commands from standard input\n"
         "  -tls-cert FILE    serve https and wss with this PEM certificate chain (needs "
         "-tls-key)\n"
         "  -tls-key FILE     the PEM private key of -tls-cert\n"
         "  -files DIR        serve the builds in DIR (and their .sig) over http on a port of "
         "their\n"
         "                    own, under /files/kolv (an agent's KOLV_FILES_BASE)\n"
         "  -files-port N     that port (default 0: a free port)\n"
         "  -files-port-file FILE  write that port to FILE\n"
         "  -web ADDR         serve the web console at http://ADDR/ (a port alone means\n"
         "                    127.0.0.1; for development on this machine: no login)\n"
         "  -web-port-file FILE  write the web console's port to FILE\n"
         "  -agent-log FILE   follow the agent's log and show its hashrate-source and watchdog\n"
         "                    lines on the console and the web console\n";
}

std::optional<Options> parseOptions(int argc, char** argv, std::string* err, bool* help) {
  Options opts;
  *help = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("-") || arg == "-") {
      *err = "unexpected argument " + util::quote(arg);
      return std::nullopt;
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string name(arg), value;
    bool hasValue = false;
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      *help = true;
      return std::nullopt;
    }
    if (name == "no-console") {
      opts.console = false;
      continue;
    }
    if (name != "addr" && name != "port" && name != "port-file" && name != "record" &&
        name != "tls-cert" && name != "tls-key" && name != "files" && name != "files-port" &&
        name != "files-port-file" && name != "web" && name != "web-port-file" &&
        name != "agent-log") {
      *err = "unknown option -" + name;
      return std::nullopt;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *err = "option -" + name + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (name == "addr") {
      opts.addr = value;
    } else if (name == "port" || name == "files-port") {
      const auto port = util::parseInt(value);
      if (!port || *port < 0 || *port > 65535) {
        *err = "bad port " + util::quote(value);
        return std::nullopt;
      }
      (name == "port" ? opts.port : opts.filesPort) = static_cast<int>(*port);
    } else if (name == "web") {
      std::string why;
      opts.web = wire::parseListenAddress(value, &why);
      if (!opts.web) {
        *err = "bad -web address " + util::quote(value) + ": " + why;
        return std::nullopt;
      }
    } else if (name == "web-port-file") {
      opts.webPortFile = value;
    } else if (name == "agent-log") {
      opts.agentLog = value;
    } else if (name == "files") {
      opts.filesDir = value;
    } else if (name == "files-port-file") {
      opts.filesPortFile = value;
    } else if (name == "port-file") {
      opts.portFile = value;
    } else if (name == "tls-cert") {
      opts.tlsCert = value;
    } else if (name == "tls-key") {
      opts.tlsKey = value;
    } else {
      opts.recordFile = value;
    }
  }
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) {
    *err = "-tls-cert and -tls-key go together";
    return std::nullopt;
  }
  return opts;
}

}  // namespace kolv::devbackend
