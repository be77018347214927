// The password of a database: its slow hash in _dao_security and the check at open.
#include "dao/internal.h"

#include <sodium.h>

#include <optional>
#include <set>
#include <string>

namespace dao {

namespace detail {

std::optional<std::string> passwordIn(const std::string& s) {
  auto pos = lower(s).find(";pwd=");
  if (pos == std::string::npos) return std::nullopt;
  std::string rest = s.substr(pos + 5);
  auto end = rest.find(';');
  return end == std::string::npos ? rest : rest.substr(0, end);
}

std::string hashPassword(const std::string& password) {
  if (sodium_init() < 0) fail(err::Unexpected, "The password library could not start.");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    fail(err::Unexpected, "The password could not be stored.");
  return out;
}

namespace {

bool verifyPassword(const std::string& hash, const std::string& password) {
  // The hash is made slow on purpose; a pair verified once is not worked out again.
  static std::set<std::pair<std::string, std::string>> verified;
  if (verified.count({hash, password})) return true;
  if (sodium_init() < 0) return false;
  if (crypto_pwhash_str_verify(hash.c_str(), password.c_str(), password.size()) != 0) return false;
  verified.insert({hash, password});
  return true;
}

}  // namespace

void checkPassword(sqlite3* db, const std::string& connect) {
  if (!tableExists(db, kSecurityTable)) return;
  Stmt st(db, std::string("SELECT hash FROM ") + kSecurityTable);
  if (!st.step()) return;
  std::string hash = st.text(0);
  auto given = passwordIn(connect);
  if (!given || !verifyPassword(hash, *given)) fail(err::NotValidPassword, "Not a valid password.");
}

}  // namespace detail

}  // namespace dao
