// What the fleet page shows, without a server: the status of a topic's payload, the trouble
// class of a board and the order of the classes, today's crossings across midnight and late
// reports, gaps that a late report fills, and the paging of the sorted list.
#include <gtest/gtest.h>

#include <algorithm>

#include "fleet_page_state.h"
#include "mqtt_settings.h"

namespace {

using fleet::BoardStatus;
using fleet::Fleet;
using fleet::PageState;

constexpr int64_t kNow = 1797627062123;
constexpr int64_t kSilent = 60000;

// Feeds a report through the fleet as main does, then the page state.
void take(Fleet& f, PageState& s, const std::string& board, uint64_t seq, int64_t time_ms,
          int count, int64_t day = 1) {
  protocol::ReportRecord r;
  r.board = board;
  r.seq = seq;
  r.time_ms = time_ms;
  r.count = count;
  r.total = int64_t(seq) * 10;
  const Fleet::Added added = f.add(r);
  s.add_report(r, added.outcome, f.boards().at(board), day);
}

std::vector<std::string> names(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& b : page["boards"]) out.push_back(b["name"]);
  return out;
}

TEST(FleetPageState, TopicsAndStatusPayloads) {
  EXPECT_EQ(mqtt::board_of_status_topic("tripline/gate-3/status"), "gate-3");
  for (const char* topic : {"tripline/gate-3/reports", "tripline//status", "tripline/a/b/status",
                            "other/gate-3/status", "tripline/gate 3/status"})
    EXPECT_EQ(mqtt::board_of_status_topic(topic), "") << topic;
  EXPECT_EQ(fleet::parse_status("online"), BoardStatus::online);
  EXPECT_EQ(fleet::parse_status("offline"), BoardStatus::offline);
  // A cleared retained message (empty) or anything else says nothing about the board.
  for (const char* payload : {"", "Online", "offline\n", "1"})
    EXPECT_EQ(fleet::parse_status(payload), BoardStatus::unknown) << payload;
}

// Offline before silent before gaps before fine, whatever the names; within a class the longest
// silent first, then by name; a board with a status but no report yet is silent.
TEST(FleetPageState, TroubleFirst) {
  Fleet f;
  PageState s(kSilent);
  take(f, s, "a-fine", 1, kNow - 1000, 1);
  take(f, s, "b-gaps", 1, kNow - 3000, 1);
  take(f, s, "b-gaps", 4, kNow - 2000, 1);
  take(f, s, "c-silent", 1, kNow - kSilent - 1, 1);
  take(f, s, "d-silent-longer", 1, kNow - 10 * kSilent, 1);
  s.set_status("e-status-only", BoardStatus::online);
  take(f, s, "f-offline-recent", 1, kNow - 500, 1);
  s.set_status("f-offline-recent", BoardStatus::offline);
  take(f, s, "g-offline-old", 1, kNow - 5 * kSilent, 1);
  s.set_status("g-offline-old", BoardStatus::offline);
  take(f, s, "h-fine-online", 1, kNow - 100, 1);
  s.set_status("h-fine-online", BoardStatus::online);
  take(f, s, "i-at-limit", 1, kNow - kSilent, 1);   // silent only beyond the limit
  s.set_status("j-cleared", BoardStatus::unknown);  // a cleared status adds no board

  const auto page = s.page({0, 100, fleet::SortBy::trouble}, kNow, 1);
  EXPECT_EQ(names(page),
            (std::vector<std::string>{"g-offline-old", "f-offline-recent", "e-status-only",
                                      "d-silent-longer", "c-silent", "b-gaps", "i-at-limit",
                                      "a-fine", "h-fine-online"}));
  EXPECT_EQ(page["counts"],
            (nlohmann::json{{"offline", 2}, {"silent", 3}, {"gaps", 1}, {"ok", 3}}));
  EXPECT_EQ(page["boards"][2]["age_ms"], nullptr);
  EXPECT_EQ(page["boards"][2]["status"], "online");
  EXPECT_EQ(page["boards"][5]["gaps"], 2);
  EXPECT_EQ(page["boards"][7]["status"], "unknown");

  const auto by_name = s.page({0, 3, fleet::SortBy::name}, kNow, 1);
  EXPECT_EQ(names(by_name), (std::vector<std::string>{"a-fine", "b-gaps", "c-silent"}));
}

