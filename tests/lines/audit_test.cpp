// The audit's windows add up to what a replay of the whole record gives: the counter to tripline's
// own count at the lines, the reference to the reference tracker's crossings of them; moving a
// line, lines not known and a restarted tripline are followed.
#include <gtest/gtest.h>

#include "audit_record.h"
#include "audit_window.h"
#include "scene.h"
#include "track_crossings.h"
#include "walks.h"
#include "whatif_counter.h"

namespace {

protocol::BoxRecord crowd(uint64_t seed) {
  return walks::detected(walks::scene_truth(framesource::random_scene(seed, 6), 1200), 2, 30, seed);
}

struct Totals {
  int64_t counter = 0, reference = 0;
  uint64_t lists = 0, windows = 0;
};

// Feeds the record's lists, closing a window every 250 lists.
Totals run_audit(const protocol::BoxRecord& record, int32_t left, int32_t right) {
  Totals t;
  protocol::AuditRecord last;
  {
    audit::Audit a("gate-3");
    a.set_lines(left, right);
    for (std::size_t i = 0; i < record.lists.size(); ++i) {
      a.add(record.lists[i].list, record.lists[i].lost_before, record.lists[i].new_channel);
      if (i % 250 == 249) {
        last = a.close_window(1000 + int64_t(i), 10000);
        t.counter += last.counter;
        t.reference += last.reference;
        t.lists += last.lists;
        ++t.windows;
      }
    }
    last = a.close_window(99999, 10000);
  }
  t.counter += last.counter;
  t.reference += last.reference;
  t.lists += last.lists;
  EXPECT_EQ(last.counter_total, t.counter);
  EXPECT_EQ(last.reference_total, t.reference);
  EXPECT_EQ(last.seq, t.windows + 1);
  return t;
}

TEST(Audit, ItsWindowsAddUpToTheReplayOfTheWholeRecord) {
  protocol::BoxRecord record = crowd(4);
  // tripline restarted half way: both its counter and the tracks start over there.
  record.lists[record.lists.size() / 2].new_channel = true;
  const Totals t = run_audit(record, 640, 1280);
  EXPECT_EQ(t.lists, record.lists.size());
  EXPECT_EQ(t.counter, lines::replay_count(lines::counter_input(record), 640, 1280));
  // The tracker's points reach the audit as a list arrives, but a track's end only a few frames
  // later: the same crossings all the same.
  const lines::TrackPaths paths = lines::track_paths(record);
  EXPECT_EQ(t.reference, lines::reference_counts(paths, {640}).leftwards[0] +
                             lines::reference_counts(paths, {1280}).rightwards[0]);
  EXPECT_GT(t.reference, t.counter);
}

TEST(Audit, CountsNothingWhileTheLinesAreNotKnownOrNotPlaced) {
  const protocol::BoxRecord record = crowd(5);
  for (const auto& [left, right] :
       std::vector<std::pair<std::optional<int32_t>, std::optional<int32_t>>>{
           {std::nullopt, std::nullopt}, {640, std::nullopt}, {640, 1920}}) {
    audit::Audit a("gate-3");
    a.set_lines(left, right);
    for (const auto& r : record.lists) a.add(r.list, 0, false);
    const protocol::AuditRecord w = a.close_window(1, 10000);
    EXPECT_EQ(w.counter, 0);
    EXPECT_EQ(w.reference, 0);
    EXPECT_EQ(w.left, left);
    EXPECT_EQ(w.right, right);
  }
}

TEST(Audit, TheRecordReadsBackAndRefusesWhatIsNotOne) {
  protocol::AuditRecord r;
  r.board = "gate-3";
  r.seq = 7;
  r.time_ms = 1797627062123;
  r.window_ms = 10000;
  r.left = 640;
  r.counter = 1;
  r.reference = 4;
  r.counter_total = 31;
  r.reference_total = 97;
  r.lists = 250;
  const std::string text = protocol::audit_record_json(r);
  EXPECT_EQ(text,
            "{\"board\":\"gate-3\",\"seq\":7,\"time\":\"2026-12-18T20:51:02.123Z\","
            "\"time_ms\":1797627062123,\"window_ms\":10000,\"left\":640,\"right\":null,"
            "\"counter\":1,\"reference\":4,\"ratio\":0.25,\"counter_total\":31,"
            "\"reference_total\":97,\"lists\":250,\"lost\":0}");
  std::string error;
  const auto back = protocol::parse_audit_record(text, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(protocol::audit_record_json(*back), text);
  for (const std::string& bad :
       {std::string("[]"), std::string("{\"board\":1}"), text.substr(0, text.size() - 1),
        std::string(text).replace(text.find("640"), 3, "1921"),
        std::string(text).replace(text.find("\"counter\":1"), 11, "\"counter\":-1")})
    EXPECT_FALSE(protocol::parse_audit_record(bad, &error)) << bad;
}

}  // namespace
