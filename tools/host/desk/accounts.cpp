// SPDX-License-Identifier: Apache-2.0
#include "host/desk/accounts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

// A hash of a random password with the parameters of Set, checked for unknown names.
const std::string& DummyHash() {
  static const std::string hash = [] {
    InitSodium();
    const std::string password = RandomToken();
    char text[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str(text, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
      throw std::runtime_error("not enough memory to hash the password");
    return std::string(text);
  }();
  return hash;
}

std::optional<Role> Accounts::Verify(const std::string& name, const std::string& password) const {
  InitSodium();
  const auto it = std::find_if(accounts_.begin(), accounts_.end(),
                               [&](const Account& a) { return a.name == name; });
  const std::string& hash = it == accounts_.end() ? DummyHash() : it->hash;
  const bool good = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  if (!good || it == accounts_.end()) return std::nullopt;
  return it->role;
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

std::string FailureKey(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127 ? "127.0.0.0/8" : address;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return FailureKey(text);
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "127.0.0.0/8";  // the same machine
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

std::chrono::seconds Sessions::Wait(const LoginFailures& failures,
                                    std::chrono::steady_clock::time_point now) {
  if (failures.count == 0 || now - failures.last >= kLockTime) return std::chrono::seconds(0);
  const std::chrono::steady_clock::duration delay =
      failures.count >= kMaxFailures ? std::chrono::steady_clock::duration(kLockTime)
                                     : kFirstDelay * (1 << (failures.count - 1));
  const auto left = failures.last + delay - now;
  return left.count() <= 0 ? std::chrono::seconds(0)
                           : std::chrono::ceil<std::chrono::seconds>(left);
}

void Sessions::Forget(FailureMap& map, std::chrono::steady_clock::time_point now) {
  std::erase_if(map, [&](const auto& entry) { return now - entry.second.last >= kLockTime; });
}

LoginResult Sessions::Login(const Accounts& accounts, const std::string& address,
                            const std::string& name, const std::string& password) {
  const std::string key = FailureKey(address);
  std::chrono::steady_clock::time_point before;  // the address's last failure before this try
  std::chrono::steady_clock::time_point tried;
  {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    Forget(byAddress_, now);
    Forget(byUser_, now);
    LoginFailures& byAddress = byAddress_[key];
    LoginFailures& byUser = byUser_[name];
    const std::chrono::seconds wait = std::max(Wait(byAddress, now), Wait(byUser, now));
    if (wait.count() > 0) {
      LoginResult locked;
      locked.outcome = LoginOutcome::kLocked;
      locked.wait = wait;
      return locked;
    }
    before = byAddress.last;
    tried = now;
    for (LoginFailures* f : {&byAddress, &byUser}) {
      ++f->count;
      f->last = now;
    }
  }
  // The hash is checked outside the lock: it takes a while, on purpose.
  const std::optional<Role> role = accounts.Verify(name, password);
  if (!role) return {};
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (const auto it = byAddress_.find(key); it != byAddress_.end()) {
    if (--it->second.count <= 0) {
      byAddress_.erase(it);
    } else if (it->second.last == tried) {
      it->second.last = before;  // no other try came meanwhile
    }
  }
  byUser_.erase(name);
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
