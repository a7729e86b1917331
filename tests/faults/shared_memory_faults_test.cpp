// Shared memory that a hostile or broken board gets wrong under a running tripline: a header
// scribbled on while frames flow, a full /dev/shm with objects that are sized but not backed,
// and a second producer on a live exchange. tripline must never die of it (no SIGSEGV, no
// SIGBUS), must say what it refused, and must take frames again as soon as a sound producer is
// there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "box_channel.h"
#include "exchange_layout.h"
#include "fault_support.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

std::string exit_text(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "exit status " + std::to_string(WEXITSTATUS(*status));
}

class SharedMemoryFaults : public ::testing::Test {
 protected:
  Board board_;
  FrameWatch frames_{board_.shm};
};

struct Scribble {
  const char* name;
  // Writes into the live header; called every few milliseconds for a second.
  void (*apply)(protocol::ExchangeHeader&, std::mt19937_64&);
  const char* field;  // the field tripline's line names, or nullptr for random bytes
};

class HeaderScribble : public SharedMemoryFaults, public ::testing::WithParamInterface<Scribble> {};

// The header is checked when tripline attaches; written over afterwards it must never be
// followed into memory outside the object. The producer puts its header back before each frame,
// so once the scribbling stops frames flow again without a restart.
TEST_P(HeaderScribble, WhileFramesFlowNeitherCrashesNorStopsTheLoop) {
  Process source = board_.start_source(25);
  Process tripline = board_.start_tripline();
  ASSERT_TRUE(frames_.loop_runs(10));
  {
    protocol::SharedMapping exchange;
    bool missing = false;
    ASSERT_EQ(exchange.open_existing(board_.shm, &missing), "");
    auto& h = *static_cast<protocol::ExchangeHeader*>(exchange.base());
    std::mt19937_64 random(11);
    for (int round = 0; round < 3; ++round) {
      const auto until = Clock::now() + 1s;
      while (Clock::now() < until) {
        GetParam().apply(h, random);
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(tripline.running())
          << "round " << round << ": " << exit_text(tripline.wait_exit(0ms));
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_TRUE(tripline.running()) << exit_text(tripline.wait_exit(0ms));
  EXPECT_TRUE(frames_.loop_runs(10, 10s)) << "no frames after the scribbling stopped\n"
                                          << testsupport::read_file(board_.log);
  if (GetParam().field) {
    EXPECT_GE(log_count(board_.log, std::string("changed its ") + GetParam().field), 1)
        << testsupport::read_file(board_.log);
  }
  EXPECT_TRUE(source.running());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderScribble,
    ::testing::Values(
        Scribble{"SlotCount",
                 [](protocol::ExchangeHeader& h, std::mt19937_64&) { h.slot_count = 0xffffffff; },
                 "slot count"},
        Scribble{
            "SlotTableOffset",
            [](protocol::ExchangeHeader& h, std::mt19937_64&) { h.slot_table = uint64_t(1) << 40; },
            "slot table offset"},
        Scribble{"SlotDataOffset",
                 [](protocol::ExchangeHeader& h, std::mt19937_64&) {
                   h.slot_data = ~uint64_t(0) - 4096;
                 },
                 "slot data offset"},
        // A generation of 0 means "being reset"; a producer that is not resetting puts it back.
        Scribble{"GenerationZero",
                 [](protocol::ExchangeHeader& h, std::mt19937_64&) { h.generation.store(0); },
                 nullptr},
        Scribble{"RandomBytes",
                 [](protocol::ExchangeHeader& h, std::mt19937_64& random) {
                   auto* bytes = reinterpret_cast<unsigned char*>(&h);
                   for (std::size_t i = 0; i < protocol::kHeaderBytes; ++i)
                     bytes[i] = uint8_t(random());
                 },
                 nullptr}),
    [](const ::testing::TestParamInfo<Scribble>& p) { return std::string(p.param.name); });

// A private mount namespace with a small tmpfs on /dev/shm, so only this test's processes see
// it. Skips when the namespace or the mount is not allowed here.
class SmallDevShm {
 public:
  explicit SmallDevShm(const std::string& size) {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::string("cannot make mounts private: ") + std::strerror(errno);
      return;
    }
    mount_ = std::make_unique<TmpfsMount>("/dev/shm", "size=" + size, false);
    error_ = mount_->error();
  }
  const std::string& error() const { return error_; }

  // Fills what is left with one file; false if it could not be made.
  bool fill() {
    const int fd = ::open(kFiller, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::vector<char> chunk(1 << 16, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  void free_space() { ::unlink(kFiller); }

 private:
  static constexpr const char* kFiller = "/dev/shm/filler";
  std::string error_;
  std::unique_ptr<TmpfsMount> mount_;
};

// An object sized with ftruncate and never written: on a full tmpfs its pages cannot come.
void make_unbacked(const std::string& name, std::size_t size) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0) << std::strerror(errno);
  ::close(fd);
}

// On a full /dev/shm, objects that are sized but not backed must be refused, not touched: a
// touched page that cannot be had is SIGBUS. A producer cannot reserve its exchange and says so
// in one line; once space is freed everything comes up without a restart of tripline.
TEST_F(SharedMemoryFaults, FullDevShmWithUnbackedObjectsGivesNoSigbus) {
  // Room for the exchange and the box channel together, once the filler is gone.
  SmallDevShm shm("24m");
  if (!shm.error().empty()) GTEST_SKIP() << shm.error();
  ASSERT_TRUE(shm.fill());
  const std::size_t exchange_bytes = protocol::standard_geometry().total_bytes;
  make_unbacked(board_.shm, exchange_bytes);
  make_unbacked(board_.boxes, protocol::kBoxHeaderBytes + protocol::kBoxRingBytes);

  Process tripline = board_.start_tripline();
  const std::string boxes_out = board_.file("boxes.out");
  Process boxes({"tripline-boxes", "--shm", board_.boxes, "--timeout", "2"}, {}, boxes_out);
  testsupport::wait_until(
      [&] { return log_count(board_.log, "not fully backed") > 0 || !tripline.running(); }, 10s);
  ASSERT_TRUE(tripline.running()) << exit_text(tripline.wait_exit(0ms));
  ASSERT_EQ(log_count(board_.log, "not fully backed"), 1) << testsupport::read_file(board_.log);
  const auto boxes_status = boxes.wait_exit(10s);
  ASSERT_TRUE(boxes_status.has_value());
  EXPECT_TRUE(WIFEXITED(*boxes_status) && WEXITSTATUS(*boxes_status) == 0)
      << "tripline-boxes: " << exit_text(boxes_status) << "\n"
      << testsupport::read_file(boxes_out);
  std::this_thread::sleep_for(1s);  // some ten more attempts to attach
  ASSERT_TRUE(tripline.running()) << exit_text(tripline.wait_exit(0ms));
  EXPECT_EQ(log_count(board_.log, "not fully backed"), 1) << "one line, not one per attempt";

  {
    SCOPED_TRACE("a producer with no room for its exchange");
    Process source = board_.start_source(25);
    const auto status = source.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "the producer neither started nor gave up";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << exit_text(status);
    const std::string reason = "cannot reserve " + std::to_string(exchange_bytes) +
                               " bytes for shared memory " + board_.shm + ": " +
                               std::strerror(ENOSPC);
    EXPECT_EQ(testsupport::count_lines_with(board_.dir + "/source.log", reason), 1)
        << testsupport::read_file(board_.dir + "/source.log");
    EXPECT_TRUE(tripline.running());
  }

  shm.free_space();
  Process source = board_.start_source(25);
  EXPECT_TRUE(frames_.loop_runs(20)) << testsupport::read_file(board_.log);
  EXPECT_TRUE(wait_log(board_.log, "publishing box lists on shared memory " + board_.boxes, 1, 5s))
      << testsupport::read_file(board_.log);
  EXPECT_TRUE(tripline.running());
}

// One producer per exchange: a second one refuses, naming the live one, and the live one's
// frames go on. A producer that dies releases the exchange with it, so the next one starts at
// once and tripline follows it without waiting for sequence numbers to catch up.
TEST_F(SharedMemoryFaults, SecondProducerRefusesAndTheNextFollowsAtOnce) {
  auto first = std::make_unique<Process>(board_.start_source(25));
  Process tripline = board_.start_tripline();
  ASSERT_TRUE(frames_.loop_runs(10));
  const FrameWatch::Mark before = frames_.now();
  {
    Process second = board_.start_source(25);
    const auto status = second.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "a second producer ran beside the first";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << exit_text(status);
    const std::string line = "in use by a live producer (pid " + std::to_string(first->pid()) + ")";
    EXPECT_EQ(testsupport::count_lines_with(board_.dir + "/source.log", line), 1)
        << testsupport::read_file(board_.dir + "/source.log");
  }
  EXPECT_TRUE(frames_.advanced(before, 25, 5s)) << "the live producer's frames stopped";
  EXPECT_EQ(frames_.now().generation, before.generation) << "the second producer took over";

  first->kill();  // SIGKILL: the producer gets no chance to tidy up
  const FrameWatch::Mark dead = frames_.now();
  Process next = board_.start_source(25);
  // Timed from the next producer's exchange, not from its start: under emulation starting a
  // process alone can take a second or two.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const uint32_t generation = frames_.now().generation;
        return generation != 0 && generation != dead.generation;
      },
      10s))
      << testsupport::read_file(board_.dir + "/source.log");
  const auto made = Clock::now();
  ASSERT_TRUE(frames_.advanced(dead, 5, 10s)) << testsupport::read_file(board_.dir + "/source.log");
  const auto took = Clock::now() - made;
  const FrameWatch::Mark followed = frames_.now();
  EXPECT_NE(followed.generation, dead.generation);
  // Waiting for the next producer's numbers to pass the dead one's would take its first
  // dead.sequence frames (35 at least: 1.4 s), and tripline would take none of them.
  EXPECT_LT(followed.sequence, dead.sequence) << "tripline waited for the numbers to catch up";
  // Five frames at 25 a second.
  EXPECT_LT(took, 2s) << "tripline was slow to follow the new producer";
  std::printf(
      "five frames of the next producer taken %lld ms after it made the exchange; the "
      "dead one's last released %llu, the next one's now %llu\n",
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
      (unsigned long long)dead.sequence, (unsigned long long)followed.sequence);
  EXPECT_TRUE(next.running());
  EXPECT_TRUE(tripline.running());
}

}  // namespace
}  // namespace faults
