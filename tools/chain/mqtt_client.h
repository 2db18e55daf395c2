// SPDX-License-Identifier: Apache-2.0
// A connection to an MQTT broker (libmosquitto, MQTT 3.1.1) that keeps itself up:
// it connects in its own thread, reconnects with a growing pause after a loss, and
// hands what arrives to the caller's handlers. Both the site's forwarder and the
// centre's pbxhub use it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;
#include "common/problem.h"
#include "common/result.h"

struct mosquitto_message;

namespace pbx::chain {

// mqtt://host[:port] (1883) or mqtts://host[:port] (8883, TLS).
struct BrokerUrl {
  std::string host;
  int port = 1883;
  bool tls = false;
};
// Refused, with the reason, when the text is no such URL.
common::Result<BrokerUrl> ParseBrokerUrl(std::string_view text);

struct BrokerSettings {
  BrokerUrl url;
  std::string clientId;
  // false: the broker keeps the session (subscriptions, QoS 1 messages) while we
  // are away, which is what makes a subscription durable.
  bool cleanSession = false;
  std::optional<std::string> user;
  std::optional<std::string> password;  // never logged
  // TLS: the CA file that signs the broker's certificate (the system's store when
  // empty), and a client certificate and key when the broker asks for one.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  int keepAliveSeconds = 30;
  struct Will {
    std::string topic;
    std::string payload;
    bool retain = true;
  };
  std::optional<Will> will;
  std::chrono::milliseconds minReconnectPause{500};
  std::chrono::milliseconds maxReconnectPause{10000};
};

// The secret from the first of: the file (its first line), the environment
// variable; nullopt when neither is given. Refused when the file cannot be read.
common::Result<std::optional<std::string>> ReadSecret(const std::string& file, const char* envName);

// Called on the client's own thread; a handler may call Publish and Subscribe.
struct MqttHandlers {
  std::function<void(bool sessionPresent)> connected;
  std::function<void(std::string_view reason)> disconnected;
  std::function<void(int mid)> published;  // the broker's PUBACK of a QoS 1 message
  std::function<void(std::string_view topic, std::string_view payload)> message;
};

class MqttClient {
 public:
  MqttClient(BrokerSettings settings, MqttHandlers handlers);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets up the connection and starts the thread; the problem when it cannot work
  // (a bad TLS file, say). A broker that is not there is not an error: the thread
  // keeps trying.
  common::Problem Start();
  // Disconnects cleanly (no last will) and joins the thread.
  void Stop();

  // The message id, or nullopt when not connected or the library refused it.
  std::optional<int> Publish(std::string_view topic, std::string_view payload, int qos,
                             bool retain);
  bool Subscribe(std::string_view filter, int qos);
  bool connected() const { return connected_; }
  const BrokerSettings& settings() const { return settings_; }

 private:
  void Loop();
  void WaitBeforeReconnect(std::chrono::milliseconds pause);

  static void OnConnect(mosquitto*, void* self, int rc, int flags);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

  BrokerSettings settings_;
  MqttHandlers handlers_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace pbx::chain
