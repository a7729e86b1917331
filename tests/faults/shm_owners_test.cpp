// Shared-memory names that another user took first (a squatter): tripline, tripline-source and
// tripline-boxes refuse the squatter's objects with one line naming owner and mode, attach to
// nothing and publish nothing into them, and take up their work once the objects are gone. The
// group setting shares the objects with a reader of another user in that group.
//
// Needs uids besides root: this program runs under private-net.sh --users, which maps them when
// it runs as root (as in CI); elsewhere the tests skip.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "box_channel.h"
#include "exchange_producer.h"
#include "fault_support.h"
#include "forked_child.h"

namespace faults {
namespace {

constexpr uid_t kSquatter = 1000;
constexpr uid_t kReader = 1001;
constexpr int kNoSecondUser = 77;

// Runs body as user (uid and gid, no other groups) in a forked child: true when it returned true.
bool as_user(uid_t user, const std::string& log, const std::function<bool()>& body) {
  testsupport::ForkedChild child(
      [&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0)
          ::_exit(kNoSecondUser);
        ::_exit(body() ? 0 : 1);
      },
      log);
  const auto status = child.wait_exit(10s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

class ShmOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ForkedChild probe(
        [] { ::_exit(::setresuid(kSquatter, kSquatter, kSquatter) == 0 ? 0 : kNoSecondUser); },
        board_.file("probe.log"));
    const auto status = probe.wait_exit(10s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      GTEST_SKIP() << "no second uid here (private-net.sh --users maps them only as root)";
  }
  Board board_;
  FrameWatch frames_{board_.shm};
};

// Lines of the file that hold every one of needles (user and group names vary by machine, so
// the lines are matched by their parts).
int lines_with(const std::string& path, const std::vector<std::string>& needles) {
  int count = 0;
  std::istringstream in(testsupport::read_file(path));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& n : needles) all = all && line.find(n) != std::string::npos;
    count += all;
  }
  return count;
}

uint64_t word_at(const std::string& name, std::size_t offset) {
  uint64_t value = 0;
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0 && ::pread(fd, &value, sizeof value, off_t(offset)) != sizeof value) value = 0;
  if (fd >= 0) ::close(fd);
  return value;
}

