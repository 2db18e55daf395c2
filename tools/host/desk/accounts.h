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
  // The role when the password is the account's. An unknown name costs the same
  // hash as a known one, so that the time of the answer does not tell names.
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
  std::chrono::seconds wait{0};  // kLocked: until the next try is taken
};

// The failed logins of one address or one user name: how many, the last.
struct LoginFailures {
  int count = 0;
  std::chrono::steady_clock::time_point last;
};

// The key that counts an address's failures: the whole of 127/8 is one address
// (every 127.x reaches the same desk), an IPv6 /64 is one (a host has them all).
std::string FailureKey(const std::string& address);

class Sessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // After each failure of an address or a user the next try waits twice as long
  // as after the one before (1 s, 2 s, 4 s ...); after kMaxFailures it waits
  // kLockTime. Failures are forgotten kLockTime after the last.
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::minutes kLockTime{15};
  static constexpr std::chrono::hours kLifetime{12};

  explicit Sessions(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // A try is checked against both counts and counted in both before its hash is
  // checked, so that tries in parallel cannot slip past the count; a good one
  // takes back its own count and clears its user's failures, never those of the
  // address (another account's login must not let the guessing go on).
  LoginResult Login(const Accounts& accounts, const std::string& address, const std::string& name,
                    const std::string& password);
  std::optional<Session> Find(const std::string& token);
  void Logout(const std::string& token);
  // Ends every session of a user whose account was replaced or removed.
  void LogoutUser(const std::string& user);

  // How long a try under these failures must wait from now; zero when it may go.
  static std::chrono::seconds Wait(const LoginFailures& failures,
                                   std::chrono::steady_clock::time_point now);

 private:
  using FailureMap = std::map<std::string, LoginFailures>;
  static void Forget(FailureMap& map, std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  Clock clock_;
  std::map<std::string, Session> sessions_;
  FailureMap byAddress_;
  FailureMap byUser_;
};

// A random token of 32 bytes, hexadecimal.
std::string RandomToken();

}  // namespace pbx::host
