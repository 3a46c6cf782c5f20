#pragma once

// Follows the agent's log file (-agent-log) and hands on the lines a developer watches for: the
// hashrate sources ("INFO: hashrate source: gpu 0 = …") and the watchdog's decisions
// ("watchdog: …"). Reading starts at the file's end; a file that is truncated or replaced is read
// again from its start. Polls on the I/O thread, twice a second.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// <utility> first: Boost 1.74's Asio headers use std::exchange without including it in C++20 mode.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kolv::devbackend {

// True for a line worth surfacing (after the logger's "YYYY/MM/DD HH:MM:SS " prefix, if any).
bool isSurfacedAgentLogLine(std::string_view line);

class AgentLogFollower : public std::enable_shared_from_this<AgentLogFollower> {
 public:
  using LineFn = std::function<void(const std::string& line)>;

  AgentLogFollower(boost::asio::io_context& ioc, std::string path, LineFn onLine);
  ~AgentLogFollower();

  void start();
  void stop();

 private:
  // Opens the file stat describes and reads on from offset; false when it cannot be opened.
  bool openAt(const struct stat& st, off_t offset);
  // Reads on from offset, dropping any line begun before.
  void restartAt(off_t offset);
  void poll();
  void schedule();

  boost::asio::steady_timer timer_;
  const std::string path_;
  LineFn onLine_;
  int fd_ = -1;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  off_t offset_ = 0;
  std::string partial_;
  bool skipping_ = false;  // inside a line too long to keep
  bool stopped_ = false;
};

}  // namespace kolv::devbackend
