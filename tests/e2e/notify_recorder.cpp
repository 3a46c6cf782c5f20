// Listens as a service manager's notification socket does: a Unix datagram socket at the path
// given, each datagram written to standard output one line per assignment, prefixed with the
// milliseconds of the monotonic clock at its arrival ("1234 READY=1"). Runs until killed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, argv[1]);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) continue;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long ms = ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    std::string msg(buf, static_cast<size_t>(n));
    size_t start = 0;
    while (start <= msg.size()) {
      size_t end = msg.find('\n', start);
      if (end == std::string::npos) end = msg.size();
      if (end > start) std::printf("%lld %s\n", ms, msg.substr(start, end - start).c_str());
      start = end + 1;
    }
  }
}