// A late report fills its gap (the board leaves the gaps class) and counts for its own day only;
// a repeat counts nothing; a new day starts from nothing, and a page of a later day shows 0 for a
// board that has not reported since.
TEST(FleetPageState, TodayAndGapsFollowLateReports) {
  Fleet f;
  PageState s(kSilent);
  take(f, s, "gate", 1, kNow - 5000, 2, 7);
  take(f, s, "gate", 3, kNow - 3000, 3, 7);
  EXPECT_EQ(s.page({}, kNow, 7)["boards"][0]["trouble"], "gaps");
  take(f, s, "gate", 3, kNow - 3000, 3, 7);  // a repeat
  take(f, s, "gate", 2, kNow - 4000, 4, 7);  // fills the gap
  auto b = s.page({}, kNow, 7)["boards"][0];
  EXPECT_EQ(b["trouble"], "ok");
  EXPECT_EQ(b["gaps"], 0);
  EXPECT_EQ(b["today"], 9);
  EXPECT_EQ(b["age_ms"], 3000);  // the newest stamp, not the late one's

  take(f, s, "gate", 4, kNow - 1000, 5, 8);  // past midnight
  take(f, s, "gate", 6, kNow - 500, 1, 8);   // a new gap...
  take(f, s, "gate", 5, kNow - 800, 6, 7);   // ...filled by a report of yesterday
  b = s.page({}, kNow, 8)["boards"][0];
  EXPECT_EQ(b["today"], 6);
  EXPECT_EQ(b["gaps"], 0);
  EXPECT_EQ(s.page({}, kNow, 9)["boards"][0]["today"], 0);
  // A clock that runs behind the boards' shows no negative age.
  EXPECT_EQ(s.page({}, kNow - 10000, 8)["boards"][0]["age_ms"], 0);
}

TEST(FleetPageState, PagesCoverTheFleetOnce) {
  Fleet f;
  PageState s(kSilent);
  for (int i = 0; i < 250; ++i) {
    const std::string name = "b" + std::to_string(1000 + i);
    take(f, s, name, 1, kNow - (i % 7 == 0 ? 2 * kSilent : 1000), 1);
    if (i % 11 == 0) s.set_status(name, BoardStatus::offline);
  }
  std::vector<std::string> seen;
  std::string last_class = "offline";
  const std::vector<std::string> order{"offline", "silent", "gaps", "ok"};
  for (std::size_t offset = 0; offset < 300; offset += 100) {
    const auto page = s.page({offset, 100, fleet::SortBy::trouble}, kNow, 1);
    EXPECT_EQ(page["boards_total"], 250);
    for (const auto& b : page["boards"]) {
      seen.push_back(b["name"]);
      const std::string c = b["trouble"];
      // Classes never go back across page boundaries.
      EXPECT_GE(std::find(order.begin(), order.end(), c),
                std::find(order.begin(), order.end(), last_class));
      last_class = c;
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 250u);
  EXPECT_TRUE(s.page({1000, 100, fleet::SortBy::trouble}, kNow, 1)["boards"].empty());
}

TEST(FleetPageState, QueryOptions) {
  const struct {
    const char *offset, *limit, *sort;
    bool ok;
  } cases[] = {
      {"", "", "", true},     {"0", "1", "name", true}, {"400", "500", "trouble", true},
      {"", "0", "", false},   {"", "501", "", false},   {"-1", "", "", false},
      {"1e3", "", "", false}, {"", "", "age", false},   {"99999999999", "", "", false},
      {" 1", "", "", false},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto q = fleet::parse_page_query(c.offset, c.limit, c.sort, &why);
    EXPECT_EQ(q.has_value(), c.ok) << c.offset << " " << c.limit << " " << c.sort;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
    }
  }
  EXPECT_EQ(fleet::parse_page_query("", "", "", nullptr)->limit, 100u);
}

}  // namespace
