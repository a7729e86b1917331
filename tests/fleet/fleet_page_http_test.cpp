// The fleet page's routes in-process, on the console's bounded server over real HTTP on
// loopback: the boards API pages and sorts what the state holds, refuses bad queries, and the
// console's rules hold: a Host that is not loopback, a method other than GET, a missing or wrong
// token are refused; the token given once in the address becomes the fleet's own cookie.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fleet_page.h"
#include "http_client.h"

namespace {

using testsupport::http_request;

constexpr int64_t kNow = 1797627062123;
constexpr const char* kToken = "a-token-of-twenty-chars";

class Served {
 public:
  explicit Served(console::Policy policy)
      : page(
            policy, 60000,
            fleet::FleetPage::Clock{[] { return kNow; }, [](int64_t ms) { return ms / 86400000; }}),
        server(page) {
    EXPECT_EQ(server.listen("127.0.0.1", 0), "");
    thread = std::thread([this] { server.run(); });
  }
  ~Served() {
    server.stop();
    thread.join();
  }
  void report(const std::string& board, uint64_t seq, int64_t age_ms) {
    protocol::ReportRecord r;
    r.board = board;
    r.seq = seq;
    r.time_ms = kNow - age_ms;
    r.count = 1;
    const auto added = fleet.add(r);
    page.add_report(r, added.outcome, fleet.boards().at(board));
  }
  testsupport::HttpReply get(const std::string& path, const std::string& headers = "",
                             const std::string& host = "127.0.0.1") {
    return http_request(server.port(),
                        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
  }

  fleet::Fleet fleet;
  fleet::FleetPage page;
  console::HttpServer server;
  std::thread thread;
};

std::vector<std::string> names(const testsupport::HttpReply& reply) {
  std::vector<std::string> out;
  const nlohmann::json page = nlohmann::json::parse(reply.body);
  for (const auto& b : page["boards"]) out.push_back(b["name"]);
  return out;
}

TEST(FleetPageHttp, BoardsArePagedTroubleFirst) {
  Served s(console::Policy{});
  for (int i = 0; i < 5; ++i) s.report("ok-" + std::to_string(i), 1, 1000);
  s.report("gappy", 1, 2000);
  s.report("gappy", 3, 1000);
  s.report("quiet", 1, 120000);
  s.report("down", 1, 1000);
  s.page.set_status("down", fleet::BoardStatus::offline);

  const auto first = s.get("/api/boards?offset=0&limit=4");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(names(first), (std::vector<std::string>{"down", "quiet", "gappy", "ok-0"}));
  const auto body = nlohmann::json::parse(first.body);
  EXPECT_EQ(body["boards_total"], 8);
  EXPECT_EQ(body["counts"]["offline"], 1);
  EXPECT_EQ(body["boards"][1]["age_ms"], 120000);

  EXPECT_EQ(names(s.get("/api/boards?offset=4&limit=4")),
            (std::vector<std::string>{"ok-1", "ok-2", "ok-3", "ok-4"}));
  EXPECT_EQ(names(s.get("/api/boards?offset=6&limit=4&sort=name")),
            (std::vector<std::string>{"ok-4", "quiet"}));
  for (const char* bad : {"/api/boards?limit=0", "/api/boards?limit=501", "/api/boards?sort=age",
                          "/api/boards?offset=x"}) {
    const auto refused = s.get(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_NE(refused.body.find("\"error\""), std::string::npos) << bad;
  }
  EXPECT_EQ(s.get("/nothing").status, 404);

  const auto page = s.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_NE(page.body.find("/api/boards"), std::string::npos);
}

// On loopback without a token: a Host that is not loopback (a page of another site reaching us
// by a name that resolves to 127.0.0.1) and any method but GET are refused.
TEST(FleetPageHttp, LoopbackRules) {
  Served s(console::Policy{});
  const auto refused = s.get("/api/boards", "", "evil.example");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("only to a loopback address (Host evil.example)"), std::string::npos)
      << refused.body;
  EXPECT_EQ(s.get("/api/boards", "", "localhost:8090").status, 200);
  const uint16_t port = s.server.port();
  const auto post = http_request(
      port, "POST /api/boards HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
}

TEST(FleetPageHttp, TokenOnceThenTheFleetsCookie) {
  console::Policy policy;
  policy.loopback_only = false;
  policy.token = kToken;
  Served s(policy);
  s.report("gate", 1, 1000);
  const auto refused = s.get("/");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("/?token=TOKEN"), std::string::npos) << refused.body;
  EXPECT_EQ(s.get("/api/boards").status, 401);
  EXPECT_EQ(s.get("/?token=wrong-token-of-twenty").status, 401);
  // The console's cookie is not ours: both may run on one host, and cookies ignore the port.
  EXPECT_EQ(
      s.get("/api/boards", std::string("Cookie: tripline_console_token=") + kToken + "\r\n").status,
      401);

  const auto in = s.get(std::string("/?token=") + kToken);
  EXPECT_EQ(in.status, 302);
  EXPECT_EQ(in.header("Location"), "/");
  const std::string cookie = in.header("Set-Cookie");
  EXPECT_EQ(cookie.rfind(std::string("tripline_fleet_token=") + kToken + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);

  EXPECT_EQ(
      s.get("/api/boards", std::string("Cookie: tripline_fleet_token=") + kToken + "\r\n").status,
      200);
  EXPECT_EQ(s.get("/", std::string("Authorization: Bearer ") + kToken + "\r\n").status, 200);
  // Off loopback any Host goes, with the token.
  EXPECT_EQ(
      s.get("/api/boards", std::string("Authorization: Bearer ") + kToken + "\r\n", "fleet.example")
          .status,
      200);
}

}  // namespace
