// Header validation on bytes nobody trusts, and the slot protocol between two threads (where
// ThreadSanitizer can see it).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange_consumer.h"
#include "exchange_layout.h"
#include "exchange_producer.h"
#include "frame_format.h"
#include "process.h"
#include "test_pattern.h"
#include "test_time.h"

namespace {

// A valid header in an aligned block of the standard size, for corrupting one field at a time.
struct HeaderBlock {
  HeaderBlock() : bytes(protocol::standard_geometry().total_bytes / 8) {
    const protocol::ExchangeGeometry g = protocol::standard_geometry();
    auto& h = header();
    h.magic.store(protocol::kExchangeMagic);
    h.version = protocol::kExchangeVersion;
    h.header_bytes = sizeof(protocol::ExchangeHeader);
    h.width = 1920;
    h.height = 1080;
    h.slot_count = protocol::kSlotCount;
    h.frame_bytes = protocol::kFrameBytes;
    h.slot_table = g.slot_table;
    h.slot_data = g.slot_data;
    h.slot_stride = g.slot_stride;
    h.total_bytes = g.total_bytes;
  }
  protocol::ExchangeHeader& header() {
    return *reinterpret_cast<protocol::ExchangeHeader*>(bytes.data());
  }
  size_t size() const { return bytes.size() * 8; }
  std::vector<uint64_t> bytes;
};

// Every field a reader did not write must be checked before it is used to compute an address.
TEST(ValidateHeader, RefusesEachBadFieldWithItsName) {
  struct Case {
    const char* what;
    void (*corrupt)(protocol::ExchangeHeader&);
    const char* expected;
  };
  const Case cases[] = {
      {"good", [](protocol::ExchangeHeader&) {}, ""},
      {"not ready", [](protocol::ExchangeHeader& h) { h.magic.store(0); }, protocol::kNotReady},
      {"magic", [](protocol::ExchangeHeader& h) { h.magic.store(1); },
       "magic number is 0x00000001"},
      {"version", [](protocol::ExchangeHeader& h) { h.version = 2; }, "layout version is 2"},
      {"header size", [](protocol::ExchangeHeader& h) { h.header_bytes = 12; },
       "header is 12 bytes"},
      {"height", [](protocol::ExchangeHeader& h) { h.height = 720; }, "frame is 1920 x 720"},
      {"frame bytes", [](protocol::ExchangeHeader& h) { h.frame_bytes = 100; },
       "frame is 100 bytes"},
      {"no slots", [](protocol::ExchangeHeader& h) { h.slot_count = 0; }, "slot count is 0"},
      {"too many slots", [](protocol::ExchangeHeader& h) { h.slot_count = 1000; },
       "slot count is 1000"},
      {"total", [](protocol::ExchangeHeader& h) { h.total_bytes = ~0ull; }, "header claims"},
      {"table beyond end", [](protocol::ExchangeHeader& h) { h.slot_table = ~0ull - 63; },
       "slot table at"},
      {"table misaligned", [](protocol::ExchangeHeader& h) { h.slot_table = 257; },
       "slot table at"},
      {"table inside header", [](protocol::ExchangeHeader& h) { h.slot_table = 0; },
       "slot table at"},
      {"stride small", [](protocol::ExchangeHeader& h) { h.slot_stride = 10; }, "slot stride 10"},
      {"stride huge", [](protocol::ExchangeHeader& h) { h.slot_stride = ~0ull / 2; },
       "frame slots at"},
      {"data beyond end", [](protocol::ExchangeHeader& h) { h.slot_data = ~0ull; },
       "frame slots at"},
      {"data over table", [](protocol::ExchangeHeader& h) { h.slot_data = 256; }, "overlap"},
      // Table moved behind the frames, frames at 0: the producer would write over the header.
      {"data over header",
       [](protocol::ExchangeHeader& h) {
         h.slot_table = h.slot_count * h.slot_stride;
         h.slot_data = 0;
       },
       "overlap the"},
  };
  for (const Case& c : cases) {
    HeaderBlock block;
    c.corrupt(block.header());
    const std::string problem = protocol::validate_header(block.bytes.data(), block.size());
    if (*c.expected == '\0')
      EXPECT_EQ(problem, "") << c.what;
    else
      EXPECT_NE(problem.find(c.expected), std::string::npos) << c.what << ": " << problem;
  }
  HeaderBlock block;
  EXPECT_NE(protocol::validate_header(block.bytes.data(), 100).find("smaller than"),
            std::string::npos);
  EXPECT_NE(protocol::validate_header(block.bytes.data(), block.size() - 1).find("header claims"),
            std::string::npos);
}

// A release mark of an earlier producer session must not count as a release in the new one.
TEST(ReleaseMark, BelongsToItsSession) {
  EXPECT_EQ(protocol::mark_sequence(protocol::make_mark(7, 42), 7), 42u);
  EXPECT_EQ(protocol::mark_sequence(protocol::make_mark(7, 42), 8), 0u);
  EXPECT_EQ(protocol::mark_sequence(protocol::make_mark(0x1000007, 5), 7), 5u);  // 24 bits compared
}

// Writes pattern frames (frame n carries n) through a producer on a thread of its own, until it
// goes out of scope.
class PatternWriter {
 public:
  explicit PatternWriter(protocol::ExchangeProducer& producer)
      : thread_([this, &producer] {
          std::vector<uint8_t> frame(protocol::kFrameBytes);
          for (uint64_t n = 0; !done_.load(); ++n) {
            framesource::stamp_pattern(n, frame.data());
            if (!producer.write(frame.data(), [&] { return done_.load(); })) break;
          }
        }) {}
  ~PatternWriter() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ExchangeThreads : public ::testing::Test {
 protected:
  void TearDown() override { ::shm_unlink(name_.c_str()); }
  std::string name_ = "/tripline-unit-" + std::to_string(::getpid());
};

// Producer and consumer on two threads: whole frames, in order; lossless loses none. Under
// ThreadSanitizer this also checks that the claim protocol orders every pixel copy.
TEST_F(ExchangeThreads, WholeFramesInOrderLiveAndLossless) {
  for (bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "live");
    protocol::ExchangeProducer producer(name_, lossless);
    PatternWriter writer(producer);
    protocol::ExchangeConsumer consumer(name_);
    std::vector<uint8_t> out(protocol::kFrameBytes);
    int64_t previous = -1;
    for (int i = 0; i < 40; ++i) {
      const uint64_t sequence = consumer.read(out.data());
      consumer.release();
      const int64_t pattern = framesource::check_pattern(out.data());
      ASSERT_EQ(pattern, int64_t(sequence) - 1) << "torn or mislabelled frame";
      if (lossless)
        ASSERT_EQ(pattern, previous + 1);
      else
        ASSERT_GT(pattern, previous);
      previous = pattern;
    }
  }
}

// One write over the release mark once left a lossless producer waiting for a release and the
// consumer waiting for a frame, for good. The producer ignores a mark that is not the consumer's
// (of another session, going back, running ahead), with one line each time, and the consumer
// puts its own back: frames go on, in order, none lost.
TEST_F(ExchangeThreads, AReleaseMarkWrittenOverIsIgnoredOnceAndPutBack) {
  std::mutex lines_lock;
  std::vector<std::string> lines;
  protocol::ExchangeProducer producer(name_, true, {}, [&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lines_lock);
    lines.push_back(line);
  });
  const auto said = [&] {
    std::lock_guard<std::mutex> hold(lines_lock);
    return lines;
  };
  PatternWriter writer(producer);
  protocol::ExchangeConsumer consumer(name_);
  std::vector<uint8_t> out(protocol::kFrameBytes);
  uint64_t last = 0;
  const auto take = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      const uint64_t sequence = consumer.read(out.data());
      consumer.release();
      ASSERT_EQ(sequence, last + 1) << "a frame was lost or taken twice";
      ASSERT_EQ(framesource::check_pattern(out.data()), int64_t(sequence) - 1);
      last = sequence;
    }
  };
  ASSERT_NO_FATAL_FAILURE(take(10));
  protocol::SharedMapping exchange;
  bool missing = false;
  ASSERT_EQ(exchange.open_existing(name_, &missing), "");
  auto& released = static_cast<protocol::ExchangeHeader*>(exchange.base())->released;
  const uint32_t g = producer.generation();
  struct Scribble {
    uint64_t mark;
    const char* why;
  };
  for (const Scribble& s :
       {Scribble{~uint64_t(0), "of another session"}, Scribble{0, "of another session"},
        Scribble{protocol::make_mark(g, 3), "goes back"},
        Scribble{protocol::make_mark(g, 1000000), "runs ahead"}}) {
    SCOPED_TRACE(s.why);
    const std::size_t before = said().size();
    // The ring is full and the producer waits: it reads the mark at its next look.
    released.store(s.mark);
    ASSERT_TRUE(
        testsupport::wait_until([&] { return said().size() > before; }, std::chrono::seconds(2)));
    EXPECT_NE(said().back().find(s.why), std::string::npos) << said().back();
    ASSERT_NO_FATAL_FAILURE(take(6));
    EXPECT_EQ(said().size(), before + 1) << "one line per episode";
  }
}

