#pragma once

// Command-line options of kolv-devbackend.

#include <optional>
#include <string>

#include "wire/listen_address.h"

namespace kolv::devbackend {

struct Options {
  std::string addr = "127.0.0.1";
  int port = 4545;         // 0 picks a free port
  std::string portFile;    // receives the chosen port once listening
  std::string recordFile;  // every received frame, one JSON line each
  bool console = true;
  std::string tlsCert;        // PEM certificate chain: serve https and wss instead of http and ws
  std::string tlsKey;         // PEM private key of that certificate
  std::string filesDir;       // a folder of builds to serve as the update file server
  int filesPort = 0;          // its own port (0 picks a free port)
  std::string filesPortFile;  // receives that port once listening
  std::optional<wire::ListenAddress> web;  // the web console's address (off when not given)
  std::string webPortFile;                 // receives the web console's port once listening
  std::string agentLog;                    // the agent's log file, followed for a few lines
};

// Parses "-name value" and "-name=value" (one or two dashes). nullopt with the message on error;
// with *help set when -h/-help asked for the usage.
std::optional<Options> parseOptions(int argc, char** argv, std::string* err, bool* help);

// The usage listing.
std::string usage();

}  // namespace kolv::devbackend
