// Other accounts of this computer for tests of what one account's files do to another's
// programs. Only root can switch to them; a test that needs them skips otherwise.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace testing_support {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account of that name, when this computer has one.
inline std::optional<Account> accountNamed(const char* name) {
  const passwd* pw = getpwnam(name);
  if (!pw) return std::nullopt;
  return Account{name, pw->pw_uid, pw->pw_gid};
}

// Makes this process run under the account, for good. False when it cannot.
inline bool switchTo(const Account& account) {
  const gid_t gid = account.gid;
  return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(account.uid) == 0;
}

}  // namespace testing_support
