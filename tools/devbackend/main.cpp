// kolv-devbackend: a small backend for trying the agent on one machine and for end-to-end tests.

#include <fmt/format.h>

// <utility> first: Boost 1.74 Asio headers use std::exchange without including it (C++20).
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "agent_log.h"
#include "backend.h"
#include "console.h"
#include "file_server.h"
#include "options.h"
#include "server.h"
#include "web/web_console.h"
#include "web/web_server.h"

namespace kd = kolv::devbackend;

namespace {

// Written beside the target and renamed, so a test polling the file never reads half a number.
bool writePortFile(const std::string& path, unsigned short port) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return false;
  const bool ok = std::fprintf(f, "%u\n", port) > 0;
  if (std::fclose(f) != 0 || !ok) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string err;
  bool help = false;
  const auto opts = kd::parseOptions(argc, argv, &err, &help);
  if (!opts) {
    if (help) {
      std::fputs(kd::usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "kolv-devbackend: %s\n%s", err.c_str(), kd::usage().c_str());
    return 2;
  }

  kd::asio::io_context ioc(1);
  kd::Backend backend;
  backend.post = [&ioc](std::function<void()> fn) { kd::asio::post(ioc, std::move(fn)); };
  if (!opts->recordFile.empty() && !backend.recorder.open(opts->recordFile, &err)) {
    std::fprintf(stderr, "kolv-devbackend: cannot open %s: %s\n", opts->recordFile.c_str(),
                 err.c_str());
    return 1;
  }
  std::optional<boost::asio::ssl::context> tls;
  if (!opts->tlsCert.empty()) {
    tls.emplace(boost::asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(opts->tlsCert, ec);
    if (!ec) tls->use_private_key_file(opts->tlsKey, boost::asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "kolv-devbackend: cannot load %s and %s: %s\n", opts->tlsCert.c_str(),
                   opts->tlsKey.c_str(), ec.message().c_str());
      return 1;
    }
  }
  auto listener = std::make_shared<kd::Listener>(ioc, backend, tls ? &*tls : nullptr);
  if (!listener->listen(opts->addr, static_cast<unsigned short>(opts->port), &err)) {
    std::fprintf(stderr, "kolv-devbackend: cannot listen on %s:%d: %s\n", opts->addr.c_str(),
                 opts->port, err.c_str());
    return 1;
  }
  const unsigned short port = listener->port();
  if (!opts->portFile.empty() && !writePortFile(opts->portFile, port)) {
    std::fprintf(stderr, "kolv-devbackend: cannot write %s\n", opts->portFile.c_str());
    return 1;
  }

  // The update file server: plain http on a port of its own, as agents fetch builds apart from
  // their backend connection.
  std::shared_ptr<kd::Listener> files;
  if (!opts->filesDir.empty()) {
    backend.filesDir = opts->filesDir;
    files = std::make_shared<kd::Listener>(
        ioc, backend, nullptr, [&backend](const kd::HttpRequest& req) {
          return kd::serveBuildFile(backend.filesDir, req, backend.printer);
        });
    if (!files->listen(opts->addr, static_cast<unsigned short>(opts->filesPort), &err)) {
      std::fprintf(stderr, "kolv-devbackend: cannot listen on %s:%d: %s\n", opts->addr.c_str(),
                   opts->filesPort, err.c_str());
      return 1;
    }
    const bool v6 = opts->addr.find(':') != std::string::npos;
    backend.filesBase = fmt::format("http://{}{}{}:{}{}", v6 ? "[" : "", opts->addr, v6 ? "]" : "",
                                    files->port(), kd::kFilesPath);
    if (!opts->filesPortFile.empty() && !writePortFile(opts->filesPortFile, files->port())) {
      std::fprintf(stderr, "kolv-devbackend: cannot write %s\n", opts->filesPortFile.c_str());
      return 1;
    }
  }

  // The web console: the page and its own WebSocket on an address of their own.
  kd::web::WebConsole webConsole(backend);
  backend.hub.watcher = &webConsole;
  std::shared_ptr<kd::web::WebServer> web;
  if (opts->web) {
    web = std::make_shared<kd::web::WebServer>(ioc, webConsole);
    if (!web->listen(*opts->web, &err)) {
      std::fprintf(stderr, "kolv-devbackend: cannot listen on %s for the web console: %s\n",
                   opts->web->string().c_str(), err.c_str());
      return 1;
    }
    if (!opts->webPortFile.empty() && !writePortFile(opts->webPortFile, web->port())) {
      std::fprintf(stderr, "kolv-devbackend: cannot write %s\n", opts->webPortFile.c_str());
      return 1;
    }
  }
  std::shared_ptr<kd::AgentLogFollower> agentLog;
  if (!opts->agentLog.empty()) {
    webConsole.setAgentLogFollowed(true);
    agentLog = std::make_shared<kd::AgentLogFollower>(
        ioc, opts->agentLog, [&backend, &webConsole](const std::string& line) {
          backend.printer.line("agent log: " + line);
          webConsole.agentLogLine(line);
        });
  }

  kd::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  backend.shutdown = [&] {
    backend.printer.line("stopping");
    signals.cancel();
    listener->stop();
    if (files) files->stop();
    if (web) web->stop();
    if (agentLog) agentLog->stop();
    backend.hub.dropAll();
    ioc.stop();
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) backend.shutdown();
  });

  listener->start();
  if (files) {
    files->start();
    backend.printer.line(fmt::format("serving the builds in {} at {} (an agent's KOLV_FILES_BASE)",
                                     backend.filesDir, backend.filesBase));
  }
  backend.printer.line(fmt::format("kolv-devbackend listening on {}:{} (agents: {}://{}:{}/agent)",
                                   opts->addr, port, tls ? "wss" : "ws", opts->addr, port));
  if (web) {
    web->start();
    kolv::wire::ListenAddress shown = *opts->web;
    shown.port = web->port();
    backend.printer.line(fmt::format(
        "web console: http://{}/ (for development on this machine, not a production backend)",
        shown.string()));
    if (!web->loopback()) {
      backend.printer.line(fmt::format(
          "WARNING: the web console on {} is open to the network: it has no login, and whoever "
          "reaches it runs commands as root on every connected rig; bind it to 127.0.0.1",
          shown.string()));
    }
  }
  if (agentLog) {
    agentLog->start();
    backend.printer.line("following the agent log " + opts->agentLog +
                         " (hashrate sources and watchdog lines)");
  }
  kd::Console console(backend);
  if (opts->console) {
    backend.printer.line("type help for the console commands");
    console.start();
  }
  ioc.run();
  console.stop();
  return 0;
}
