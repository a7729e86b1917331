// tripline-console as a process on a box channel of the test's own: it keeps the lists in its
// own box record, its line chart is the advisor's over that record at the lines placed, and its
// status carries the audit's newest window (two counts and the ratio) from the audit's file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "audit_record.h"
#include "box_channel.h"
#include "fake_control.h"
#include "http_client.h"
#include "line_advice.h"
#include "process.h"
#include "record_file.h"
#include "walks.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Process;

constexpr uint16_t kConsolePort = 8785;

TEST(ConsoleChart, TheChartIsTheAdvisorsOverTheConsolesOwnRecordAndTheAuditShows) {
  const std::string dir = testsupport::make_temp_dir("chart");
  const std::string channel = "/tripline-chart-" + std::to_string(getpid());
  shm_unlink(channel.c_str());
  std::ofstream(dir + "/lines.json") << "{\"left\":700,\"right\":1200}\n";
  protocol::AuditRecord window;
  window.board = "gate-3";
  window.seq = 7;
  window.time_ms = 1797627062123;
  window.window_ms = 10000;
  window.left = 700;
  window.right = 1200;
  window.counter = 3;
  window.reference = 4;
  window.counter_total = 30;
  window.reference_total = 40;
  // A line being written (no line break yet) is not the newest window.
  std::ofstream(dir + "/audit.jsonl") << "{\"board\":\"gate-3\",\"seq\":6}\n"
                                      << protocol::audit_record_json(window) << "\n{\"board\"";
  consoletest::FakeControl control;
  std::string error;
  auto writer = protocol::BoxWriter::open(channel, &error);
  ASSERT_TRUE(writer) << error;
  Process console({"tripline-console", "--port", std::to_string(kConsolePort), "--control-port",
                   std::to_string(control.port()), "--state", dir + "/lines.json", "--captures",
                   dir, "--reports", dir + "/reports.jsonl", "--boxes", channel, "--audit",
                   dir + "/audit.jsonl", "--chart-every", "0.2"},
                  {}, dir + "/console.log");
  auto get = [](const std::string& path) {
    return json::parse(
        testsupport::http_request(kConsolePort, testsupport::http_get(kConsolePort, path)).body,
        nullptr, false);
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return get("/api/status").is_object(); }, 5s))
      << testsupport::read_file(dir + "/console.log");

  const json audit = get("/api/status")["audit"];
  EXPECT_EQ(audit["seq"], 7);
  EXPECT_EQ(audit["counter"], 3);
  EXPECT_EQ(audit["reference"], 4);
  EXPECT_DOUBLE_EQ(audit["ratio"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(audit["total_ratio"].get<double>(), 0.75);

  // A crowd walking both ways: enough tracks for a suggestion.
  const protocol::BoxRecord crowd =
      walks::detected(walks::scene_truth(framesource::random_scene(4, 10), 2400), 2, 30, 4);
  const auto recorded = [&] {
    return recordfile::load(dir + "/console-boxes.record").record.lists.size();
  };
  // The recorder follows the channel from its next list: empty lists until it has one.
  std::size_t before = 0;
  uint64_t sequence = 1;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        writer->publish(sequence++, 0, nullptr, 0);
        return (before = recorded()) > 0;
      },
      10s));
  // Then the crowd in steps well within the channel's ring, each taken before the next, so that
  // a slow recorder (a sanitizer build) loses none.
  constexpr std::size_t kStep = 100;
  for (std::size_t i = 0; i < crowd.lists.size(); ++i) {
    const auto& l = crowd.lists[i].list;
    ASSERT_TRUE(writer->publish(sequence + l.sequence, l.ms, l.values.data(), l.values.size()));
    if (i % kStep == kStep - 1 || i + 1 == crowd.lists.size()) {
      // At least: the last empty list may be taken after the count was read.
      ASSERT_TRUE(testsupport::wait_until([&] { return recorded() >= before + i + 1; }, 10s))
          << recorded() << " of " << before + i + 1;
    }
  }
  // Every list before the crowd's last is in once that one is.
  const uint64_t last = sequence + crowd.lists.back().list.sequence;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto r = recordfile::load(dir + "/console-boxes.record").record;
        return !r.lists.empty() && r.lists.back().list.sequence == last;
      },
      10s));
  const std::size_t lists = recorded();
  const recordfile::Loaded mine = recordfile::load(dir + "/console-boxes.record");
  lines::AdviceOptions options;
  options.step = 16;
  options.left = 700;
  options.right = 1200;
  json expected = lines::advice_json(lines::advise(mine.record, options));
  expected["step"] = 16;
  json chart;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        chart = get("/api/chart");
        return chart.is_object() && chart.value("lists", std::size_t(0)) == lists;
      },
      10s))
      << chart.dump();
  EXPECT_EQ(chart, expected);
  EXPECT_EQ(chart["left"].size(), 120u);
  EXPECT_EQ(chart["at"]["left"], 700);
  EXPECT_TRUE(chart["suggested"]["left"].is_number()) << chart["suggested"];
  EXPECT_TRUE(chart["suggested"]["right"].is_number()) << chart["suggested"];
  // The line note: the positions in force are in the record too.
  ASSERT_FALSE(mine.record.lines.empty());
  EXPECT_EQ(mine.record.lines.front().left, 700);
  shm_unlink(channel.c_str());
}

TEST(ConsoleChart, NoRecordMeansNoChart) {
  const std::string dir = testsupport::make_temp_dir("chart");
  Process console(
      {"tripline-console", "--port", std::to_string(kConsolePort), "--state", dir + "/lines.json",
       "--captures", dir, "--boxes", "/tripline-chart-none", "--record", "none"},
      {}, dir + "/console.log");
  testsupport::HttpReply reply;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        reply = testsupport::http_request(
            kConsolePort,
            "GET /api/chart HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return reply.status != 0;
      },
      5s));
  EXPECT_EQ(reply.status, 404);
  const auto status =
      testsupport::http_request(kConsolePort, testsupport::http_get(kConsolePort, "/api/status"));
  EXPECT_TRUE(json::parse(status.body, nullptr, false)["audit"].is_null()) << status.body;
}

}  // namespace
