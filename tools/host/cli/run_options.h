// SPDX-License-Identifier: Apache-2.0
// The options of `run`, in the groups its --help lists them, and the forwarder's
// settings made from them.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>

#include "host/run/run_settings.h"

namespace pbx::host {

// Forwarding to the chain's centre. The broker's password is never an option: it
// comes from a file or the environment.
struct ForwardOptions {
  std::optional<std::string> url;
  std::optional<std::string> site;
  std::string ca;
  std::string cert;
  std::string key;
  std::optional<std::string> user;
  std::string passwordFile;
  int confirmTimeoutS = forward::kDefaultConfirmTimeoutS;
  int window = forward::kDefaultWindow;
};

struct RunOptions {
  RunSettings run;
  std::optional<std::string> httpListen;
  std::optional<std::string> tlsCert;
  std::optional<std::string> tlsKey;
  std::optional<std::string> users;
  std::optional<std::string> tariffs;
  ForwardOptions forward;
};

void AddSerialOptions(CLI::App* run, SerialSettings& serial);
void AddDriverOptions(CLI::App* run, RunOptions& o);
void AddKeepOptions(CLI::App* run, RunOptions& o);
void AddFrontDeskOptions(CLI::App* run, RunOptions& o);
void AddForwardOptions(CLI::App* run, ForwardOptions& o);

// The forwarder's settings (none without --forward), each option checked on its
// own already: the site is required, TLS files only with mqtts://, a client
// certificate with its key, a password only for a user, read from its file or the
// environment. One of exitcode's values.
int ForwardOf(const ForwardOptions& o, std::optional<forward::ForwardSettings>& out,
              std::ostream& err);

}  // namespace pbx::host
