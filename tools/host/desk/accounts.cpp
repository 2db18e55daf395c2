// SPDX-License-Identifier: Apache-2.0
#include "host/desk/accounts.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pbx::host {

namespace {

void InitSodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

const char* RoleName(Role role) {
  return role == Role::kManager ? "manager" : "desk";
}

std::optional<Role> ParseRole(const std::string& text) {
  if (text == "desk") return Role::kDesk;
  if (text == "manager") return Role::kManager;
  return std::nullopt;
}

std::string UserNameProblem(const std::string& name) {
  const bool good =
      !name.empty() && name.size() <= 32 &&
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
  return good ? "" : "a user name is 1 to 32 of a-z, 0-9, '.', '_' and '-', not '" + name + "'";
}

std::string PasswordProblem(const std::string& password) {
  if (password.size() < 10) return "a password needs at least 10 characters";
  if (password.size() > 128) return "a password has at most 128 characters";
  return {};
}

Accounts Accounts::Load(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(path + ": cannot read the users file");
  Accounts accounts;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Account a;
    std::string role;
    if (!(words >> a.name >> role >> a.hash) || !UserNameProblem(a.name).empty() ||
        !ParseRole(role) || a.hash.rfind("$argon2", 0) != 0)
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": not a line NAME ROLE HASH of `pbxhost user add`");
    a.role = *ParseRole(role);
    accounts.accounts_.push_back(std::move(a));
  }
  return accounts;
}

void Accounts::Save(const std::string& path) const {
  // Written beside and renamed, readable by its owner alone.
  const std::string temporary = path + ".new";
  const mode_t old = umask(077);
  {
    std::ofstream file(temporary, std::ios::trunc);
    umask(old);
    if (!file) throw std::runtime_error(temporary + ": cannot write the users file");
    file << "# pbxhost front-desk users: NAME ROLE HASH (pbxhost user add)\n";
    for (const Account& a : accounts_)
      file << a.name << ' ' << RoleName(a.role) << ' ' << a.hash << '\n';
    if (!file.flush()) throw std::runtime_error(temporary + ": cannot write the users file");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    throw std::runtime_error(path + ": cannot replace the users file");
}

void Accounts::Set(const std::string& name, Role role, const std::string& password) {
  InitSodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("not enough memory to hash the password");
  for (Account& a : accounts_) {
    if (a.name == name) {
      a.role = role;
      a.hash = hash;
      return;
    }
  }
  accounts_.push_back({name, role, hash});
}

std::optional<Role> Accounts::Verify(const std::string& name, const std::string& password) const {
  InitSodium();
  for (const Account& a : accounts_) {
    if (a.name == name &&
        crypto_pwhash_str_verify(a.hash.c_str(), password.data(), password.size()) == 0)
      return a.role;
  }
  return std::nullopt;
}

bool Accounts::Remove(const std::string& name) {
  const auto it = std::find_if(accounts_.begin(), accounts_.end(),
                               [&](const Account& a) { return a.name == name; });
  if (it == accounts_.end()) return false;
  accounts_.erase(it);
  return true;
}

std::string RandomToken() {
  InitSodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

LoginResult Sessions::Login(const Accounts& accounts, const std::string& address,
                            const std::string& name, const std::string& password) {
  const auto now = clock_();
  {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(address);
    if (it != failures_.end() && now - it->second.first >= kLockTime) failures_.erase(it);
    it = failures_.find(address);
    if (it != failures_.end() && it->second.count >= kMaxFailures) {
      const auto left = kLockTime - (now - it->second.first);
      LoginResult locked;
      locked.outcome = LoginOutcome::kLocked;
      locked.lockedMinutes =
          static_cast<int>(std::chrono::ceil<std::chrono::minutes>(left).count());
      return locked;
    }
  }
  // The hash is checked outside the lock: it takes a while, on purpose.
  const std::optional<Role> role = accounts.Verify(name, password);
  std::lock_guard lock(mutex_);
  if (!role) {
    Failures& f = failures_[address];
    if (f.count == 0) f.first = now;
    ++f.count;
    return {};
  }
  failures_.erase(address);
  LoginResult ok;
  ok.outcome = LoginOutcome::kOk;
  ok.token = RandomToken();
  ok.session = Session{name, *role, RandomToken(), now + kLifetime};
  sessions_[ok.token] = ok.session;
  return ok;
}

std::optional<Session> Sessions::Find(const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  if (clock_() >= it->second.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void Sessions::Logout(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

void Sessions::LogoutUser(const std::string& user) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user == user; });
}

}  // namespace pbx::host
