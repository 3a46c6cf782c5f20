#pragma once

// Ending a terminal the way a real terminal's hangup does.

#include <sys/types.h>

namespace kolv::shell {

// Sends SIGHUP, then SIGCONT, to every process group of the terminal session sid (the shell's own
// pid: it leads the session its PTY belongs to). Jobs a user left running in the background end
// with the terminal, as they would when an SSH connection drops; a job started with nohup ignores
// the hangup and lives on. The caller must keep sid from being reused, i.e. call this only while
// the session's leader is not yet reaped.
void hangUpSession(pid_t sid);

}  // namespace kolv::shell
