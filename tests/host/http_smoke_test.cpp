// The front desk over a real loopback socket: cpp-httplib's side of the routes,
// the headers, the board's files and a live event stream. Real time: smoke.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "http_server.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

TEST(HttpSmoke, LoopbackServer_AnswersTheApiTheBoardAndStreamsEvents) {
  test::TempDir dir;
  { std::ofstream(dir.File("index.html")) << "<!doctype html><title>board</title>"; }
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; },
      [] {
        return LinkView{"up", {}};
      });
  HttpServer server(api, dir.path());
  ASSERT_EQ(server.Start({"127.0.0.1", 0}), "");
  httplib::Client client("127.0.0.1", server.port());

  const auto link = client.Get("/api/v1/link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200);
  EXPECT_EQ(link->get_header_value("X-Content-Type-Options"), "nosniff");

  const auto queued = client.Post("/api/v1/wakeups", R"({"extension": "101", "time": "06:30"})",
                                  "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 202);
  EXPECT_EQ(queued->get_header_value("Location"), "/api/v1/commands/1");

  const auto refused = client.Delete("/api/v1/wakeups/x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/problem+json");

  const auto board = client.Get("/");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->status, 200);
  EXPECT_NE(board->body.find("<title>board</title>"), std::string::npos);

  // A call stored while a client listens arrives as one event.
  std::string received;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", server.port());
    events.set_read_timeout(10, 0);
    events.Get("/api/v1/events", [&](const char* data, std::size_t size) {
      received.append(data, size);
      return received.find("event: call") == std::string::npos;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store.Add(CallRow{std::nullopt, "2024-03-10T11:00:00", 60, "101", 1, "4812345"}, kNow);
  listener.join();
  EXPECT_NE(received.find("event: call\ndata: {"), std::string::npos) << received;
  server.Stop();
}

TEST(HttpSmoke, TakenPort_IsReportedNotThrown) {
  test::TempDir dir;
  Store store(dir.File("desk.db"));
  Api api(
      store, [] { return kNow; },
      [] {
        return LinkView{"up", {}};
      });
  HttpServer first(api, "");
  ASSERT_EQ(first.Start({"127.0.0.1", 0}), "");
  HttpServer second(api, "");
  EXPECT_NE(second.Start({"127.0.0.1", first.port()}).find("cannot listen on 127.0.0.1:"),
            std::string::npos);
}

}  // namespace
}  // namespace pbx::host
