#include "box_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "box_json.h"
#include "channel_fixture.h"

namespace {

using boxtest::Channel;
using boxtest::pattern;
using protocol::BoxList;
using protocol::BoxReader;
using protocol::BoxWriter;

TEST_F(Channel, ListsArriveWholeAndInOrderAcrossManyWrapsOfTheRing) {
  // Guards the wrap-around copy: records that straddle the ring's end must come back intact.
  auto w = writer();
  auto r = reader();
  BoxList got;
  uint64_t expected_list = 0;
  for (int i = 0; i < 400; ++i) {
    const auto values = pattern(std::size_t(1 + (i * 7919) % 60000), i);
    publish(*w, values, uint64_t(i));
    ASSERT_EQ(r->next(&got), BoxReader::Result::kList) << "list " << i;
    if (expected_list) {
      EXPECT_EQ(got.list, expected_list);
    }
    expected_list = got.list + 1;
    EXPECT_EQ(got.sequence, uint64_t(i));
    EXPECT_EQ(got.ms, 1234);
    ASSERT_EQ(got.values, values) << "list " << i;
    EXPECT_EQ(r->next(&got), BoxReader::Result::kNone);
  }
}

TEST_F(Channel, AReaderStartsAfterTheNewestListAndSeesEmptyLists) {
  auto w = writer();
  publish(*w, pattern(8, 0));
  auto r = reader();
  EXPECT_EQ(r->first_list(), 2u);
  BoxList got;
  EXPECT_EQ(r->next(&got), BoxReader::Result::kNone);
  publish(*w, {});
  ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
  EXPECT_EQ(got.list, 2u);
  EXPECT_TRUE(got.values.empty());
}

TEST_F(Channel, AReaderLeftBehindByMoreThanTheRingIsToldAndSeesTheGap) {
  // A slow reader must never read overwritten bytes as a list; the writer must not wait for it.
  auto w = writer();
  auto r = reader();
  const auto big = pattern(40000, 5);  // 10,000 boxes
  const int lists = int(protocol::kBoxRingBytes / (40000 * 4)) + 10;
  for (int i = 0; i < lists; ++i) publish(*w, big);
  BoxList got;
  EXPECT_EQ(r->next(&got), BoxReader::Result::kOverrun);
  EXPECT_EQ(r->next(&got), BoxReader::Result::kNone);
  publish(*w, pattern(4, 1));
  ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
  EXPECT_EQ(got.list, uint64_t(lists + 1));
}

TEST_F(Channel, EachListWakesAReaderAsleepOnTheChannel) {
  // Without the writer's wake-up the reader would sleep out its whole minute.
  auto w = writer();
  auto r = reader();
  BoxList got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(r->next(&got), BoxReader::Result::kNone);
    const uint32_t wakes = r->wakes_seen();
    std::promise<pid_t> tid;
    auto slept = std::async(std::launch::async, [&] {
      tid.set_value(boxtest::this_thread_id());
      r->sleep(60 * 1000);
    });
    std::string where;
    EXPECT_TRUE(boxtest::asleep_on_futex(tid.get_future().get(), &where)) << where;
    publish(*w, pattern(4, i));
    ASSERT_EQ(slept.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "list " << i;
    ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
    EXPECT_NE(r->wakes_seen(), wakes);
  }
}

TEST_F(Channel, ATooLargeListIsDroppedAndItsNumberSkipped) {
  auto w = writer();
  auto r = reader();
  const std::vector<int32_t> huge(protocol::kBoxRingBytes / 4, 1);
  EXPECT_FALSE(w->publish(1, 1, huge.data(), huge.size()));
  publish(*w, pattern(4, 0));
  BoxList got;
  ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
  EXPECT_EQ(got.list, 2u);
}

TEST_F(Channel, ANewWriterTakesOverAndKeepsNumbering) {
  // tripline restarted: readers attached to the object go on without a jump.
  auto w = writer();
  auto r = reader();
  publish(*w, pattern(4, 0));
  w.reset();
  w = writer();
  publish(*w, pattern(4, 9));
  BoxList got;
  ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
  ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
  EXPECT_EQ(got.list, 2u);
  EXPECT_EQ(got.values, pattern(4, 9));
  EXPECT_FALSE(r->replaced());
}

TEST_F(Channel, ReadersRefuseObjectsThatAreNotChannels) {
  std::string error;
  BoxReader::Refusal why{};
  EXPECT_FALSE(BoxReader::open(name_, &error, &why));
  EXPECT_EQ(why, BoxReader::Refusal::kNotYet) << error;

  // A foreign object of another size: refused, not a retry; a writer replaces it.
  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  EXPECT_FALSE(BoxReader::open(name_, &error, &why));
  EXPECT_EQ(why, BoxReader::Refusal::kNotAChannel);
  EXPECT_NE(error.find("4096 bytes"), std::string::npos) << error;
  close(fd);
  auto w = writer();
  EXPECT_TRUE(reader());
  w.reset();

  // Right size, damaged header fields: each is named.
  fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  const std::size_t bytes = protocol::kBoxHeaderBytes + protocol::kBoxRingBytes;
  auto* m =
      static_cast<unsigned char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(m, MAP_FAILED);
  struct Case {
    std::size_t offset;
    uint32_t value;
    const char* expected;
    BoxReader::Refusal why;
  };
  // Another layout version is a writer of another build: worth waiting for a writer of this one.
  for (const Case& c :
       {Case{0, 0x12345678, "wrong magic", BoxReader::Refusal::kNotAChannel},
        Case{8, 1, "has layout version 1, expected 2", BoxReader::Refusal::kOtherVersion},
        Case{8, 3, "has layout version 3, expected 2", BoxReader::Refusal::kOtherVersion},
        Case{16, 4096, "geometry", BoxReader::Refusal::kNotAChannel},
        Case{24, 3, "inconsistent", BoxReader::Refusal::kNotAChannel}}) {
    unsigned char saved[4];
    std::memcpy(saved, m + c.offset, 4);
    std::memcpy(m + c.offset, &c.value, 4);
    EXPECT_FALSE(BoxReader::open(name_, &error, &why));
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(why, c.why) << error;
    std::memcpy(m + c.offset, saved, 4);
  }
  EXPECT_TRUE(reader());
  munmap(m, bytes);
  close(fd);
}

TEST(BoxChannelName, TakesOnlyNamesShmOpenAccepts) {
  EXPECT_EQ(protocol::box_channel_name("/a"), "/a");
  EXPECT_EQ(protocol::box_channel_name("a"), "/a");
  EXPECT_EQ(protocol::box_channel_name(""), "");
  EXPECT_EQ(protocol::box_channel_name("/"), "");
  EXPECT_EQ(protocol::box_channel_name("/a/b"), "");
  EXPECT_EQ(protocol::box_channel_name("/" + std::string(300, 'x')), "");
}

TEST(BoxJson, OneObjectPerListWithBoxesInFours) {
  BoxList list;
  list.list = 3;
  list.sequence = 42;
  list.ms = -5;
  list.values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(protocol::box_list_json(list, 2),
            "{\"seq\":42,\"list\":3,\"ms\":-5,\"lost\":2,\"boxes\":[[1,2,3,4],[5,6,7,8],[9]]}");
  list.values.clear();
  EXPECT_EQ(protocol::box_list_json(list, 0),
            "{\"seq\":42,\"list\":3,\"ms\":-5,\"lost\":0,\"boxes\":[]}");
}

}  // namespace

