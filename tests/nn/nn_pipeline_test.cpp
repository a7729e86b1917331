// The nn detector's half of the read-ahead (nn_pipeline.h) against a stand-in for libshm_mirel's
// two functions, defined here: the input of a frame read ahead is used only for the frame that
// carries its ticket, a later frame read ahead never spoils the input of the one before, and a
// frame that is not the one read ahead is pre-processed as if nothing had been read.
#include "nn_pipeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame_format.h"
#include "nn_preprocess.h"
#include "read_ahead.h"

namespace {

tripline_frame_ahead_fn ahead_fn = nullptr;
void* ahead_context = nullptr;
const void* ticket_buffer = nullptr;
uint64_t buffer_ticket = 0;

}  // namespace

extern "C" void tripline_emulation_read_ahead(tripline_frame_ahead_fn fn, void* context) {
  ahead_fn = fn;
  ahead_context = context;
}

extern "C" uint64_t tripline_emulation_frame_ticket(const void* buffer) {
  return buffer == ticket_buffer ? buffer_ticket : 0;
}

namespace {

const cv::Size kFrame(protocol::kFrameWidth, protocol::kFrameHeight), kInput(64, 32);

std::vector<uint8_t> frame_of(uint8_t seed) {
  std::vector<uint8_t> f(protocol::kFrameBytes);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(seed * 31 + i * 7 % 251);
  return f;
}

std::vector<float> preprocessed(const std::vector<uint8_t>& frame) {
  board::NnPreprocess p(kFrame, kInput);
  std::vector<float> in(size_t(kInput.area()) * 3);
  p.run(frame.data(), board::NnLayout::kNhwc, in.data());
  return in;
}

// tripline's buffer after shm_read: the frame's bytes, and the ticket shm_read recorded for it.
struct Delivered {
  std::vector<uint8_t> bytes;
  Delivered(const std::vector<uint8_t>& frame, uint64_t ticket) : bytes(frame) {
    ticket_buffer = bytes.data();
    buffer_ticket = ticket;
  }
};

TEST(NnPipelineTest, UsesTheInputReadAheadOnlyForTheFrameOfItsTicket) {
  board::NnPipeline pipeline(kFrame, kInput, board::NnLayout::kNhwc);
  ASSERT_NE(ahead_fn, nullptr) << "the pipeline did not ask for frames ahead";
  const auto a = frame_of(1), b = frame_of(2), c = frame_of(3);
  std::vector<float> input(size_t(kInput.area()) * 3, -1.0f);

  ahead_fn(ahead_context, a.data(), 11);
  ahead_fn(ahead_context, b.data(), 12);  // N+2 made before N+1 was taken
  {
    const Delivered first(a, 11);
    ASSERT_TRUE(pipeline.take(first.bytes.data(), input.data()));
    EXPECT_EQ(input, preprocessed(a));
  }
  {
    const Delivered second(b, 12);
    ASSERT_TRUE(pipeline.take(second.bytes.data(), input.data()));
    EXPECT_EQ(input, preprocessed(b));
  }
  // Read directly (ticket 0), or a ticket whose input is gone: the caller pre-processes.
  ahead_fn(ahead_context, c.data(), 13);
  const Delivered direct(c, 0);
  EXPECT_FALSE(pipeline.take(direct.bytes.data(), input.data()));
  const Delivered taken_twice(b, 12);
  EXPECT_FALSE(pipeline.take(taken_twice.bytes.data(), input.data()));
  const Delivered elsewhere(c, 13);
  EXPECT_FALSE(pipeline.take(c.data(), input.data())) << "not the buffer shm_read filled";
  EXPECT_EQ(pipeline.taken(), 2u);
}

TEST(NnPipelineTest, StopsAskingWhenItGoes) {
  { board::NnPipeline pipeline(kFrame, kInput, board::NnLayout::kNhwc); }
  EXPECT_EQ(ahead_fn, nullptr);
}

}  // namespace