// A consumer with no producer yet must keep waiting, not fail; stop() lets it give up.
TEST_F(ExchangeThreads, ConsumerWaitsForAnExchangeThatDoesNotExistYet) {
  protocol::ExchangeConsumer consumer(name_);
  std::vector<uint8_t> out(protocol::kFrameBytes);
  int polls = 0;
  EXPECT_EQ(consumer.read(out.data(), nullptr, nullptr, [&] { return ++polls > 3; }), 0u);
  EXPECT_FALSE(consumer.attached());
}

}  // namespace

namespace {

// The rules every shared-memory layout gets from SharedMapping.
class SharedObject : public ::testing::Test {
 protected:
  void TearDown() override { ::shm_unlink(name_.c_str()); }
  std::string name_ = "/tripline-unit-object-" + std::to_string(::getpid());
};

// A sized but unbacked object faults its pages in when touched, and on a full tmpfs that is
// SIGBUS: it must be refused before it is mapped, and as worth waiting for, not as missing.
TEST_F(SharedObject, CreatedObjectsAreBackedAndSparseOnesRefused) {
  {
    protocol::SharedMapping created;
    ASSERT_EQ(created.create(name_, 1 << 20), "");
    struct stat st {};
    const int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(1 << 20)) << "pages not reserved";
  }
  ::shm_unlink(name_.c_str());
  const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  protocol::SharedMapping sparse;
  bool missing = true;
  const std::string error = sparse.open_existing(name_, &missing);
  EXPECT_NE(error.find("is not fully backed (0 of 1048576 bytes reserved)"), std::string::npos)
      << error;
  EXPECT_FALSE(missing);
  EXPECT_FALSE(sparse.mapped());
  ::close(fd);
}

