// The console's plain logic: who may ask, what the page may send, the state file, the reports
// that become charts, the warnings and the capture limit.
#include "console_logic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace console;

TEST(ConsoleAccess, LoopbackHostsAndAuthorities) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // A test on the start of the name would let localhost.evil.example and 127.0.0.1.nip.io through,
  // yet both are DNS names that can resolve to any address.
  for (const char* host :
       {"0.0.0.0", "10.0.0.1", "128.0.0.1", "localhost.evil.example", "", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  EXPECT_EQ(authority_host("127.0.0.1:8080"), "127.0.0.1");
  // An IPv6 host has colons of its own, so its end is the closing bracket and not the first colon.
  EXPECT_EQ(authority_host("[::1]:8080"), "::1");
  EXPECT_EQ(authority_host("localhost"), "localhost");
  // An unclosed bracket gives the empty host, which is_loopback_host refuses above, so a malformed
  // authority does not count as local.
  EXPECT_EQ(authority_host("[::1"), "");
}

TEST(ConsoleAccess, TokenComparisonAndWhereItComesFrom) {
  EXPECT_TRUE(token_matches("0123456789abcdef", "0123456789abcdef"));
  // The two differ only in the case of the last character: the comparison has to run to the end
  // and keep case.
  EXPECT_FALSE(token_matches("0123456789abcdef", "0123456789abcdeF"));
  EXPECT_FALSE(token_matches("0123456789abcdef", "0123456789abcde"));    // a prefix
  EXPECT_FALSE(token_matches("0123456789abcdef", "0123456789abcdef0"));  // longer
  EXPECT_FALSE(token_matches("", ""));  // no token set is never a match
  EXPECT_EQ(request_token("Bearer sesame", ""), "sesame");
  EXPECT_EQ(request_token("", "a=1; tripline_console_token=sesame; b=2"), "sesame");
  // The cookie's name must match as a whole; a plain search for it in the header would find it
  // inside this longer name and return "nope".
  EXPECT_EQ(request_token("", "xtripline_console_token=nope"), "");
  EXPECT_EQ(request_token("Basic abc", ""), "");
}

TEST(ConsoleAccess, RefusalTable) {
  // The two ways to run the console: for loopback only, where the Host is checked and no token is
  // needed, and for other addresses, where the token is required.
  const Policy local{true, ""};
  const Policy remote{false, "0123456789abcdef"};
  struct Case {
    const char* what;
    // In order: method, Host, Origin, the browser's Sec-Fetch-Site, content type and the token
    // offered. An empty string stands for a header that was not sent.
    RequestFacts request;
    Policy policy;
    bool refused;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"page on loopback", {"GET", "127.0.0.1:8080", "", "", "", ""}, local, false},
      {"page through a tunnel's local port",
       {"GET", "localhost:9000", "", "", "", ""},
       local,
       false},
      {"a rebinding name that points at loopback",
       {"GET", "evil.example:8080", "", "", "", ""},
       local,
       true},
      {"command from the page",
       {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin", json, ""},
       local,
       false},
      {"command from another site",
       {"POST", "127.0.0.1:8080", "http://evil.example", "cross-site", json, ""},
       local,
       true},
      {"command with a foreign Origin only",
       {"POST", "127.0.0.1:8080", "http://127.0.0.1:9999", "", json, ""},
       local,
       true},
      {"command as a form post",
       {"POST", "127.0.0.1:8080", "http://127.0.0.1:8080", "same-origin", "text/plain", ""},
       local,
       true},
      {"command by a local script without Origin",
       {"POST", "127.0.0.1:8080", "", "", json, ""},
       local,
       false},
      {"other methods",
       {"PUT", "127.0.0.1:8080", "http://127.0.0.1:8080", "", json, ""},
       local,
       true},
      {"remote page without token", {"GET", "10.0.0.5:8080", "", "", "", ""}, remote, true},
      {"remote page with a wrong token",
       {"GET", "10.0.0.5:8080", "", "", "", "0123456789abcdeX"},
       remote,
       true},
      {"remote page with the token",
       {"GET", "10.0.0.5:8080", "", "", "", "0123456789abcdef"},
       remote,
       false},
      {"remote command with token and origin",
       {"POST", "10.0.0.5:8080", "http://10.0.0.5:8080", "same-origin", json, "0123456789abcdef"},
       remote,
       false},
      {"remote command with token, other origin",
       {"POST", "10.0.0.5:8080", "http://evil.example", "cross-site", json, "0123456789abcdef"},
       remote,
       true},
  };
  // An empty refusal means the request may pass; the table checks whether there is a reason, not
  // which one.
  for (const Case& c : cases) EXPECT_EQ(!refusal(c.request, c.policy).empty(), c.refused) << c.what;
}

TEST(ConsoleLines, RequestsTable) {
  struct Case {
    const char* body;
    const char* command;  // nullptr: refused
  };
  // Positions run from 0 to 1920, the last meaning off, so 1921 is the first one refused. The
  // command is the number, the word and the side: left at 640 becomes 640lineleft. An unknown key
  // refuses the whole request, even beside a valid confirm.
  const Case cases[] = {
      {R"({"line":"left","position":640})", "640lineleft"},
      {R"({"line":"right","position":0})", "0lineright"},
      {R"({"line":"right","position":1919})", "1919lineright"},
      {R"({"line":"left","position":1920})", "1920lineleft"},  // counting off
      {R"({"line":"left","position":1921})", nullptr},
      {R"({"line":"left","position":-1})", nullptr},
      {R"({"line":"left","position":640.5})", nullptr},
      {R"({"line":"left","position":"640"})", nullptr},
      {R"({"line":"left","position":99999999999})", nullptr},
      {R"({"line":"middle","position":640})", nullptr},
      {R"({"line":"left"})", nullptr},
      {R"({"line":"left","position":640,"raw":"capture"})", nullptr},  // nothing passes through
      {R"({"line":"left","position":640,"confirm":true})", "640lineleft"},
      {R"({"line":"left","position":640,"confirm":"yes"})", nullptr},
      {R"({"line":"left","position":640,"confirm":true,"raw":1})", nullptr},
      {R"([1,2])", nullptr},
      {"640lineleft", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const LineParse parsed = parse_line_request(c.body);
    if (c.command) {
      // ASSERT and not EXPECT, because the next line dereferences the optional. A failure here
      // ends the test, so later rows are not tried.
      ASSERT_TRUE(parsed.request) << c.body << ": " << parsed.error;
      EXPECT_EQ(line_command(*parsed.request), c.command);
    } else {
      EXPECT_FALSE(parsed.request) << c.body;
      EXPECT_FALSE(parsed.error.empty()) << c.body;
    }
  }
}

// A left line right of the right line is allowed by the grammar but asks for the operator's word;
// a line that is off (1920) or not placed never crosses.
TEST(ConsoleLines, CrossingLinesNeedConfirmation) {
  struct Case {
    // The optional third value is the operator's confirmation; left out, it means not confirmed.
    LineRequest request;
    LineState lines;
    bool asks;
  };
  // The new position is compared with where the other line stands: right to 500 with left at 640
  // would cross, so it asks. Equal columns do not cross. In the last row, 1920 read as a plain
  // column would lie right of 1919 and ask for nothing useful.
  const Case cases[] = {
      {{Line::kLeft, 1500}, {std::nullopt, 1300}, true},
      {{Line::kRight, 500}, {640, std::nullopt}, true},
      {{Line::kLeft, 1500, true}, {std::nullopt, 1300}, false},  // confirmed
      {{Line::kLeft, 1300}, {std::nullopt, 1300}, false},        // on the same column
      {{Line::kLeft, 600}, {std::nullopt, 1300}, false},
      {{Line::kLeft, 1500}, {std::nullopt, 1920}, false},  // the right line is off
      {{Line::kLeft, 1920}, {std::nullopt, 1300}, false},  // switching the left one off
      {{Line::kLeft, 1500}, {std::nullopt, std::nullopt}, false},
      {{Line::kRight, 1919}, {1920, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    const std::string why = needs_confirmation(c.request, c.lines);
    EXPECT_EQ(!why.empty(), c.asks) << line_command(c.request) << ": " << why;
  }
  // The full sentence is pinned once: it gives both positions and the field to send again. A
  // change of wording has to be made here too.
  EXPECT_EQ(needs_confirmation({Line::kLeft, 1500}, {std::nullopt, 1300}),
            "the left line at 1500 would be right of the right line at 1300; send again with "
            "\"confirm\":true to place it so");
}

TEST(ConsoleLines, StateFileRoundTripsAndRefusesNonsense) {
  // Off is kept as the number 1920 and not placed as null; the third state holds both, so mixing
  // them up would show after the round trip.
  for (const LineState& state :
       {LineState{}, LineState{600, 1320}, LineState{1920, std::nullopt}}) {
    const StateParse back = parse_state(format_state(state));
    ASSERT_TRUE(back.state) << back.error;
    EXPECT_EQ(back.state->left, state.left);
    EXPECT_EQ(back.state->right, state.right);
  }
  EXPECT_TRUE(parse_state("{}").state);  // an older file without a line: that line was never placed
  // The file is held to the same rules as a request: -3 and 2000 are out of range, 1.5 and "600"
  // are not whole numbers. An empty or cut file is an error, unlike an empty object.
  for (const char* bad : {"", "{", "[]", R"({"left":-3})", R"({"left":2000})", R"({"right":"600"})",
                          R"({"left":1.5})"}) {
    EXPECT_FALSE(parse_state(bad).state) << bad;
  }
}

class ConsoleReports : public ::testing::Test {
 protected:
  // Local times are read with the machine's zone; a fixed zone keeps the expectations exact.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after that.
    if (tz) saved_ = tz;
    // An unset TZ means the system's zone and an empty one means UTC, so saved_ alone could not
    // tell which to restore.
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT, so the fixed zone does not leak into later tests
    // of the same process.
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(ConsoleReports, LastHourFromATailWithPartialAndBadLines) {
  const int64_t now = 1797624000;  // 2026-12-18T20:00:00
  const std::string text =
      "ount\":1,\"total\":3}\n"  // the tail cut into a line: not counted as bad
      R"({"time":"2026-12-18T18:59:50","fps":25,"current":1,"count":1,"total":4})"
      "\n"  // too old
      R"({"time":"2026-12-18T19:00:10","fps":24,"current":2,"count":2,"total":6})"
      "\n"
      // A newer receiver's line, written in another zone: its time_ms is the moment.
      R"({"count":7,"current":1,"fps":25,"time":"2026-12-18T20:30:00","time_ms":1797622200000,)"
      R"("time_utc":"2026-12-18T19:30:00.000Z","total":13})"
      "\n"
      "not json\n"
      R"({"time":"2026-12-18T19:00:20","fps":"x","current":2,"count":2,"total":6})"
      "\n"
      "\n"
      R"({"time":"2026-12-18T19:59:50","fps":25,"current":0,"count":3,"total":9})"
      "\n";
  const ReportSeries series = summarise_reports(text, now);
  // The window is the hour before now: 18:59:50 is 3610 s old and drops out, 19:00:10 is 3590 s
  // old and stays.
  ASSERT_EQ(series.points.size(), 3u);
  EXPECT_EQ(series.points[0].report.total, 6);
  // Read as local time, 20:30:00 would be 1797625800, half an hour after now. The point must carry
  // time_ms divided by 1000, which is 19:30:00.
  EXPECT_EQ(series.points[1].time, 1797622200);
  EXPECT_EQ(series.points[1].report.total, 13);
  EXPECT_EQ(series.points[2].report.count, 3);
  ASSERT_TRUE(series.latest);
  EXPECT_EQ(series.latest->report.total, 9);
  // The two are "not json" and the line whose fps is text. The blank line and the report that is
  // merely too old do not count.
  EXPECT_EQ(series.skipped, 2);
  // Only old reports: no points, but the latest value is still shown (with the warning).
  const ReportSeries old = summarise_reports(text, now + 7200);
  // Two hours on, the newest report is 7210 s old, outside the window.
  EXPECT_TRUE(old.points.empty());
  EXPECT_EQ(old.latest->report.total, 9);
  EXPECT_EQ(series_json(series)["points"].size(), 3u);
  EXPECT_EQ(series_json(series)["points"][1],
            nlohmann::json::parse(R"({"t":1797622200,"fps":25,"current":1,"count":7,"total":13})"));
  // With no reports the key is still there and holds null.
  EXPECT_TRUE(series_json(summarise_reports("", now))["latest"].is_null());
}

TEST(ConsoleWarnings, Table) {
  struct Case {
    const char* what;
    // In order: seconds since the last report, seconds since the console started, whether the
    // control port answers, and seconds since the last frame. An empty optional means none has
    // come yet.
    Health health;
    std::vector<std::string> expected;
  };
  const std::string no_frames = "No frames are being published.";
  const std::string no_control = "The control port does not answer: is tripline running?";
  // A report 12 s old is fine, one of 15.5 s is late and shown as 15. Before the first report the
  // console's own age counts: 2 s is quiet, 16 s warns. The lists are compared in order, so the
  // control port's warning must come before the one about frames.
  const Case cases[] = {
      {"all well", {12.0, 100, true, 0.1}, {}},
      {"just started", {std::nullopt, 2, true, std::nullopt}, {}},
      {"report late", {15.5, 100, true, 0.1}, {"No report has arrived for 15 s."}},
      {"never a report",
       {std::nullopt, 16, true, 0.1},
       {"No report has arrived since the console started."}},
      {"control down, frames gone", {5.0, 100, false, 3.5}, {no_control, no_frames}},
      {"never a frame", {5.0, 10, true, std::nullopt}, {no_frames}},
  };
  for (const Case& c : cases) EXPECT_EQ(warnings(c.health), c.expected) << c.what;
}

TEST(ConsoleCaptures, RateLimitAndNames) {
  // The caller passes the time in seconds, so the test steps through the interval without
  // sleeping.
  CaptureLimiter limiter(1.0);
  double wait = 0;
  EXPECT_TRUE(limiter.allow(100.0));
  EXPECT_FALSE(limiter.allow(100.4, &wait));
  EXPECT_NEAR(wait, 0.6, 1e-9);
  EXPECT_FALSE(limiter.allow(100.9));  // a refused try does not restart the interval
  // Exactly one interval after the last allowed capture is enough: 101.0 - 100.0 = 1.0.
  EXPECT_TRUE(limiter.allow(101.0));

  for (const char* good : {"capture-20261218-200000.123-000042.png"})
    EXPECT_TRUE(is_capture_name(good));
  // The name has to match from end to end; a search within the string would accept the ones with a
  // leading dot, a path in front or .tmp behind.
  for (const char* bad : {".capture-20261218-200000.123-000042.png.tmp", "capture-.png",
                          "../capture-1.png", "capture-1/../../x.png", "capture-1.png.tmp",
                          "capture-a b.png", "other.png", "capture-..png"}) {
    EXPECT_FALSE(is_capture_name(bad)) << bad;
  }
  struct Body {
    const char* text;
    bool ok;
    std::optional<int> refresh;
  };
  // An empty body and an empty object both ask for a plain capture without an interval. Intervals
  // of 1 and 3601 fall outside the range, while 2 is still taken.
  const Body bodies[] = {
      {"", true, std::nullopt},           {"{}", true, std::nullopt},
      {R"({"refresh":10})", true, 10},    {R"({"refresh":2})", true, 2},
      {R"({"refresh":1})", false, {}},    {R"({"refresh":3601})", false, {}},
      {R"({"refresh":"10"})", false, {}}, {R"({"refresh":10,"x":1})", false, {}},
      {R"({"now":true})", false, {}},     {"[]", false, {}},
  };
  for (const Body& b : bodies) {
    const CaptureParse parsed = parse_capture_request(b.text);
    EXPECT_EQ(parsed.ok, b.ok) << b.text;
    // This holds for refused bodies too: 3601 must not be left behind in refresh_s.
    EXPECT_EQ(parsed.refresh_s, b.refresh) << b.text;
    EXPECT_EQ(parsed.error.empty(), b.ok) << b.text;
  }
}

}  // namespace