namespace {

// A header changed under an open reader (scribbled on, or another layout written over it) is
// not read as a channel any more; once it stays so, replaced() says why, so the reader opens the
// name anew.
TEST_F(Channel, AHeaderChangedAfterOpenIsAReplacement) {
  auto w = writer();
  auto r = reader();
  publish(*w, pattern(4, 0));
  const int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  auto* m = static_cast<unsigned char*>(
      mmap(nullptr, protocol::kBoxHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(m, MAP_FAILED);
  const uint32_t version = 9;
  std::memcpy(m + 8, &version, sizeof version);
  BoxList got;
  EXPECT_EQ(r->next(&got), BoxReader::Result::kNone) << "read a list under a foreign header";
  // Not at once: a scribble is put right by the writer's next record.
  EXPECT_FALSE(r->replaced());
  std::this_thread::sleep_for(std::chrono::milliseconds(protocol::kHeaderGraceMs + 50));
  EXPECT_TRUE(r->replaced());
  EXPECT_NE(r->replaced_why().find("changed its header"), std::string::npos) << r->replaced_why();
  munmap(m, protocol::kBoxHeaderBytes);
  close(fd);
  // A writer sets the channel up anew and a new reader reads it.
  w = writer();
  auto again = reader();
  ASSERT_TRUE(again);
  publish(*w, pattern(4, 1));
  ASSERT_EQ(again->next(&got), BoxReader::Result::kList);
}

// An object sized but not backed, on a full /dev/shm, is SIGBUS when touched: a reader waits for
// it and a writer replaces it with one whose pages are reserved.
TEST_F(Channel, AnUnbackedObjectIsWaitedForAndReplacedByTheWriter) {
  const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(protocol::kBoxHeaderBytes + protocol::kBoxRingBytes)), 0);
  close(fd);
  std::string error;
  BoxReader::Refusal why{};
  EXPECT_FALSE(BoxReader::open(name_, &error, &why));
  EXPECT_EQ(why, BoxReader::Refusal::kNotYet) << error;
  EXPECT_NE(error.find("not fully backed"), std::string::npos) << error;
  auto w = writer();
  auto r = reader();
  ASSERT_TRUE(r);
  publish(*w, pattern(8, 3));
  BoxList got;
  ASSERT_EQ(r->next(&got), BoxReader::Result::kList);
  EXPECT_EQ(got.values, pattern(8, 3));
}

// A channel shrunk after a reader opened it has lost the ring's pages: the reader must not touch
// them (SIGBUS) and must say the channel is to be opened anew.
TEST_F(Channel, AChannelShrunkAfterOpenIsNotTouched) {
  auto w = writer();
  auto r = reader();
  publish(*w, pattern(4, 0));
  const int fd = shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  close(fd);
  BoxList got;
  EXPECT_EQ(r->next(&got), BoxReader::Result::kNone);
  EXPECT_NE(r->replaced_why().find("was shrunk"), std::string::npos) << r->replaced_why();
}

}  // namespace