// Another user's objects under both names, open to all (0666 and 0644), each a sound layout with
// something in it: nothing of ours may take them over, attach to them or show what is in them.
TEST_F(ShmOwners, ASquattersObjectsAreRefusedWithOneLineAndLeftAsTheyAre) {
  ASSERT_TRUE(as_user(kSquatter, board_.file("squatter.log"), [&] {
    protocol::ExchangeProducer exchange(board_.shm, false);
    std::vector<uint8_t> frame(protocol::kFrameBytes, 0x80);
    exchange.write(frame.data());
    std::string error;
    auto boxes = protocol::BoxWriter::open(board_.boxes, &error);
    const int32_t box[4] = {1, 2, 3, 4};
    return boxes && boxes->publish(1, 1, box, 4) &&
           ::chmod(("/dev/shm" + board_.shm).c_str(), 0666) == 0 &&
           ::chmod(("/dev/shm" + board_.boxes).c_str(), 0644) == 0;
  })) << testsupport::read_file(board_.file("squatter.log"));
  const uint64_t next_list = word_at(board_.boxes, 40);
  const uint64_t writer = word_at(board_.boxes, 56);

  {
    SCOPED_TRACE("tripline-source");
    Process source = board_.start_source(25);
    const auto status = source.wait_exit(10s);
    ASSERT_TRUE(status) << "the source took the squatter's exchange";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_EQ(lines_with(board_.dir + "/source.log",
                         {board_.shm + " belongs to uid 1000", ", mode 0666, not to uid 0"}),
              1)
        << testsupport::read_file(board_.dir + "/source.log");
  }
  Process tripline = board_.start_tripline();
  Process printer({"tripline-boxes", "--shm", board_.boxes, "-n", "1", "-t", "2"}, {},
                  board_.file("boxes.out"));
  const std::vector<std::string> exchange_line{
      "board: shared memory " + board_.shm + " belongs to uid 1000", ", mode 0666, not to uid 0"};
  const std::vector<std::string> boxes_line{
      "shared memory " + board_.boxes + " belongs to uid 1000", ", mode 0644, not to uid 0"};
  ASSERT_TRUE(
      testsupport::wait_until([&] { return lines_with(board_.log, exchange_line) > 0; }, 5s))
      << testsupport::read_file(board_.log);
  // tripline publishes only when it has a frame; the refusal comes with its first try.
  const auto printed = printer.wait_exit(10s);
  ASSERT_TRUE(printed);
  EXPECT_TRUE(WIFEXITED(*printed) && WEXITSTATUS(*printed) == 1) << "it showed a squatter's list";
  EXPECT_EQ(lines_with(board_.file("boxes.out"), boxes_line), 1)
      << testsupport::read_file(board_.file("boxes.out"));
  EXPECT_EQ(testsupport::count_lines_with(board_.file("boxes.out"), "\"boxes\""), 0);
  EXPECT_EQ(lines_with(board_.log, exchange_line), 1) << "one line, not one per attempt";
  EXPECT_EQ(log_count(board_.log, "attached to"), 0);

  // Gone: the real source makes the exchange and tripline follows; its next try at the channel
  // (every 2 s) makes that too.
  ::shm_unlink(board_.shm.c_str());
  Process source = board_.start_source(25);
  EXPECT_TRUE(frames_.loop_runs(10)) << testsupport::read_file(board_.log);
  // tripline publishes only once it has frames: the channel is refused with its first list.
  EXPECT_TRUE(testsupport::wait_until([&] { return lines_with(board_.log, boxes_line) > 0; }, 5s))
      << testsupport::read_file(board_.log);
  std::this_thread::sleep_for(2500ms);  // another try at the channel, and no second line
  EXPECT_EQ(lines_with(board_.log, boxes_line), 1) << testsupport::read_file(board_.log);
  EXPECT_EQ(word_at(board_.boxes, 40), next_list) << "a list was published into its object";
  EXPECT_EQ(word_at(board_.boxes, 56), writer) << "its object was taken over";
  ::shm_unlink(board_.boxes.c_str());
  EXPECT_TRUE(wait_log(board_.log, "publishing box lists on shared memory " + board_.boxes, 1, 5s))
      << testsupport::read_file(board_.log);
  EXPECT_TRUE(tripline.running());
}

// With the group setting the objects are 0660 and the group's, and a reader of another user in
// that group reads the lists when it is told the group, and refuses them when it is not.
TEST_F(ShmOwners, TheGroupSettingSharesTheObjectsWithItsMembersOnly) {
  const std::string group = std::to_string(kReader);
  Process source({"tripline-source", "--shm", board_.shm, "--fps", "25", "--quiet", "--object",
                  "300,540,6,0", "--shm-group", group},
                 board_.env(), board_.dir + "/source.log");
  Process tripline = board_.start_tripline({{"TRIPLINE_SHM_GROUP", group}});
  ASSERT_TRUE(frames_.loop_runs(10)) << testsupport::read_file(board_.log);
  ASSERT_TRUE(wait_log(board_.log, "publishing box lists", 1, 5s));
  for (const std::string& name : {board_.shm, board_.boxes}) {
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
    EXPECT_EQ(st.st_gid, kReader) << name;
  }
  const auto reader = [&](bool told, const std::string& out) {
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid",
                                  group,
                                  "--regid",
                                  group,
                                  "--clear-groups",
                                  testsupport::bin_path("tripline-boxes"),
                                  "--shm",
                                  board_.boxes,
                                  "-n",
                                  "3",
                                  "-t",
                                  "3"};
    if (told) argv.insert(argv.end(), {"--shm-group", group});
    Process p(argv, {}, out);
    const auto status = p.wait_exit(10s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  EXPECT_EQ(reader(true, board_.file("member.out")), 0)
      << testsupport::read_file(board_.file("member.out"));
  EXPECT_EQ(testsupport::count_lines_with(board_.file("member.out"), "\"boxes\""), 3);
  EXPECT_EQ(reader(false, board_.file("untold.out")), 1);
  EXPECT_EQ(lines_with(board_.file("untold.out"), {board_.boxes + " belongs to uid 0"}), 1)
      << testsupport::read_file(board_.file("untold.out"));
  EXPECT_TRUE(source.running());
  EXPECT_TRUE(tripline.running());
}

}  // namespace
}  // namespace faults
