// The ledger's promises under a crash at each step of a report's way (take, append, flush, save,
// publish, acknowledge, compact), and with the disk full from each step on, then the crash and a
// restart once there is room again: a seq is never issued twice, the total never goes back, and
// a report taken is in the outbox or acknowledged. The crash is the child process ending at once
// (_exit) inside the step, which leaves the files exactly as a kill -9 there would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "forked_child.h"
#include "ledger.h"
#include "process.h"
#include "scratch_disk.h"

namespace {

using namespace std::chrono_literals;
using receiver::Ledger;
using Step = Ledger::Step;
using Disk = testsupport::ScratchDisk;

const char* name_of(Step s) {
  switch (s) {
    case Step::take: return "take";
    case Step::append: return "append";
    case Step::flush: return "flush";
    case Step::save: return "save";
    case Step::publish: return "publish";
    case Step::acknowledge: return "acknowledge";
    case Step::compact: return "compact";
  }
  return "?";
}

enum class Fault { kill, full_then_kill };

// What the child tells before it dies, one line per fact, written straight to a file outside
// the test's small disk: "taken SEQ TOTAL", "acked SEQ", "full".
struct Progress {
  std::vector<std::pair<uint64_t, int64_t>> taken;
  uint64_t acked = 0;
  std::size_t taken_before_full = SIZE_MAX;
};
Progress read_progress(const std::string& path) {
  Progress p;
  std::istringstream in(testsupport::read_file(path));
  for (std::string word; in >> word;) {
    if (word == "taken") {
      uint64_t seq = 0;
      int64_t total = 0;
      in >> seq >> total;
      p.taken.push_back({seq, total});
    } else if (word == "acked") {
      in >> p.acked;
    } else if (word == "full") {
      p.taken_before_full = p.taken.size();
    }
  }
  return p;
}

void tell(int fd, const std::string& line) {
  if (write(fd, line.data(), line.size()) < 0) _exit(3);
}

// Two reports, the first acknowledged; then the third goes its whole way and is acknowledged,
// and a hundred more are taken (more than a page of the disk holds, so a full disk shows). The
// fault strikes at the first `at` on the third report's way.
void run_child(const std::string& data, const Disk& disk, Step at, Fault fault,
               const std::string& progress_path) {
  const int progress = open(progress_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  bool armed = false;
  Ledger::Options options{data, true, 100, [&](Step s) {
                            if (!armed || s != at) return;
                            armed = false;
                            if (fault == Fault::kill) _exit(0);
                            disk.fill();
                            tell(progress, "full\n");
                          }};
  Ledger ledger(options, [](const std::string&) {});
  auto take = [&](int32_t count) {
    const Ledger::Taken t = ledger.take({25, 0, count}, "gate-3", 1);
    tell(progress,
         "taken " + std::to_string(t.record.seq) + " " + std::to_string(t.record.total) + "\n");
    return t.record.seq;
  };
  auto publish_and_ack = [&](uint64_t through) {
    ledger.to_publish(through, 10);
    ledger.acknowledged(through);
    tell(progress, "acked " + std::to_string(through) + "\n");
  };
  const uint64_t first = take(1);
  take(2);
  publish_and_ack(first);
  armed = true;
  publish_and_ack(take(3));
  for (int i = 0; i < 100; ++i) take(i % 7);
  _exit(0);  // killed at the end, the disk still full
}

TEST(LedgerCrashPoints, NoSeqTwiceNoTotalBackNothingTakenLost) {
  const std::string root = testsupport::make_temp_dir("crash");
  {
    const Disk probe(root + "/probe", "size=64k");
    if (!probe.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const struct Disks {
    const char* name;
    const char* size;
    bool reserve_fits;  // the outbox's segments get their space reserved on this disk
  } disks[] = {{"a disk with room for the outbox's reserve", "size=4m", true},
               {"a disk too small for any reserve", "size=64k", false}};
  int case_number = 0;
  for (const Disks& d : disks) {
    for (const Fault fault : {Fault::kill, Fault::full_then_kill}) {
      for (const Step at : {Step::take, Step::append, Step::flush, Step::save, Step::publish,
                            Step::acknowledge, Step::compact}) {
        if (fault == Fault::kill && !d.reserve_fits) continue;  // the same as the bigger disk
        const std::string name = std::string(d.name) + ", " +
                                 (fault == Fault::kill ? "killed" : "full then killed") + " at " +
                                 name_of(at);
        SCOPED_TRACE(name);
        const std::string here = root + "/" + std::to_string(++case_number);
        mkdir(here.c_str(), 0700);
        const Disk disk(here + "/disk", d.size);
        ASSERT_TRUE(disk.mounted);
        const std::string data = disk.path + "/data";
        const std::string progress_path = here + "/progress";
        {
          testsupport::ForkedChild child([&] { run_child(data, disk, at, fault, progress_path); },
                                         here + "/child.log");
          ASSERT_TRUE(child.wait_exit(30s));
        }
        const Progress p = read_progress(progress_path);
        ASSERT_GE(p.taken.size(), 2u) << testsupport::read_file(here + "/child.log");
        disk.free_space();

        std::vector<std::string> lines;
        Ledger again({data, true, 100, {}}, [&](const std::string& l) { lines.push_back(l); });
        // 1. No seq twice: the next one is above every seq a report left the receiver with.
        const uint64_t highest = p.taken.back().first;
        EXPECT_GT(again.state().next_seq, highest);
        // 2. The total never goes back.
        EXPECT_GE(again.state().total, p.taken.back().second);
        // 3. Every report taken and not acknowledged is still waiting; on a disk without room
        //    for a reserve, those taken while it was full may be lost (they waited in memory).
        std::set<uint64_t> waiting;
        for (const receiver::Record& r : again.to_publish(0, 1000)) waiting.insert(r.seq);
        for (std::size_t i = 0; i < p.taken.size(); ++i) {
          const uint64_t seq = p.taken[i].first;
          if (seq <= p.acked) continue;
          if (!d.reserve_fits && i >= p.taken_before_full) continue;
          EXPECT_TRUE(waiting.count(seq)) << "seq " << seq << " was lost";
        }
        // And the next report goes on from there.
        const Ledger::Taken next = again.take({25, 0, 1}, "gate-3", 1);
        EXPECT_EQ(next.record.seq, again.state().next_seq - 1);
        EXPECT_GT(next.record.seq, highest);
      }
    }
  }
}

}  // namespace
