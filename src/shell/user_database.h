#pragma once

// The user database as the remote shell needs it (accounts by name and by uid), behind an
// interface so tests can describe accounts without touching the host's own database.

#include <cstdint>
#include <optional>
#include <string>

namespace kolv::shell {

struct Account {
  std::string name;
  uint32_t uid = 0;
  std::string home;
  std::string shell;
};

class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  // The account with this name, or nullopt when the database does not know it.
  virtual std::optional<Account> byName(const std::string& name) const = 0;
  // The account with this uid, or nullopt when the database does not know it.
  virtual std::optional<Account> byUid(uint32_t uid) const = 0;
};

// The host's database through NSS (getpwnam_r/getpwuid_r): /etc/passwd, LDAP, sssd, ...
const UserDatabase& systemUserDatabase();

}  // namespace kolv::shell
