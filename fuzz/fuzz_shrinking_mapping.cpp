// A reader of shared memory while another thread shrinks, regrows and scribbles on the object, as
// a hostile process may: no fault may escape the guard (a SIGBUS would end the run as a crash),
// and the reader never reads outside its mapping (SharedMapping puts an inaccessible page on
// either side, so such a read is a SIGSEGV, a crash too). Both layouts, through the code their
// readers use: SharedMapping, ExchangeView::copy_frame and BoxReader::next.
//
// Input: the first byte chooses the layout (even: frame exchange, odd: box channel); then steps
// of 4 bytes for the hostile thread, at most kMaxSteps: an operation and 3 bytes of argument.
// The reader reads for as long as the hostile thread works; then the object is made whole and
// sound again for the next input.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box_channel.h"
#include "exchange_layout.h"
#include "exchange_producer.h"
#include "shared_memory.h"

namespace {

constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kBoxBytes = protocol::kBoxHeaderBytes + protocol::kBoxRingBytes;
const std::size_t kExchangeBytes = protocol::standard_geometry().total_bytes;

const std::string& name_of(bool boxes) {
  static const std::string exchange = "/tripline-fuzz-frames-" + std::to_string(::getpid());
  static const std::string channel = "/tripline-fuzz-boxes-" + std::to_string(::getpid());
  return boxes ? channel : exchange;
}

void remove_objects() {
  ::shm_unlink(name_of(false).c_str());
  ::shm_unlink(name_of(true).c_str());
}

// The writers, whose objects are made sound again before each input: they put their headers
// back and make an object shrunk under them anew.
protocol::ExchangeProducer& producer() {
  static protocol::ExchangeProducer* p = [] {
    std::atexit(remove_objects);
    return new protocol::ExchangeProducer(name_of(false), false);
  }();
  return *p;
}

std::unique_ptr<protocol::BoxWriter>& box_writer() {
  static std::unique_ptr<protocol::BoxWriter> w;
  if (!w || w->lost()) {
    std::string error;
    w = protocol::BoxWriter::open(name_of(true), &error);
    if (!w) {
      std::fprintf(stderr, "cannot set up the box channel: %s\n", error.c_str());
      std::abort();
    }
  }
  return w;
}

void make_sound(bool boxes) {
  static std::vector<uint8_t> frame(protocol::kFrameBytes, 0x40);
  static const int32_t box[8] = {1, 2, 3, 4, 100, 200, 300, 400};
  for (int i = 0; i < 3; ++i) {
    if (boxes)
      box_writer()->publish(uint64_t(i), i, box, 8);
    else
      producer().write(frame.data());
  }
}

// One hostile step on the object (by a descriptor of its own, as another process has).
void hostile_step(int fd, std::size_t size, const uint8_t* step) {
  const uint32_t argument = step[1] | uint32_t(step[2]) << 8 | uint32_t(step[3]) << 16;
  uint64_t value = argument % 3 == 0 ? 0 : argument % 3 == 1 ? ~uint64_t(0) : argument;
  switch (step[0] % 4) {
    case 0:  // shrink to some pages, down to none
      if (::ftruncate(fd, off_t(argument % (size / 4096 + 1)) * 4096) != 0) return;
      break;
    case 1:  // regrow, its pages not there
      if (::ftruncate(fd, off_t(size)) != 0) return;
      break;
    case 2:  // a word of the header or the slot table
      if (::pwrite(fd, &value, 8, off_t((argument % 1024) / 8 * 8)) != 8) return;
      break;
    default:  // a word anywhere
      if (::pwrite(fd, &value, 8, off_t(argument % size) / 8 * 8) != 8) return;
      break;
  }
}

// What ExchangeConsumer::read does with the object, step after step, without waiting.
void read_exchange(const std::atomic<bool>& done) {
  static std::vector<uint8_t> out(protocol::kFrameBytes);
  protocol::SharedMapping mapping;
  protocol::ExchangeView view;
  uint64_t last = 0;
  while (!done.load(std::memory_order_relaxed)) {
    if (!mapping.mapped()) {
      bool missing = false;
      if (!mapping.open_existing(name_of(false), &missing).empty()) continue;
      if (!view.attach(mapping.base(), mapping.size()).empty() || mapping.broken()) {
        mapping.reset();
        continue;
      }
    }
    if (!mapping.intact() || view.changed()) {
      mapping.reset();
      continue;
    }
    const uint32_t generation = view.header().generation.load();
    uint64_t sequence = 0;
    const int i = view.pick_slot(last, false, &sequence);
    if (i >= 0 &&
        view.copy_frame(uint32_t(i), sequence, generation, out.data(), nullptr, nullptr, &mapping))
      last = sequence;
    if (mapping.broken()) mapping.reset();
  }
}

// What BoxFollower does with the channel, step after step, without waiting.
void read_boxes(const std::atomic<bool>& done) {
  std::unique_ptr<protocol::BoxReader> reader;
  protocol::BoxList list;
  while (!done.load(std::memory_order_relaxed)) {
    if (!reader) {
      std::string error;
      reader = protocol::BoxReader::open(name_of(true), &error);
      if (!reader) continue;
    }
    if (reader->next(&list) == protocol::BoxReader::Result::kList) {
      // A list read whole has a count that fits the ring, and the rule keeps only boxes inside.
      if (list.values.size() * 4 > protocol::kBoxRingBytes) std::abort();
      protocol::drop_boxes_outside_picture(&list.values);
    }
    if (reader->broken() || reader->replaced()) reader.reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool boxes = data[0] & 1;
  ++data;
  --size;
  make_sound(boxes);
  const int fd = ::shm_open(name_of(boxes).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  const std::size_t object_bytes = boxes ? kBoxBytes : kExchangeBytes;

  std::atomic<bool> done{false};
  std::thread reader([&] { boxes ? read_boxes(done) : read_exchange(done); });
  for (std::size_t step = 0; step < kMaxSteps && size >= 4; ++step, data += 4, size -= 4)
    hostile_step(fd, object_bytes, data);
  done.store(true);
  reader.join();

  // Whole again: its size and every page, so the writers find it sound or make it anew.
  if (::ftruncate(fd, off_t(object_bytes)) == 0) ::posix_fallocate(fd, 0, off_t(object_bytes));
  ::close(fd);
  return 0;
}