// One answer to "was the name replaced?": only another object under the name is a replacement.
TEST_F(SharedObject, ReplacedOnlyWhenTheNameRefersToAnotherObject) {
  protocol::SharedMapping mine;
  ASSERT_EQ(mine.create(name_, 4096), "");
  EXPECT_FALSE(mine.replaced(name_));
  ::shm_unlink(name_.c_str());
  EXPECT_FALSE(mine.replaced(name_)) << "a name that is gone is no replacement";
  protocol::SharedMapping other;
  ASSERT_EQ(other.create(name_, 4096), "");
  EXPECT_TRUE(mine.replaced(name_));
}

// A second producer must not run beside a live one: it refuses with the live one's pid. The
// lock goes with the producer, so the next one starts.
TEST_F(SharedObject, SecondProducerRefusesWhileTheFirstLives) {
  auto first = std::make_unique<protocol::ExchangeProducer>(name_, false);
  try {
    protocol::ExchangeProducer second(name_, false);
    ADD_FAILURE() << "a second producer started beside a live one";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in use by a live producer (pid " +
                                         std::to_string(::getpid()) + ")"),
              std::string::npos)
        << e.what();
  }
  first.reset();
  EXPECT_NO_THROW(protocol::ExchangeProducer next(name_, false));
}

// After attaching, the reader's geometry is its own: a header changed afterwards is named, never
// followed, and slots past the slot count seen at attach are never picked.
TEST(ExchangeView, NamesAChangedFieldAndKeepsItsOwnGeometry) {
  HeaderBlock block;
  block.header().generation.store(1);
  block.header().write_sequence.store(3);
  protocol::ExchangeView view;
  ASSERT_EQ(view.attach(block.bytes.data(), block.size()), "");
  EXPECT_EQ(view.changed(), nullptr);
  for (uint32_t i = 0; i < protocol::kSlotCount; ++i) view.slot(i).sequence.store(i == 2 ? 3 : 0);

  struct Case {
    void (*change)(protocol::ExchangeHeader&);
    const char* field;
  };
  const Case cases[] = {
      {[](protocol::ExchangeHeader& h) { h.magic.store(0); }, "magic number"},
      {[](protocol::ExchangeHeader& h) { h.version = 9; }, "layout version"},
      {[](protocol::ExchangeHeader& h) { h.slot_count = 0xffffffff; }, "slot count"},
      {[](protocol::ExchangeHeader& h) { h.slot_table = uint64_t(1) << 40; }, "slot table offset"},
      {[](protocol::ExchangeHeader& h) { h.slot_stride = 1; }, "slot stride"},
  };
  for (const Case& c : cases) {
    unsigned char saved[protocol::kHeaderBytes];
    std::memcpy(saved, block.bytes.data(), sizeof saved);
    c.change(block.header());
    ASSERT_NE(view.changed(), nullptr) << c.field;
    EXPECT_STREQ(view.changed(), c.field);
    // Still the geometry of attach: slot 2 holds frame 3 where it always did.
    uint64_t sequence = 0;
    EXPECT_EQ(view.pick_slot(0, false, &sequence), 2) << c.field;
    std::memcpy(block.bytes.data(), saved, sizeof saved);
  }
  EXPECT_EQ(view.changed(), nullptr);
  // A slot claiming a frame the producer has not announced is a scribble, not a frame.
  view.slot(1).sequence.store(~uint64_t(0));
  uint64_t sequence = 0;
  EXPECT_EQ(view.pick_slot(0, false, &sequence), 2);
  EXPECT_EQ(sequence, 3u);
}

