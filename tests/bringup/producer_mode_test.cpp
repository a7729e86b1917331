// The frame exchange is its producer's alone (mode 0600), or its producer's and the setting's
// group's (0660 and that group), however the producer was started: a service's umask (systemd's
// default 0022, or 0027) must not take the group's bits away, and an object that an earlier
// producer left with another mode or group is replaced rather than taken over, or a reader in
// the group gets "Permission denied".
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "exchange_producer.h"

namespace {

struct ShmObject {
  bool exists = false;
  mode_t mode = 0;
  ino_t inode = 0;
};

ShmObject look(const std::string& name) {
  struct stat st {};
  if (::stat(("/dev/shm" + name).c_str(), &st) != 0) return {};
  return {true, mode_t(st.st_mode & 07777), st.st_ino};
}

class ProducerMode : public ::testing::Test {
 protected:
  void SetUp() override { ::shm_unlink(name_.c_str()); }
  void TearDown() override {
    ::umask(saved_umask_);
    ::shm_unlink(name_.c_str());
  }
  const std::string name_ = "/tripline-mode-" + std::to_string(::getpid());
  const mode_t saved_umask_ = ::umask(022);
};

TEST_F(ProducerMode, NewExchangeHasItsModeWhateverTheUmask) {
  protocol::ShmGroup group;
  ASSERT_EQ(protocol::parse_shm_group(std::to_string(::getegid()), &group), "");
  for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
    for (const bool shared : {false, true}) {
      ::umask(mask);
      ::shm_unlink(name_.c_str());
      { protocol::ExchangeProducer producer(name_, false, shared ? group : protocol::ShmGroup{}); }
      const ShmObject object = look(name_);
      ASSERT_TRUE(object.exists) << "umask " << std::oct << mask;
      EXPECT_EQ(object.mode, shared ? mode_t(0660) : mode_t(0600)) << "umask " << std::oct << mask;
    }
  }
}

TEST_F(ProducerMode, StaleExchangeWithAnotherModeIsReplacedOneWithTheRightModeReused) {
  { protocol::ExchangeProducer first(name_, false); }
  const ShmObject made = look(name_);
  ASSERT_EQ(made.mode, mode_t(0600));

  // A restart takes the object over: same object, so a waiting consumer keeps its mapping.
  { protocol::ExchangeProducer again(name_, false); }
  EXPECT_EQ(look(name_).inode, made.inode);

  // Left 0640 (a producer of an older version, started with the default umask): a new object.
  ASSERT_EQ(::chmod(("/dev/shm" + name_).c_str(), 0640), 0);
  { protocol::ExchangeProducer fixed(name_, false); }
  const ShmObject replaced = look(name_);
  EXPECT_NE(replaced.inode, made.inode);
  EXPECT_EQ(replaced.mode, mode_t(0600));

  // Shared with a group from now on: the object of before is not what the producer makes.
  protocol::ShmGroup group;
  ASSERT_EQ(protocol::parse_shm_group(std::to_string(::getegid()), &group), "");
  { protocol::ExchangeProducer shared(name_, false, group); }
  EXPECT_NE(look(name_).inode, replaced.inode);
  EXPECT_EQ(look(name_).mode, mode_t(0660));
}

}  // namespace
