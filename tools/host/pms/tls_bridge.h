// SPDX-License-Identifier: Apache-2.0
// TLS on the PMS link (OpenSSL). The link's loop reads and writes a plain socket;
// a bridge wraps the connection to the PMS in TLS and hands the loop the plain end
// of a local socket pair, moving the bytes between the two on a thread of its own
// until either side closes.
//
// pbxhost connecting: the PMS's certificate is checked against the CA file (else
// the system's store) and its name or address against the one connected to;
// with a certificate and key of its own, pbxhost shows them when asked.
// pbxhost listening: it shows its certificate and key; with a CA file, the PMS must
// show a certificate signed by it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace pbx::host {

struct PmsTls {
  bool on = false;
  std::string ca;    // PEM; connecting: empty for the system's store
  std::string cert;  // PEM; needed when listening
  std::string key;
};

class TlsBridge {
 public:
  // Takes the connected socket (closed on failure too); null with the reason in
  // error when the handshake or a file fails.
  static std::unique_ptr<TlsBridge> Open(int tcp, bool server, const PmsTls& tls,
                                         const std::string& peerHost, std::string& error);
  ~TlsBridge();
  TlsBridge(const TlsBridge&) = delete;
  TlsBridge& operator=(const TlsBridge&) = delete;

  // The plain end, for the link's loop (which closes it).
  int fd() const { return plain_; }

 private:
  struct Ssl;
  TlsBridge(int tcp, std::unique_ptr<Ssl> ssl, int plain, int inner);
  void Pump();

  int tcp_;
  std::unique_ptr<Ssl> ssl_;
  int plain_;
  int inner_;
  std::thread thread_;
};

// A problem with the settings (a listening link without a certificate, a file
// that cannot be read), or "".
std::string TlsProblem(const PmsTls& tls, bool server);

}  // namespace pbx::host