// Frames numbered anew in the same session (a producer that took over without starting a session
// of its own) must be followed once the numbers stay back (200 ms, time for our producer to put a
// scribbled number right), not after their numbers pass the old ones.
TEST_F(SharedObject, FrameNumbersThatStayBackAreFollowed) {
  protocol::ExchangeProducer producer(name_, false);
  std::vector<uint8_t> frame(protocol::kFrameBytes, 7), out(protocol::kFrameBytes);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(producer.write(frame.data()));
  protocol::ExchangeConsumer consumer(name_);
  ASSERT_EQ(consumer.read(out.data()), 5u);

  protocol::SharedMapping exchange;
  bool missing = false;
  ASSERT_EQ(exchange.open_existing(name_, &missing), "");
  auto& h = *static_cast<protocol::ExchangeHeader*>(exchange.base());
  for (uint32_t i = 0; i < protocol::kSlotCount; ++i)
    protocol::slot_header(exchange.base(), i).sequence.store(i == 0 ? 1 : 0);
  h.write_sequence.store(1);
  const auto give_up =
      std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(2));
  EXPECT_EQ(consumer.read(out.data(), nullptr, nullptr,
                          [&] { return std::chrono::steady_clock::now() > give_up; }),
            1u);
}

// An object shrunk after the consumer mapped it has lost the pages of its frames: touching them
// would be SIGBUS. The consumer must leave it and wait for a sound one.
TEST_F(SharedObject, AnObjectShrunkAfterAttachingIsLeftUntouched) {
  protocol::ExchangeProducer producer(name_, false);
  std::vector<uint8_t> frame(protocol::kFrameBytes, 7), out(protocol::kFrameBytes);
  ASSERT_TRUE(producer.write(frame.data()));
  protocol::ExchangeConsumer consumer(name_);
  consumer.try_attach();
  ASSERT_TRUE(consumer.attached());
  const int fd = ::shm_open(name_.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  int polls = 0;
  EXPECT_EQ(consumer.read(out.data(), nullptr, nullptr, [&] { return ++polls > 3; }), 0u);
  EXPECT_FALSE(consumer.attached());
}

}  // namespace
