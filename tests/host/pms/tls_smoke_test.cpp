// SPDX-License-Identifier: Apache-2.0
// The PMS link in TLS, in real time over loopback: pbxhost connecting to a PMS
// that serves TLS, and listening for one that connects in TLS; a certificate the
// CA file did not sign never brings the link up. Certificates made with the
// openssl program (skipped without it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/pms/pms_link.h"
#include "host/pms/tls_bridge.h"
#include "host/store/store.h"
#include "pms/tcp.h"
#include "pmssim/pms_side.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using Clock = std::chrono::steady_clock;

bool MakeCertificate(const std::string& dir, const std::string& name) {
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "
      "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/" + name + ".key -out " + dir + "/" + name + ".crt >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The PMS on a thread: it serves TLS at a port, or connects to one in TLS.
class TlsPms {
 public:
  TlsPms(bool listens, int port, PmsTls tls) : listens_(listens), port_(port), tls_(tls) {
    std::string error;
    if (listens) {
      listener_ = pms::ListenTcp({"127.0.0.1", 0}, error);
      port_ = pms::LocalPort(listener_);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsPms() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) pms::CloseSocket(listener_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    pmssim::PmsOptions options;
    options.link.role = pms::LinkRole::kPms;
    options.link.weStart = true;
    pmssim::PmsSide side(options, [](const std::string&) {});
    while (!stop_) {
      std::string error;
      int fd = listens_
                   ? pms::AcceptTcp(listener_, {}, 100, nullptr, nullptr)
                   : pms::ConnectTcp({"127.0.0.1", static_cast<std::uint16_t>(port_)}, error, 500);
      if (fd < 0) {
        if (!listens_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const std::unique_ptr<TlsBridge> bridge =
          TlsBridge::Open(fd, listens_, tls_, "127.0.0.1", error);
      if (bridge) pms::RunConnection(bridge->fd(), side, stop_, nullptr, 20);
    }
  }
  bool listens_;
  int port_;
  PmsTls tls_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool AliveWithin(const PmsLink& link, int ms) {
  for (const auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
    if (link.View().state == "alive") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct TlsCase {
  const char* name;
  bool pbxhostListens;
  bool trusted;  // the CA file is the peer's own certificate
};
void PrintTo(const TlsCase& c, std::ostream* out) {
  *out << c.name;
}
class PmsTlsSmoke : public testing::TestWithParam<TlsCase> {};

TEST_P(PmsTlsSmoke, TheLinkComesUpOnlyWithATrustedCertificate) {
  test::TempDir dir;
  if (!MakeCertificate(dir.path(), "pms") || !MakeCertificate(dir.path(), "host") ||
      !MakeCertificate(dir.path(), "other")) {
    GTEST_SKIP() << "the openssl program cannot make a certificate here";
  }
  { Store made(dir.File("host.db")); }
  const TlsCase& c = GetParam();
  // The CA file each side checks the other with: the PMS's own (self-signed)
  // certificate, or another one.
  const std::string ca = dir.File(c.trusted ? "pms.crt" : "other.crt");
  PmsConfig config;
  config.engine.swapAtStart = pms::SwapAtStart::kNever;
  config.reconnectMs = 200;
  config.tls.on = true;
  std::unique_ptr<TlsPms> peer;
  if (c.pbxhostListens) {
    // pbxhost serves its certificate and asks the PMS for one signed by the CA file.
    config.listen = "127.0.0.1:0";
    config.tls = {true, ca, dir.File("host.crt"), dir.File("host.key")};
  } else {
    config.tls.ca = ca;
    peer = std::make_unique<TlsPms>(true, 0,
                                    PmsTls{true, "", dir.File("pms.crt"), dir.File("pms.key")});
    config.connect = "127.0.0.1:" + std::to_string(peer->port());
  }
  std::FILE* quiet = std::getenv("PBX_TEST_VERBOSE") ? stderr : std::fopen("/dev/null", "w");
  Console console(quiet);
  PmsLink link(config, dir.File("host.db"), console);
  ASSERT_EQ(link.Start(), "");
  if (c.pbxhostListens) {
    peer = std::make_unique<TlsPms>(
        false, link.listenPort(),
        PmsTls{true, dir.File("host.crt"), dir.File("pms.crt"), dir.File("pms.key")});
  }
  EXPECT_EQ(AliveWithin(link, c.trusted ? 10000 : 1500), c.trusted);
  link.Stop();
  peer.reset();
  if (quiet != stderr) std::fclose(quiet);
}

INSTANTIATE_TEST_SUITE_P(Ways, PmsTlsSmoke,
                         testing::Values(TlsCase{"PbxhostConnects", false, true},
                                         TlsCase{"PbxhostConnectsToAnUntrustedPms", false, false},
                                         TlsCase{"PbxhostListens", true, true},
                                         TlsCase{"PbxhostListensToAnUntrustedPms", true, false}),
                         [](const testing::TestParamInfo<TlsCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(TlsProblem, ListeningNeedsACertificate_FilesMustBeThere) {
  EXPECT_EQ(TlsProblem({false, "", "", ""}, true), "");
  EXPECT_EQ(TlsProblem({true, "", "", ""}, false), "");  // the system's store
  EXPECT_NE(TlsProblem({true, "", "", ""}, true), "");
  EXPECT_NE(TlsProblem({true, "", "/x.crt", ""}, false), "");
  EXPECT_EQ(TlsProblem({true, "/nonexistent/ca.pem", "", ""}, false),
            "cannot read /nonexistent/ca.pem");
}

}  // namespace
}  // namespace pbx::host
