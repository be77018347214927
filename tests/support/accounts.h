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

// Two accounts other than root for one test, 'nobody' and 'daemon'; nothing, with the
// reason to skip the test in `whyNot`, when this process is not root or either is missing.
struct TwoAccounts {
  Account first;
  Account second;
};
inline std::optional<TwoAccounts> twoOtherAccounts(std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = "switching accounts needs root";
    return std::nullopt;
  }
  auto first = accountNamed("nobody");
  auto second = accountNamed("daemon");
  if (!first || !second) {
    whyNot = "this computer has no accounts 'nobody' and 'daemon' to switch to";
    return std::nullopt;
  }
  return TwoAccounts{*first, *second};
}

// Makes this process run under the account, for good. False when it cannot.
inline bool switchTo(const Account& account) {
  const gid_t gid = account.gid;
  return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(account.uid) == 0;
}

}  // namespace testing_support
