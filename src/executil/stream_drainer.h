#pragma once

// Output pipes of answered commands that a background program still holds ("miner --daemon &",
// "nohup prog &" with a pipe as output). Closing them would kill that program with SIGPIPE at its
// next write, so one thread reads and discards what arrives until the holders close them.

#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kolv::executil {

class StreamDrainer {
 public:
  // At most maxPipes pipes are held at once.
  explicit StreamDrainer(size_t maxPipes);
  // Closes every pipe still held and ends the thread.
  ~StreamDrainer();
  StreamDrainer(const StreamDrainer&) = delete;
  StreamDrainer& operator=(const StreamDrainer&) = delete;

  // Takes fd (the read end of a pipe) over. When maxPipes are already held, fd is closed at once
  // and a line is logged: the programs that have held their pipes longest are the most likely to
  // be the rig's own daemons, so the newcomer is the one refused. The thread runs only while it
  // holds pipes.
  void adopt(int fd);

  // The pipes held now.
  size_t size() const;
  // True while the thread runs.
  bool threadRunning() const;

 private:
  void loop();
  void wakeLocked();

  const size_t maxPipes_;
  mutable std::mutex mu_;
  int wake_ = -1;  // an eventfd that brings the thread back from poll; open while the thread runs
  std::vector<int> incoming_;  // adopted, not yet taken by the thread
  size_t held_ = 0;            // incoming_ plus the thread's own
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The drainer Run hands its leftover pipes to (at most 128 pipes).
StreamDrainer& backgroundDrainer();

}  // namespace kolv::executil
