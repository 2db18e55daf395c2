// SPDX-License-Identifier: Apache-2.0
// Who may use the front desk: accounts in a file, each password kept only as a
// libsodium crypto_pwhash string (Argon2id, memory-hard, its own salt), and the
// sessions of those logged in, with their CSRF tokens and a limit on failed logins
// per address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pbx::host {

// desk: rooms, calls, wake-up calls; manager: also the commands to the telephones.
enum class Role { kDesk, kManager };

const char* RoleName(Role role);
std::optional<Role> ParseRole(const std::string& text);
// 1 to 32 of a-z, 0-9, '.', '_', '-'; the problem, empty when good.
std::string UserNameProblem(const std::string& name);
// At least 10 characters, at most 128.
std::string PasswordProblem(const std::string& password);

inline constexpr const char* kDefaultUsersPath = "/etc/pbxhost/users";

struct Account {
  std::string name;
  Role role = Role::kDesk;
  std::string hash;  // crypto_pwhash_str
};

// The users file: "NAME ROLE HASH" a line; written with mode 0600.
class Accounts {
 public:
  static Accounts Load(const std::string& path);  // throws std::runtime_error
  void Save(const std::string& path) const;
  // Adds or replaces; throws std::runtime_error when hashing fails (out of memory).
  void Set(const std::string& name, Role role, const std::string& password);
  // The role when the password is the account's.
  std::optional<Role> Verify(const std::string& name, const std::string& password) const;
  // False when there is no such account.
  bool Remove(const std::string& name);
  const std::vector<Account>& list() const { return accounts_; }

 private:
  std::vector<Account> accounts_;
};

struct Session {
  std::string user;
  Role role = Role::kDesk;
  std::string csrf;
  std::chrono::steady_clock::time_point expires;
};

enum class LoginOutcome { kOk, kWrong, kLocked };

struct LoginResult {
  LoginOutcome outcome = LoginOutcome::kWrong;
  std::string token;  // the session cookie's value
  Session session;
  int lockedMinutes = 0;
};

class Sessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int kMaxFailures = 5;  // per address within kLockTime, then locked
  static constexpr std::chrono::minutes kLockTime{15};
  static constexpr std::chrono::hours kLifetime{12};

  explicit Sessions(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  LoginResult Login(const Accounts& accounts, const std::string& address, const std::string& name,
                    const std::string& password);
  std::optional<Session> Find(const std::string& token);
  void Logout(const std::string& token);
  // Ends every session of a user whose account was replaced or removed.
  void LogoutUser(const std::string& user);

 private:
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point first;
  };
  std::mutex mutex_;
  Clock clock_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Failures> failures_;
};

// A random token of 32 bytes, hexadecimal.
std::string RandomToken();

}  // namespace pbx::host
