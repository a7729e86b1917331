// The nn detector's half of the emulation's pipeline (board/shm/read_ahead.h): frame N+1, read
// ahead by libshm_mirel as soon as the exchange has it, is pre-processed on the read-ahead thread
// while frame N's network runs on the detector's pool. snpe_run(N+1) then takes that input, but
// only when the frame it was given carries the ticket of the frame pre-processed (else it
// pre-processes the frame itself): every frame is still run, in order, on its own pixels.
// Without libshm_mirel's read-ahead (the board's own library, or none loaded) it does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "nn_backend.h"
#include "nn_preprocess.h"

namespace board {

class NnPipeline {
 public:
  // Asks libshm_mirel for frames ahead, when it offers them.
  NnPipeline(cv::Size frame, cv::Size size, NnLayout layout);
  // Stops the frames ahead; returns once none is being pre-processed.
  ~NnPipeline();
  NnPipeline(const NnPipeline&) = delete;
  NnPipeline& operator=(const NnPipeline&) = delete;

  // When frame is the one read ahead: its input into input (waiting for it if it is being made)
  // and true; else false.
  bool take(const uint8_t* frame, float* input);
  // How many frames took their input from the read-ahead, for the log.
  uint64_t taken() const { return taken_; }

 private:
  struct Slot {
    uint64_t ticket = 0;  // of the frame whose input it holds
    bool ready = false;
    std::vector<float> input;
  };
  static void on_frame(void* self, const uint8_t* frame, uint64_t ticket);

  using ReadAheadFn = void (*)(void (*)(void*, const uint8_t*, uint64_t), void*);
  using TicketFn = uint64_t (*)(const void*);
  ReadAheadFn read_ahead_ = nullptr;
  TicketFn ticket_of_ = nullptr;
  NnPreprocess preprocess_;  // the read-ahead thread's own
  NnLayout layout_;
  std::mutex lock_;
  std::condition_variable made_;
  // Two: the read-ahead may make frame N+2's input before snpe_run(N+1) has taken N+1's.
  Slot slots_[2];
  uint64_t taken_ = 0;
};

}  // namespace board
