// A box channel name of the running test alone, removed before and after it, with a writer and
// a reader on it, for the box channel's and the follower's tests; and a look at whether a thread
// sleeps on the channel's futex.
#pragma once

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "box_channel.h"
#include "process.h"

namespace boxtest {

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "/tripline-boxes-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    shm_unlink(name_.c_str());
  }
  void TearDown() override { shm_unlink(name_.c_str()); }

  std::unique_ptr<protocol::BoxWriter> writer() {
    std::string error;
    auto w = protocol::BoxWriter::open(name_, &error);
    EXPECT_TRUE(w) << error;
    return w;
  }
  std::unique_ptr<protocol::BoxReader> reader() {
    std::string error;
    auto r = protocol::BoxReader::open(name_, &error);
    EXPECT_TRUE(r) << error;
    return r;
  }
  void publish(protocol::BoxWriter& w, const std::vector<int32_t>& values, uint64_t seq = 7) {
    ASSERT_TRUE(w.publish(seq, 1234, values.data(), values.size()));
  }

  std::string name_;
};

// This thread's id, for asleep_on_futex.
inline pid_t this_thread_id() { return pid_t(syscall(SYS_gettid)); }

// Waits until the kernel says the thread sleeps on a futex. false only if it says the thread is
// blocked elsewhere; a kernel that names no wait channel ("0" throughout) proves nothing here.
inline bool asleep_on_futex(pid_t tid, std::string* where) {
  const auto blocked_in = [&] {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string text;
    in >> text;
    return text == "0" ? std::string() : text;
  };
  if (!testsupport::wait_until([&] { return !blocked_in().empty(); }, std::chrono::seconds(10)))
    return true;
  *where = blocked_in();
  return where->find("futex") != std::string::npos;
}

inline std::vector<int32_t> pattern(std::size_t n, int32_t start) {
  std::vector<int32_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

}  // namespace boxtest
