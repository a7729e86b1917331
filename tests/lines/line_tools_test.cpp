// tripline-record, tripline-audit and tripline-advise as processes on a box channel of the test's
// own: the record keeps every list and is continued after a kill -9; the audit's windows add up
// to what the advisor finds in the record at the same lines; bad input is one line and a
// non-zero exit.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "audit_record.h"
#include "box_channel.h"
#include "forked_child.h"
#include "line_state.h"
#include "process.h"
#include "record_file.h"
#include "scene.h"
#include "walks.h"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

class LineTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::make_temp_dir("linetools");
    channel_ = "/tripline-linetools-" + std::to_string(getpid());
    shm_unlink(channel_.c_str());
  }
  void TearDown() override {
    shm_unlink(channel_.c_str());
    std::filesystem::remove_all(dir_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_, channel_;
};

// Publishes the lists of a synthetic crowd, list numbers from the channel.
void publish(protocol::BoxWriter& writer, const protocol::BoxRecord& record, std::size_t from,
             std::size_t to) {
  for (std::size_t i = from; i < to && i < record.lists.size(); ++i) {
    const auto& l = record.lists[i].list;
    ASSERT_TRUE(writer.publish(l.sequence, l.ms, l.values.data(), l.values.size()));
  }
}

int exit_status(Process& p) {
  const auto status = p.wait_exit(20s);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST_F(LineTools, RecordAndAuditFollowTheChannelAndTheAdvisorAgreesWithTheAudit) {
  const protocol::BoxRecord crowd =
      walks::detected(walks::scene_truth(framesource::random_scene(9, 5), 900), 2, 30, 9);
  // Both wait for the channel, so they take it from its first list.
  auto record = std::make_unique<Process>(
      std::vector<std::string>{"tripline-record", file("boxes.record"), "--shm", channel_},
      testsupport::Env{}, file("record.log"));
  Process audit({"tripline-audit", "--shm", channel_, "--left", "700", "--right", "1200",
                 "--window", "0.2", "--jsonl", file("audit.jsonl")},
                {}, file("audit.log"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return testsupport::count_lines_with(file("record.log"), "waiting") > 0 &&
               testsupport::count_lines_with(file("audit.log"), "waiting") > 0;
      },
      10s));
  std::string error;
  auto writer = protocol::BoxWriter::open(channel_, &error);
  ASSERT_TRUE(writer) << error;
  publish(*writer, crowd, 0, 400);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return recordfile::load(file("boxes.record")).record.lists.size() == 400; }, 10s));
  // Killed outright, then started again on the record: it goes on after its last whole list.
  record->kill();
  record = std::make_unique<Process>(
      std::vector<std::string>{"tripline-record", file("boxes.record"), "--shm", channel_},
      testsupport::Env{}, file("record.log"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::count_lines_with(file("record.log"), "reading") >= 2; }, 10s));
  publish(*writer, crowd, 400, 600);
  // tripline restarted by systemd: a new writer takes the channel over as it is, once both have
  // taken the lists before (the header names only the writer of now).
  auto audited_lists = [&] {
    std::ifstream in(file("audit.jsonl"));
    std::string line;
    uint64_t lists = 0;
    while (std::getline(in, line))
      if (const auto r = protocol::parse_audit_record(line, nullptr)) lists += r->lists;
    return lists;
  };
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return recordfile::load(file("boxes.record")).record.lists.size() == 600 &&
               audited_lists() == 600;
      },
      10s));
  {
    testsupport::ForkedChild restarted(
        [&] {
          std::string why;
          auto again = protocol::BoxWriter::open(channel_, &why);
          if (!again) std::_Exit(2);
          publish(*again, crowd, 600, crowd.lists.size());
        },
        file("restarted.log"));
    const auto status = restarted.wait_exit(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return recordfile::load(file("boxes.record")).record.lists.size() == crowd.lists.size();
      },
      10s));
  const recordfile::Loaded loaded = recordfile::load(file("boxes.record"));
  EXPECT_EQ(loaded.error, "");
  // The second writer started a segment, and tripline's counter started anew there.
  EXPECT_EQ(loaded.record.segments, 3u);
  for (std::size_t i = 0; i < loaded.record.lists.size(); ++i)
    EXPECT_EQ(loaded.record.lists[i].new_channel, i == 600) << "list " << i;
  for (std::size_t i = 0; i < crowd.lists.size(); ++i)
    ASSERT_EQ(loaded.record.lists[i].list.values, crowd.lists[i].list.values) << "list " << i;

  // The audit has seen every list once its windows say so.
  int64_t counter = 0, reference = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::ifstream in(file("audit.jsonl"));
        std::string line;
        uint64_t lists = 0;
        counter = reference = 0;
        while (std::getline(in, line))
          if (const auto r = protocol::parse_audit_record(line, nullptr)) {
            lists += r->lists;
            counter += r->counter;
            reference += r->reference;
          }
        return lists == crowd.lists.size();
      },
      10s));
  audit.stop(std::chrono::milliseconds(2000));
  record->stop(std::chrono::milliseconds(2000));

  Process advise(
      {"tripline-advise", file("boxes.record"), "--left", "700", "--right", "1200", "--json"}, {},
      file("advise.json"));
  ASSERT_EQ(exit_status(advise), 0) << testsupport::read_file(file("advise.json"));
  const auto advice = nlohmann::json::parse(testsupport::read_file(file("advise.json")));
  EXPECT_EQ(advice["at"]["counter"].get<int64_t>(), counter);
  EXPECT_EQ(advice["at"]["reference"].get<int64_t>(), reference);
  EXPECT_EQ(advice["lists"].get<std::size_t>(), crowd.lists.size());
  EXPECT_GT(reference, 0);
}

