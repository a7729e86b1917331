// The follower that every reader of box lists goes through: it must sleep until a list comes
// (not poll), follow a channel that its writer set up anew, count what it missed, and tell a
// channel of the older layout apart from one that is not there.
#include "box_channel_follower.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using boxtest::pattern;
using protocol::BoxFollower;
using protocol::BoxList;

class Follower : public boxtest::Channel {
 protected:
  // The follower's lines, as a person would read them.
  BoxFollower follower(const std::string& name) {
    return BoxFollower(name, [this](const std::string& line) { said_.push_back(line); });
  }
  int said(const std::string& needle) const {
    int n = 0;
    for (const std::string& line : said_) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Writes a 32-bit header field of the channel as another program might.
  void poke(std::size_t offset, uint32_t value) {
    const int fd = shm_open(name_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* m = mmap(nullptr, protocol::kBoxHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    std::memcpy(static_cast<unsigned char*>(m) + offset, &value, sizeof value);
    munmap(m, protocol::kBoxHeaderBytes);
  }

  std::vector<std::string> said_;
};

TEST_F(Follower, SleepsOnTheChannelUntilAListIsPublished) {
  // A follower that polled would sit in a timed sleep, not on the futex, and a wake-up that did
  // not reach it would leave it asleep until its 60 s timeout.
  auto w = writer();
  BoxFollower f = follower(name_);
  ASSERT_EQ(f.create_and_open(), "");
  std::promise<pid_t> tid;
  auto waited = std::async(std::launch::async, [&] {
    tid.set_value(boxtest::this_thread_id());
    BoxList list;
    const auto result = f.wait(&list, 60s);
    return std::make_pair(result, list);
  });
  std::string where;
  EXPECT_TRUE(boxtest::asleep_on_futex(tid.get_future().get(), &where))
      << "the follower sleeps elsewhere: " << where;
  publish(*w, pattern(4, 10), 99);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "the wake-up did not reach it";
  const auto [result, list] = waited.get();
  ASSERT_EQ(result, BoxFollower::Result::kList);
  EXPECT_EQ(list.sequence, 99u);
  EXPECT_EQ(list.values, pattern(4, 10));
  EXPECT_EQ(f.lost(), 0u);
}

TEST_F(Follower, FollowsAChannelThatItsWriterSetUpAnew) {
  auto w = writer();
  BoxFollower f = follower(name_);
  BoxList list;
  EXPECT_EQ(f.wait(&list, 0ms), BoxFollower::Result::kQuiet);
  ASSERT_TRUE(f.following());
  publish(*w, pattern(4, 0));
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);

  // tripline restarted on a /dev/shm where the old object could not be kept: a new object under
  // the name, numbering from 1 again. Nothing of that is a loss.
  w.reset();
  shm_unlink(name_.c_str());
  w = writer();
  publish(*w, pattern(4, 5));
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, pattern(4, 5));
  EXPECT_EQ(list.list, 1u);
  EXPECT_EQ(f.opened(), 2u);
  EXPECT_EQ(f.lost(), 0u);
  EXPECT_EQ(said("was set up anew; following it"), 1);
  EXPECT_EQ(said("reading box lists from " + name_), 2);

  // A writer of the older build set it up in place: a changed header, then a channel of the older
  // layout to wait on until this build's writer sets it up again.
  w.reset();
  poke(8, 1);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return f.wait(&list, 50ms) == BoxFollower::Result::kQuiet && said("version 1") == 1; },
      10s));
  EXPECT_EQ(said("changed its header after it was opened; following it"), 1);
  w = writer();
  publish(*w, pattern(4, 9));
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, pattern(4, 9));
  EXPECT_EQ(f.opened(), 3u);
}

// A follower started beside its writer may find the channel as the writer is making it: empty,
// and locked. It waits for the maker instead of failing, but not for ever.
TEST_F(Follower, WaitsAWhileForAChannelThatAnotherProcessIsMaking) {
  const auto making = [&] {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    return fd;
  };
  int maker = making();
  // The maker lets go (done, or dead) while the follower waits.
  auto done = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    close(maker);
  });
  BoxFollower f = follower(name_);
  EXPECT_EQ(f.create_and_open(), "");
  done.get();
  auto w = writer();
  publish(*w, pattern(4, 3));
  BoxList list;
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, pattern(4, 3));

  // One that stays in the making is given up on, with the reason.
  w.reset();
  shm_unlink(name_.c_str());
  maker = making();
  BoxFollower stuck = follower(name_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(stuck.create_and_open().find("is being made by another process"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(maker);
}

TEST_F(Follower, CountsTheListsItMissed) {
  auto w = writer();
  BoxFollower f = follower(name_);
  ASSERT_EQ(f.create_and_open(), "");
  BoxList list;
  // List 1 is dropped as too large: its number is skipped, and the next list shows the gap.
  const std::vector<int32_t> huge(protocol::kBoxRingBytes / 4, 1);
  EXPECT_FALSE(w->publish(1, 1, huge.data(), huge.size()));
  publish(*w, pattern(4, 0));
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.list, 2u);
  EXPECT_EQ(f.lost_before(), 1u);

  // More than the ring holds while the follower does not read: it goes on after the newest, and
  // the first list after that carries the count of all it missed.
  const auto big = pattern(40000, 5);
  const int lists = int(protocol::kBoxRingBytes / (40000 * 4)) + 10;
  for (int i = 0; i < lists; ++i) publish(*w, big);
  EXPECT_EQ(f.wait(&list, 0ms), BoxFollower::Result::kQuiet);
  publish(*w, pattern(4, 1));
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, pattern(4, 1));
  EXPECT_EQ(f.lost_before(), uint64_t(lists));
  EXPECT_EQ(f.lost(), uint64_t(lists) + 1);
  EXPECT_EQ(said("lost 1 lists before list 2"), 1);
  EXPECT_EQ(said("lost " + std::to_string(lists) + " lists before list"), 1);
  EXPECT_EQ(f.wait(&list, 0ms), BoxFollower::Result::kQuiet);
}

