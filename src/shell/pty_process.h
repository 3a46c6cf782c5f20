#pragma once

// Starting a program on a new pseudo-terminal, the way a terminal emulator or sshd does it: the
// program leads a new session whose controlling terminal is the PTY.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolv::shell {

// A program to start: looked up on $PATH unless it holds a "/"; dir empty keeps the agent's own
// working directory; env is the whole environment ("NAME=value" entries), less the variables
// executil keeps from every child.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string dir;
  std::vector<std::string> env;
};

struct PtyProcess {
  int master = -1;  // non-blocking, close-on-exec; owned by the caller
  pid_t pid = -1;   // a child of the agent; the caller reaps it
};

// Starts spec on a new PTY of rows x cols through executil::spawn (which sets up the child like
// every other child of the agent), with the PTY as standard input, output, error and controlling
// terminal of a new session. On failure returns nullopt and the error text in err ("exec: \"su\":
// executable file not found in $PATH", "fork/exec /bin/bash: permission denied", ...).
std::optional<PtyProcess> startOnPty(const ProcessSpec& spec, uint16_t rows, uint16_t cols,
                                     std::string* err);

// Sets the window size of a PTY (pixel sizes 0); false when the ioctl fails.
bool setWindowSize(int master, uint16_t rows, uint16_t cols);

}  // namespace kolv::shell
