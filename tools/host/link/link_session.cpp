// SPDX-License-Identifier: Apache-2.0
#include "host/link/link_session.h"

#include "host/link/settings.h"

namespace pbx::host {

LinkConfig DefaultLinkConfig() {
  LinkConfig link;
  link.serial.baud = kDefaultBaud;
  link.serial.readTimeoutMs = kDefaultReadTimeoutMs;
  link.driver.maxRetries = kDefaultMaxRetries;
  link.driver.responseTimeout = kDefaultResponseTimeoutS;
  link.driver.portNumber = kDefaultPortNumber;
  link.libraryPath = DefaultDriverPath();
  return link;
}

LinkSession::LinkSession(const LinkConfig& config, Console& console) {
  if (const std::string error = library_.Load(config.libraryPath); !error.empty()) {
    throw std::runtime_error("cannot load the driver: " + error);
  }
  store_ = std::make_unique<Store>(config.databasePath);
  // A command queued by another process is picked up within a quarter of a second
  // more; the driver's pass, which paces the records, no longer reads the file.
  store_->CheckQueueEvery(std::chrono::milliseconds(250));
  port_ = MakeSerialPort(config.serial);
  host_ = std::make_unique<Host>(*store_, *port_, console, config.driver,
                                 config.serial.readTimeoutMs, config.host);
  runner_ = std::make_unique<LinkRunner>(*host_, *port_, console, library_.run(), config.timings);
}

LinkSession::~LinkSession() {
  runner_->Stop();
  runner_->Join();
}

}  // namespace pbx::host