// The console keeps the lines in its state file; the record notes them, and a move, before the
// lists that follow, so the advisor knows the lines in force.
TEST_F(LineTools, TheRecordNotesTheConsolesLinesAsTheyChange) {
  const std::string state = file("console-lines.json");
  auto place = [&](int left, int right) {
    std::ofstream(state + ".new") << protocol::format_state({left, right});
    std::filesystem::rename(state + ".new", state);
  };
  place(500, 1400);
  Process record({"tripline-record", file("boxes.record"), "--shm", channel_, "--state", state}, {},
                 file("record.log"));
  auto notes = [&] { return recordfile::load(file("boxes.record")).record.lines; };
  ASSERT_TRUE(testsupport::wait_until([&] { return notes().size() == 1; }, 10s));
  std::string error;
  auto writer = protocol::BoxWriter::open(channel_, &error);
  ASSERT_TRUE(writer) << error;
  const protocol::BoxRecord crowd =
      walks::detected(walks::scene_truth(framesource::random_scene(2, 3), 40), 0, 0, 2);
  publish(*writer, crowd, 0, 20);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return recordfile::load(file("boxes.record")).record.lists.size() == 20; }, 10s));
  place(600, 1300);
  ASSERT_TRUE(testsupport::wait_until([&] { return notes().size() == 2; }, 10s));
  publish(*writer, crowd, 20, 40);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return recordfile::load(file("boxes.record")).record.lists.size() == 40; }, 10s));
  const auto lines = notes();
  EXPECT_EQ(lines[0].before_list, 0u);
  EXPECT_EQ(lines[0].left, 500);
  EXPECT_EQ(lines[1].before_list, 20u);
  EXPECT_EQ(lines[1].left, 600);
  EXPECT_EQ(lines[1].right, 1300);
}

TEST_F(LineTools, BadInputIsOneLineAndANonZeroExit) {
  std::ofstream(file("text")) << "this is no box record, only text\n";
  const std::string cut = file("cut.record");
  {
    std::string error;
    auto w = recordfile::RecordWriter::open(cut, std::nullopt, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_EQ(w->add({1, 1, 0, {600, 0, 700, 200}}, 0, false), "");
    ASSERT_EQ(w->add({2, 2, 40, {604, 0, 704, 200}}, 0, false), "");
  }
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 2);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{
           {{"tripline-advise", file("missing")}, 1, "cannot open"},
           {{"tripline-advise", file("text")}, 1, "wrong magic"},
           {{"tripline-advise", cut, "--left", "600"}, 1, "go together"},
           {{"tripline-advise", cut}, 0, "the 1 whole lists before it are read"},
           {{"tripline-record", file("text")}, 1, "is not a box record"},
           {{"tripline-record", file("r"), "--shm", "/a/b"}, 1, "not a shared-memory name"},
           {{"tripline-audit", "--left", "600"}, 1, "go together"},
           {{"tripline-audit", "--left", "1", "--right", "2", "--board", "a/b"}, 1, "--board"},
       }) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    Process p(c.argv, {}, file("out.log"));
    EXPECT_EQ(exit_status(p), c.status);
    EXPECT_EQ(testsupport::count_lines_with(file("out.log"), c.says), 1)
        << testsupport::read_file(file("out.log"));
    std::filesystem::remove(file("out.log"));
  }
  for (const char* tool : {"tripline-record", "tripline-audit", "tripline-advise"}) {
    Process p({tool, "--help"}, {}, file("help.log"));
    EXPECT_EQ(exit_status(p), 0) << tool;
  }
}

}  // namespace
