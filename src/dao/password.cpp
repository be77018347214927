// The password of a database: its slow hash in _dao_security and the check at open. No
// copy of a password outlives the call that was given it: the copies the layer makes are
// wiped, and what is remembered of a password that passed is a keyed digest.
#include "dao/internal.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace dao {

namespace detail {

namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// A random key of this process's own, so that a digest kept in memory cannot be checked
// against guessed passwords elsewhere. Call only after sodium_init.
const std::array<unsigned char, crypto_generichash_KEYBYTES>& digestKey() {
  static const auto key = [] {
    std::array<unsigned char, crypto_generichash_KEYBYTES> k;
    crypto_generichash_keygen(k.data());
    return k;
  }();
  return key;
}

// The keyed digest of a password together with the stored hash it was checked against.
Digest digestOf(const std::string& hash, const Secret& password) {
  Digest d;
  crypto_generichash_state state;
  crypto_generichash_init(&state, digestKey().data(), digestKey().size(), d.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
  const unsigned char separator = 0;  // a stored hash holds no zero byte
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.str().data()), password.str().size());
  crypto_generichash_final(&state, d.data(), d.size());
  sodium_memzero(&state, sizeof state);
  return d;
}

// The hash is slow on purpose, so it is worked out as seldom as can be: a password that
// passed for a stored hash once, or that the hash was made from in this process, passes
// again without the hash being worked out a second time.
std::set<Digest>& passedPasswords() {
  static std::set<Digest> passed;
  return passed;
}

std::uint64_t& slowHashes() {
  static std::uint64_t count = 0;
  return count;
}

bool verifyPassword(const std::string& hash, const Secret& password) {
  if (sodium_init() < 0) return false;
  Digest d = digestOf(hash, password);
  if (passedPasswords().count(d)) return true;
  ++slowHashes();
  if (crypto_pwhash_str_verify(hash.c_str(), password.str().c_str(), password.str().size()) != 0) return false;
  passedPasswords().insert(d);
  return true;
}

}  // namespace

Secret::~Secret() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::unique_ptr<Secret> passwordIn(const std::string& connect) {
  // Found without a lower-case copy of the whole string, which would hold the password too.
  static const std::string key = ";pwd=";
  auto at = std::search(connect.begin(), connect.end(), key.begin(), key.end(), [](char c, char k) {
    return ascii::toLower(c) == k;
  });
  if (at == connect.end()) return nullptr;
  std::string_view rest(connect);
  rest.remove_prefix(static_cast<size_t>(at - connect.begin()) + key.size());
  return std::make_unique<Secret>(rest.substr(0, rest.find(';')));
}

std::string hashPassword(const Secret& password) {
  if (sodium_init() < 0) fail(err::Unexpected, "The password library could not start.");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.str().c_str(), password.str().size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    fail(err::Unexpected, "The password could not be stored.");
  ++slowHashes();
  passedPasswords().insert(digestOf(out, password));  // the file just made opens without a second slow hash
  return out;
}

void checkPassword(sqlite3* db, const std::string& connect) {
  if (!tableExists(db, kSecurityTable)) return;
  Stmt st(db, std::string("SELECT hash FROM ") + kSecurityTable);
  if (!st.step()) return;
  std::string hash = st.text(0);
  auto given = passwordIn(connect);
  if (!given || !verifyPassword(hash, *given)) fail(err::NotValidPassword, "Not a valid password.");
}

}  // namespace detail

std::uint64_t passwordHashesWorkedOut() { return detail::slowHashes(); }

}  // namespace dao
