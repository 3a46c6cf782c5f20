#include "shell/user_database.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kolv::shell {
namespace {

class SystemUserDatabase final : public UserDatabase {
 public:
  std::optional<Account> byName(const std::string& name) const override {
    return lookup([&](passwd* pw, char* buf, size_t size, passwd** out) {
      return ::getpwnam_r(name.c_str(), pw, buf, size, out);
    });
  }

  std::optional<Account> byUid(uint32_t uid) const override {
    return lookup([&](passwd* pw, char* buf, size_t size, passwd** out) {
      return ::getpwuid_r(static_cast<uid_t>(uid), pw, buf, size, out);
    });
  }

 private:
  // Runs one reentrant lookup, growing the string buffer while NSS asks for more room.
  template <typename Lookup>
  static std::optional<Account> lookup(Lookup&& call) {
    std::vector<char> buf(4096);
    for (;;) {
      passwd pw{};
      passwd* out = nullptr;
      const int rc = call(&pw, buf.data(), buf.size(), &out);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc == EINTR) continue;
      if (rc != 0 || out == nullptr) return std::nullopt;
      Account a;
      a.name = pw.pw_name ? pw.pw_name : "";
      a.uid = static_cast<uint32_t>(pw.pw_uid);
      a.home = pw.pw_dir ? pw.pw_dir : "";
      a.shell = pw.pw_shell ? pw.pw_shell : "";
      return a;
    }
  }
};

}  // namespace

const UserDatabase& systemUserDatabase() {
  static const SystemUserDatabase db;
  return db;
}

}  // namespace kolv::shell
