// SPDX-License-Identifier: Apache-2.0
#include "chain/mqtt_client.h"

#include <mosquitto.h>

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace pbx::chain {
namespace {

// mosquitto_lib_init once per process, before the first client.
void InitLibrary() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

}  // namespace

common::Result<BrokerUrl> ParseBrokerUrl(std::string_view text) {
  BrokerUrl url;
  if (text.starts_with("mqtt://")) {
    text.remove_prefix(7);
  } else if (text.starts_with("mqtts://")) {
    text.remove_prefix(8);
    url.tls = true;
    url.port = 8883;
  } else {
    return common::Refused{"the broker's address must start with mqtt:// or mqtts://"};
  }
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.find_first_of("/?#@") != std::string_view::npos) {
    return common::Refused{
        "the broker's address is mqtt[s]://host[:port], nothing more (user and password are "
        "settings)"};
  }
  std::string_view host = text;
  // [v6 address]:port, or host:port.
  std::size_t colon = std::string_view::npos;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return common::Refused{"an IPv6 address in the broker's address needs its closing ]"};
    }
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        return common::Refused{"the broker's address has something after its host"};
      }
      colon = close + 1;
    }
  } else {
    colon = text.rfind(':');
    if (colon != std::string_view::npos) host = text.substr(0, colon);
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    int value = 0;
    const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || failure != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535) {
      return common::Refused{"the broker's port must be a number from 1 to 65535"};
    }
    url.port = value;
  }
  if (host.empty()) {
    return common::Refused{"the broker's address has no host"};
  }
  url.host = std::string(host);
  return url;
}

common::Result<std::optional<std::string>> ReadSecret(const std::string& file,
                                                      const char* envName) {
  if (!file.empty()) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      return common::Refused{"cannot read the secret file " + file};
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(line);
  }
  if (envName != nullptr) {
    if (const char* value = std::getenv(envName); value != nullptr)
      return std::optional<std::string>(value);
  }
  return std::optional<std::string>();
}

MqttClient::MqttClient(BrokerSettings settings, MqttHandlers handlers)
    : settings_(std::move(settings)), handlers_(std::move(handlers)) {}

MqttClient::~MqttClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

common::Problem MqttClient::Start() {
  InitLibrary();
  mosq_ = mosquitto_new(settings_.clientId.c_str(), settings_.cleanSession, this);
  if (mosq_ == nullptr)
    return "cannot make an MQTT client (client id \"" + settings_.clientId + "\")";
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_with_flags_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  if (settings_.user) {
    const char* password = settings_.password ? settings_.password->c_str() : nullptr;
    if (mosquitto_username_pw_set(mosq_, settings_.user->c_str(), password) != MOSQ_ERR_SUCCESS)
      return "the broker's user name cannot be used";
  }
  if (settings_.url.tls) {
    const char* ca = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
    const char* cert = settings_.certFile.empty() ? nullptr : settings_.certFile.c_str();
    const char* key = settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str();
    int rc = MOSQ_ERR_SUCCESS;
    if (ca == nullptr) {
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc == MOSQ_ERR_SUCCESS && cert != nullptr)
        rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", cert, key, nullptr);
    } else {
      rc = mosquitto_tls_set(mosq_, ca, nullptr, cert, key, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS)
      return std::string("the broker's TLS settings cannot be used: ") + mosquitto_strerror(rc);
  }
  if (settings_.will) {
    const auto& will = *settings_.will;
    if (mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                           will.payload.data(), 1, will.retain) != MOSQ_ERR_SUCCESS)
      return "the last will cannot be set";
  }
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return std::nullopt;
}

void MqttClient::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();  // the loop disconnects on its way out
}

void MqttClient::WaitBeforeReconnect(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause, [this] { return stop_.load(); });
}

void MqttClient::Loop() {
  bool everConnected = false;
  std::chrono::milliseconds pause = settings_.minReconnectPause;
  while (!stop_) {
    const int rc = everConnected
                       ? mosquitto_reconnect(mosq_)
                       : mosquitto_connect(mosq_, settings_.url.host.c_str(), settings_.url.port,
                                           settings_.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      if (handlers_.disconnected) handlers_.disconnected(mosquitto_strerror(rc));
      WaitBeforeReconnect(pause);
      pause = std::min(pause * 2, settings_.maxReconnectPause);
      continue;
    }
    everConnected = true;
    // Network traffic until the connection fails or we are stopped.
    int loop = MOSQ_ERR_SUCCESS;
    while (!stop_ && loop == MOSQ_ERR_SUCCESS) {
      loop = mosquitto_loop(mosq_, 100, 1);
      if (connected_) pause = settings_.minReconnectPause;
    }
    if (stop_) break;
    connected_ = false;
    WaitBeforeReconnect(pause);
    pause = std::min(pause * 2, settings_.maxReconnectPause);
  }
  if (connected_) {
    mosquitto_disconnect(mosq_);
    // Let the DISCONNECT go out.
    for (int i = 0; i < 10 && mosquitto_want_write(mosq_); ++i)
      mosquitto_loop(mosq_, 10, 1);
    connected_ = false;
  }
}

std::optional<int> MqttClient::Publish(std::string_view topic, std::string_view payload, int qos,
                                       bool retain) {
  if (!connected_) return std::nullopt;
  int mid = 0;
  const std::string topicText(topic);
  if (mosquitto_publish(mosq_, &mid, topicText.c_str(), static_cast<int>(payload.size()),
                        payload.data(), qos, retain) != MOSQ_ERR_SUCCESS)
    return std::nullopt;
  return mid;
}

bool MqttClient::Subscribe(std::string_view filter, int qos) {
  const std::string text(filter);
  return mosquitto_subscribe(mosq_, nullptr, text.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc, int flags) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    client->connected_ = false;
    if (client->handlers_.disconnected)
      client->handlers_.disconnected(mosquitto_connack_string(rc));
    return;
  }
  client->connected_ = true;
  if (client->handlers_.connected) client->handlers_.connected((flags & 1) != 0);
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  client->connected_ = false;
  if (client->handlers_.disconnected)
    client->handlers_.disconnected(rc == 0 ? "disconnected" : mosquitto_strerror(rc));
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* client = static_cast<MqttClient*>(self);
  if (client->handlers_.published) client->handlers_.published(mid);
}

void MqttClient::OnMessage(mosquitto*, void* self, const struct mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (!client->handlers_.message || message->topic == nullptr) return;
  const std::string_view payload(
      static_cast<const char*>(message->payload),
      message->payload == nullptr ? 0 : static_cast<std::size_t>(message->payloadlen));
  client->handlers_.message(message->topic, payload);
}

}  // namespace pbx::chain
