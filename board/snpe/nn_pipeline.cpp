#include "nn_pipeline.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "read_ahead.h"

namespace board {

NnPipeline::NnPipeline(cv::Size frame, cv::Size size, NnLayout layout)
    : preprocess_(frame, size), layout_(layout) {
  for (Slot& s : slots_) s.input.resize(size_t(size.area()) * 3);
  read_ahead_ = reinterpret_cast<ReadAheadFn>(dlsym(RTLD_DEFAULT, kReadAheadFunction));
  ticket_of_ = reinterpret_cast<TicketFn>(dlsym(RTLD_DEFAULT, kFrameTicketFunction));
  if (read_ahead_ && ticket_of_) read_ahead_(on_frame, this);
}

NnPipeline::~NnPipeline() {
  if (read_ahead_ && ticket_of_) read_ahead_(nullptr, nullptr);
}

// On the read-ahead thread: into the slot that does not hold the newest input made, which
// snpe_run may still come for.
void NnPipeline::on_frame(void* self, const uint8_t* frame, uint64_t ticket) {
  auto* p = static_cast<NnPipeline*>(self);
  Slot* slot;
  {
    std::lock_guard<std::mutex> hold(p->lock_);
    slot = p->slots_[0].ticket < p->slots_[1].ticket ? &p->slots_[0] : &p->slots_[1];
    slot->ticket = ticket;
    slot->ready = false;
  }
  p->preprocess_.run(frame, p->layout_, slot->input.data());
  std::lock_guard<std::mutex> hold(p->lock_);
  slot->ready = true;
  p->made_.notify_all();
}

bool NnPipeline::take(const uint8_t* frame, float* input) {
  if (!ticket_of_) return false;
  const uint64_t ticket = ticket_of_(frame);
  if (ticket == 0) return false;
  std::unique_lock<std::mutex> hold(lock_);
  const auto find = [&]() -> Slot* {
    for (Slot& s : slots_)
      if (s.ticket == ticket) return &s;
    return nullptr;
  };
  made_.wait(hold, [&] { return !find() || find()->ready; });
  Slot* slot = find();
  if (!slot) return false;
  // Under the lock: the read-ahead thread takes no slot while its input is copied out.
  std::copy(slot->input.begin(), slot->input.end(), input);
  slot->ticket = 0;
  ++taken_;
  return true;
}

}  // namespace board
