// The rules every shared-memory object gets from SharedMapping and its guard: a mapping shrunk
// under us reads as zeros instead of ending the process, other faults keep going where they went
// before, objects are made with their mode whatever the umask, and a leftover of ours is made
// anew. (Objects of another user need a second uid: tests/faults/shm_owner_faults_test.cpp.)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "box_channel.h"
#include "exchange_producer.h"
#include "mapping_guard.h"
#include "shared_memory.h"

namespace {

class Guarded : public ::testing::Test {
 protected:
  void TearDown() override {
    ::shm_unlink(name_.c_str());
    ::shm_unlink(other_.c_str());
  }
  void shrink(const std::string& name, off_t size) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
    ::close(fd);
  }
  std::string name_ = "/tripline-guard-" + std::to_string(::getpid());
  std::string other_ = name_ + "-other";
};

constexpr std::size_t kBytes = 64 * 1024;

// The fault tripline died of: an object shrunk between a check and a copy. The pages it lost
// read as zeros, the mapping says it broke, and a mapping of another object is not disturbed.
TEST_F(Guarded, AShrunkObjectReadsAsZerosAndOnlyItsMappingBreaks) {
  protocol::SharedMapping shrunk, kept;
  ASSERT_EQ(shrunk.create(name_, kBytes), "");
  ASSERT_EQ(kept.create(other_, kBytes), "");
  std::memset(shrunk.base(), 0x5a, kBytes);
  std::memset(kept.base(), 0x6b, kBytes);
  const unsigned long faults = protocol::guarded_faults();

  ASSERT_NO_FATAL_FAILURE(shrink(name_, 4096));
  auto* bytes = static_cast<volatile unsigned char*>(shrunk.base());
  EXPECT_EQ(bytes[kBytes - 1], 0) << "the lost page was not read as zero";
  EXPECT_TRUE(shrunk.broken());
  EXPECT_FALSE(shrunk.intact());
  EXPECT_EQ(bytes[0], 0) << "the whole range is replaced, the pages still there included";
  bytes[kBytes - 1] = 1;  // a writer's store into a broken mapping goes nowhere, and is no fault
  EXPECT_EQ(protocol::guarded_faults(), faults + 1);

  EXPECT_FALSE(kept.broken());
  EXPECT_EQ(static_cast<unsigned char*>(kept.base())[kBytes - 1], 0x6b);
  shrunk.reset();
  EXPECT_FALSE(shrunk.broken()) << "a new mapping starts sound";
}

// What was there before the guard keeps its faults: a SIGBUS outside every guarded range, or one
// sent with kill, reaches the earlier handler. Needs a process whose guard is not installed yet,
// which ctest gives every test.
std::atomic<int> earlier_calls{0};
std::atomic<int> earlier_sent{0};
void earlier_handler(int, siginfo_t* info, void*) {
  if (info->si_code <= 0) {
    ++earlier_sent;
    return;
  }
  ++earlier_calls;
  // Mend it the way the guard does, so the faulting read can finish.
  const auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t(4095);
  ::mmap(reinterpret_cast<void*>(page), 4096, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
         -1, 0);
}

TEST_F(Guarded, OtherFaultsGoToTheHandlerThatWasThereBefore) {
  if (protocol::GuardedRange::installed())
    GTEST_SKIP() << "the guard is installed in this process already (run it alone, as ctest does)";
  struct sigaction action {
  }, old{};
  action.sa_sigaction = earlier_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGBUS, &action, &old), 0);

  protocol::SharedMapping guarded;
  ASSERT_EQ(guarded.create(name_, kBytes), "");
  ASSERT_TRUE(protocol::GuardedRange::installed());

  // A mapping of our own, not guarded, shrunk under us.
  const int fd = ::shm_open(other_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 2 * 4096), 0);
  auto* unguarded =
      static_cast<volatile unsigned char*>(::mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(unguarded, MAP_FAILED);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  EXPECT_EQ(unguarded[4096], 0);
  EXPECT_EQ(earlier_calls.load(), 1) << "a fault outside the guarded ranges was taken over";

  ::kill(::getpid(), SIGBUS);
  EXPECT_EQ(earlier_sent.load(), 1) << "a SIGBUS sent by kill was not passed on";

  ASSERT_NO_FATAL_FAILURE(shrink(name_, 0));
  EXPECT_EQ(static_cast<volatile unsigned char*>(guarded.base())[100], 0);
  EXPECT_TRUE(guarded.broken());
  EXPECT_EQ(earlier_calls.load(), 1) << "a fault inside a guarded range was passed on";

  ::munmap(const_cast<unsigned char*>(unguarded), 2 * 4096);
  ::close(fd);
}

// 0600, or 0660 and the group's, exactly: a umask of the process neither opens nor closes it.
TEST_F(Guarded, ObjectsAreMadeWithTheirModeWhateverTheUmask) {
  protocol::ShmGroup group;
  ASSERT_EQ(protocol::parse_shm_group(std::to_string(::getegid()), &group), "");
  for (const mode_t umask : {mode_t(0), mode_t(077)}) {
    const mode_t before = ::umask(umask);
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(shared ? "with" : "without") + " the group, umask " +
                   std::to_string(umask));
      protocol::SharedMapping object;
      ASSERT_EQ(object.create(name_, 4096, shared ? group : protocol::ShmGroup{}), "");
      struct stat st {};
      const int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
      ASSERT_EQ(::fstat(fd, &st), 0);
      ::close(fd);
      EXPECT_EQ(st.st_mode & 07777, shared ? 0660u : 0600u);
      EXPECT_EQ(st.st_gid, ::getegid());
      ::shm_unlink(name_.c_str());
    }
    ::umask(before);
  }
}

TEST(ShmGroup, ANameOrANumber) {
  struct Case {
    std::string text;
    bool ok, set;
  };
  for (const Case& c : {Case{"", true, false}, Case{"0", true, true}, Case{"root", true, true},
                        Case{"no-such-group-here", false, false}, Case{"-1", false, false},
                        Case{"12abc", false, false}, Case{"99999999999", false, false}}) {
    protocol::ShmGroup group;
    const std::string error = protocol::parse_shm_group(c.text, &group);
    EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
    EXPECT_EQ(group.set, c.set) << c.text;
    if (c.set) {
      EXPECT_EQ(group.gid, 0u) << c.text;
    }
  }
}

// A creator that died between creating and sizing its object left it empty: the next writer
// removes it and makes its own (no "File exists"). An empty object whose creator still holds its
// lock is being made, and is left to it.
TEST_F(Guarded, AnEmptyLeftoverIsMadeAnewAndOneBeingMadeIsLeftAlone) {
  const auto leave_empty = [&] {
    const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  };
  ::close(leave_empty());
  EXPECT_NO_THROW(protocol::ExchangeProducer producer(name_, false));
  ::shm_unlink(name_.c_str());

  ::close(leave_empty());
  std::string error;
  EXPECT_TRUE(protocol::BoxWriter::open(name_, &error)) << error;
  ::shm_unlink(name_.c_str());

  const int being_made = leave_empty();
  ASSERT_EQ(::flock(being_made, LOCK_EX | LOCK_NB), 0);
  try {
    protocol::ExchangeProducer producer(name_, false);
    ADD_FAILURE() << "took over an object that its creator is still making";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is being made by another producer"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(protocol::BoxWriter::open(name_, &error));
  EXPECT_NE(error.find("is being made by another process"), std::string::npos) << error;
  ::close(being_made);
}

}  // namespace
