// tripline-audit's link and the receiver's audit socket in one process: windows wait while no
// receiver listens, a full queue drops its oldest (and says so) without losing count of which
// are answered, and once the socket is there every window left is taken once, in order.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audit_listener.h"
#include "process.h"
#include "receiver_link.h"

namespace {

using namespace std::chrono_literals;

protocol::AuditRecord window(uint64_t seq) {
  protocol::AuditRecord r;
  r.board = "gate-3";
  r.seq = seq;
  r.time_ms = 1797627062123 + int64_t(seq) * 10000;
  r.window_ms = 10000;
  r.counter = int64_t(seq);
  r.reference = int64_t(seq) + 1;
  return r;
}

TEST(AuditLink, AFullQueueDropsItsOldestAndTheRestArriveOnceInOrder) {
  const std::string path = testsupport::make_temp_dir("auditlink") + "/audit.sock";
  std::mutex mutex;
  std::vector<std::string> said;
  auto log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    said.push_back(line);
  };
  auto said_with = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const std::string& line : said) n += line.find(text) != std::string::npos;
    return n;
  };
  audit::ReceiverLink link(path, log, 3);
  for (uint64_t seq = 1; seq <= 5; ++seq) link.send(window(seq));
  EXPECT_EQ(link.waiting(), 3u);
  ASSERT_TRUE(testsupport::wait_until([&] { return said_with("cannot connect") == 1; }, 5s));
  std::vector<uint64_t> taken;
  {
    receiver::AuditListener listener(path);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          listener.service([&](const protocol::AuditRecord& r) {
            taken.push_back(r.seq);
            return std::string();
          });
          return link.waiting() == 0;
        },
        10s));
    // A window sent while the link is back goes at once.
    link.send(window(6));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          listener.service([&](const protocol::AuditRecord& r) {
            taken.push_back(r.seq);
            return std::string();
          });
          return link.waiting() == 0 && taken.size() == 4;
        },
        10s));
  }
  EXPECT_EQ(taken, (std::vector<uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(said_with("windows dropped unsent"), 1);
  EXPECT_EQ(said_with("cannot connect"), 1);  // once, however many tries
  EXPECT_EQ(said_with("takes the windows again"), 1);
}

}  // namespace