TEST_F(Follower, WaitsForAWriterOfThisBuildOnAVersionOneChannel) {
  // A channel left by an older tripline: named in one line, and waited for, not refused.
  writer().reset();
  poke(8, 1);
  BoxFollower f = follower(name_);
  BoxList list;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.wait(&list, 60ms), BoxFollower::Result::kQuiet);
  }
  EXPECT_FALSE(f.following());
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0], "box channel " + name_ +
                          " has layout version 1, expected 2; waiting for a writer of this build");
  // This build's writer sets it up anew; what it publishes from then on is read, from its first.
  auto w = writer();
  publish(*w, pattern(4, 3));
  ASSERT_EQ(f.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, pattern(4, 3));
  EXPECT_EQ(f.lost(), 0u);
}

TEST_F(Follower, RefusesANameThatHoldsNoChannelAndWaitsForOneThatIsNotThereYet) {
  BoxList list;
  {
    BoxFollower f = follower(name_);
    EXPECT_EQ(f.wait(&list, 30ms), BoxFollower::Result::kQuiet);
    EXPECT_EQ(said("waiting for " + name_), 1);
  }
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  BoxFollower f = follower(name_);
  EXPECT_EQ(f.wait(&list, 30ms), BoxFollower::Result::kRefused);
  EXPECT_NE(f.error().find("not a box channel"), std::string::npos) << f.error();
  BoxFollower bad = follower("/a/b");
  EXPECT_EQ(bad.wait(&list, 0ms), BoxFollower::Result::kRefused);
  EXPECT_NE(bad.error().find("not a shared-memory name"), std::string::npos) << bad.error();
}

}  // namespace

namespace {

// A reader shows only boxes in the picture (the rule of box_channel.h), counts the others and
// says so once; the tests' reader of the writer takes every value as published.
TEST_F(Follower, ShowsOnlyBoxesInThePictureAndCountsTheRest) {
  auto w = writer();
  BoxFollower shows(name_, [this](const std::string& line) { said_.push_back(line); });
  BoxFollower checks(name_, {}, {}, BoxFollower::Boxes::kAsPublished);
  BoxList list;
  ASSERT_EQ(shows.wait(&list, 0ms), BoxFollower::Result::kQuiet);
  ASSERT_EQ(checks.wait(&list, 0ms), BoxFollower::Result::kQuiet);
  const std::vector<int32_t> forged{-100000, -5, 99999, 2147483647, 10, 20, 30, 40, 50, 60, 40, 70};
  publish(*w, forged);
  publish(*w, {0, 0, 1921, 10});
  ASSERT_EQ(shows.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(list.dropped, 2u);
  ASSERT_EQ(shows.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_TRUE(list.values.empty());
  EXPECT_EQ(shows.dropped_boxes(), 3u);
  EXPECT_EQ(said("outside the 1920 x 1080 picture"), 1) << "one line, not one per list";
  ASSERT_EQ(checks.wait(&list, 10s), BoxFollower::Result::kList);
  EXPECT_EQ(list.values, forged);
  EXPECT_EQ(checks.dropped_boxes(), 0u);
}

TEST(BoxRule, KeepsBoxesInThePictureInOrderAndCountsTheRest) {
  struct Case {
    const char* what;
    std::vector<int32_t> values, kept;
    uint64_t dropped;
  };
  const Case cases[] = {
      {"none", {}, {}, 0},
      {"the whole picture, edges included", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0},
      {"a point", {5, 5, 5, 5}, {5, 5, 5, 5}, 0},
      {"left of it", {-1, 0, 10, 10}, {}, 1},
      {"above it", {0, -1, 10, 10}, {}, 1},
      {"right of it", {0, 0, 1921, 10}, {}, 1},
      {"below it", {0, 0, 10, 1081}, {}, 1},
      {"x2 < x1", {20, 0, 10, 10}, {}, 1},
      {"y2 < y1", {0, 20, 10, 10}, {}, 1},
      {"the extremes", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {}, 1},
      {"in, out, in", {1, 1, 2, 2, 0, 0, 0, 2000, 3, 3, 4, 4}, {1, 1, 2, 2, 3, 3, 4, 4}, 1},
      {"a box and three stray values", {1, 1, 2, 2, 7, 8, 9}, {1, 1, 2, 2}, 1},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> values = c.values;
    EXPECT_EQ(protocol::drop_boxes_outside_picture(&values), c.dropped) << c.what;
    EXPECT_EQ(values, c.kept) << c.what;
  }
}

}  // namespace
