#include "box_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "frame_format.h"

namespace protocol {
namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the ring needs lock-free 64-bit atomics");
constexpr std::size_t kMapBytes = kBoxHeaderBytes + kBoxRingBytes;

// Header field offsets; see the layout in box_channel.h.
constexpr std::size_t kMagicAt = 0, kVersionAt = 8, kHeaderBytesAt = 12, kRingBytesAt = 16,
                      kHeadAt = 24, kReservedAt = 32, kNextListAt = 40, kTooLargeAt = 48,
                      kWriterPidAt = 56, kWakeAt = 60;

template <typename T>
T load_plain(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The atomics live in shared memory that other processes map too; the writer's are lock-free,
// so the same bytes seen through another mapping behave as one atomic.
std::atomic<uint64_t>& atomic_at(unsigned char* map, std::size_t offset) {
  return *reinterpret_cast<std::atomic<uint64_t>*>(map + offset);
}
const std::atomic<uint64_t>& atomic_at(const unsigned char* map, std::size_t offset) {
  return *reinterpret_cast<const std::atomic<uint64_t>*>(map + offset);
}
std::atomic<uint32_t>& wake_word(unsigned char* map) {
  return *reinterpret_cast<std::atomic<uint32_t>*>(map + kWakeAt);
}
const std::atomic<uint32_t>& wake_word(const unsigned char* map) {
  return *reinterpret_cast<const std::atomic<uint32_t>*>(map + kWakeAt);
}
static_assert(kWakeAt % alignof(std::atomic<uint32_t>) == 0, "a futex word is 4-byte aligned");

// Never waits: FUTEX_WAKE only looks who sleeps on the word.
void wake_readers(unsigned char* map) {
  wake_word(map).fetch_add(1, std::memory_order_release);
  futex_wake_all(wake_word(map));
}

// Records are copied a 64-bit word at a time, as atomics: the writer stores each word with
// release and a reader loads it with acquire. A reader that sees a word of a record being
// overwritten therefore also sees the writer's reservation that came before it, and its check of
// the reservation cannot move before its copy. No fence is needed (and ThreadSanitizer, which
// does not model fences, follows the copy). Positions are multiples of 8 and the ring's size is
// too, so no word straddles the ring's end.
void copy_into_ring(unsigned char* ring, uint64_t position, const void* data, std::size_t bytes) {
  const auto* from = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < bytes; done += 8, position += 8) {
    uint64_t word = 0;  // the last word of a record is padded with zeros
    std::memcpy(&word, from + done, std::min<std::size_t>(8, bytes - done));
    atomic_at(ring, std::size_t(position % kBoxRingBytes)).store(word, std::memory_order_release);
  }
}

void copy_from_ring(const unsigned char* ring, uint64_t position, void* data, std::size_t bytes) {
  auto* to = static_cast<unsigned char*>(data);
  for (std::size_t done = 0; done < bytes; done += 8, position += 8) {
    const uint64_t word =
        atomic_at(ring, std::size_t(position % kBoxRingBytes)).load(std::memory_order_acquire);
    std::memcpy(to + done, &word, std::min<std::size_t>(8, bytes - done));
  }
}

struct RecordHeader {
  uint32_t magic;
  uint32_t count;
  uint64_t list;
  uint64_t sequence;
  int64_t ms;
};
static_assert(sizeof(RecordHeader) == kBoxRecordHeaderBytes, "record header layout");

}  // namespace

uint64_t drop_boxes_outside_picture(std::vector<int32_t>* values) {
  const std::size_t whole = values->size() / 4 * 4;
  uint64_t dropped = values->size() > whole ? 1 : 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < whole; i += 4) {
    const int32_t x1 = (*values)[i], y1 = (*values)[i + 1], x2 = (*values)[i + 2],
                  y2 = (*values)[i + 3];
    if (0 <= x1 && x1 <= x2 && x2 <= int32_t(kFrameWidth) && 0 <= y1 && y1 <= y2 &&
        y2 <= int32_t(kFrameHeight)) {
      std::copy(values->begin() + long(i), values->begin() + long(i) + 4,
                values->begin() + long(kept));
      kept += 4;
    } else {
      ++dropped;
    }
  }
  values->resize(kept);
  return dropped;
}

uint64_t box_record_bytes(uint64_t values) {
  return (kBoxRecordHeaderBytes + values * sizeof(int32_t) + 7) / 8 * 8;
}

std::string check_box_header(const void* header, std::size_t file_bytes) {
  const auto* h = static_cast<const unsigned char*>(header);
  if (file_bytes < kBoxHeaderBytes) return "object is too small for a box channel header";
  if (load_plain<uint64_t>(h + kMagicAt) != kBoxChannelMagic)
    return "not a box channel (wrong magic)";
  const auto version = load_plain<uint32_t>(h + kVersionAt);
  if (version != kBoxChannelVersion)
    return "box channel layout version " + std::to_string(version) + ", expected " +
           std::to_string(kBoxChannelVersion);
  if (load_plain<uint32_t>(h + kHeaderBytesAt) != kBoxHeaderBytes ||
      load_plain<uint64_t>(h + kRingBytesAt) != kBoxRingBytes)
    return "box channel geometry differs from this build's";
  if (file_bytes != kMapBytes)
    return "box channel object has " + std::to_string(file_bytes) + " bytes, expected " +
           std::to_string(kMapBytes);
  const uint64_t head = load_plain<uint64_t>(h + kHeadAt);
  if (head % 8 != 0 || load_plain<uint64_t>(h + kReservedAt) < head)
    return "box channel positions are inconsistent";
  return "";
}

std::string box_channel_name(const std::string& name) {
  std::string result = name.empty() || name[0] != '/' ? "/" + name : name;
  if (result.size() < 2 || result.size() > 255 || result.find('/', 1) != std::string::npos)
    return "";
  return result;
}

// ---------------------------------------------------------------------------------------------

BoxWriter::BoxWriter(SharedMapping mapping)
    : mapping_(std::move(mapping)), map_(static_cast<unsigned char*>(mapping_.base())) {
  head_ = atomic_at(map_, kHeadAt).load(std::memory_order_relaxed);
  next_list_ = atomic_at(map_, kNextListAt).load(std::memory_order_relaxed);
  too_large_ = atomic_at(map_, kTooLargeAt).load(std::memory_order_relaxed);
}

BoxWriter::~BoxWriter() = default;

namespace {

void write_fixed_fields(unsigned char* m) {
  const uint32_t version = kBoxChannelVersion, header_bytes = kBoxHeaderBytes;
  const uint64_t ring_bytes = kBoxRingBytes;
  std::memcpy(m + kVersionAt, &version, sizeof version);
  std::memcpy(m + kHeaderBytesAt, &header_bytes, sizeof header_bytes);
  std::memcpy(m + kRingBytesAt, &ring_bytes, sizeof ring_bytes);
}

bool fixed_fields_differ(const unsigned char* m) {
  return atomic_at(m, kMagicAt).load(std::memory_order_relaxed) != kBoxChannelMagic ||
         load_plain<uint32_t>(m + kVersionAt) != kBoxChannelVersion ||
         load_plain<uint32_t>(m + kHeaderBytesAt) != kBoxHeaderBytes ||
         load_plain<uint64_t>(m + kRingBytesAt) != kBoxRingBytes;
}

}  // namespace

std::unique_ptr<BoxWriter> BoxWriter::open(const std::string& name, std::string* error,
                                           const ShmGroup& group, SharedMapping::Refusal* why) {
  SharedMapping::Refusal ignored;
  if (!why) why = &ignored;
  *why = SharedMapping::Refusal::kNone;
  const std::string shm = box_channel_name(name);
  if (shm.empty()) {
    *error = "'" + name + "' is not a shared-memory name (one leading '/', no other)";
    *why = SharedMapping::Refusal::kUnusable;
    return nullptr;
  }
  SharedMapping mapping;
  bool created = false;
  // Ours and sound: taken over as it is; a leftover of ours that is empty, of another size or
  // not fully backed: made anew; someone else's: refused.
  if (std::string failed = mapping.open_or_create(shm, kMapBytes, group, &created, why);
      !failed.empty()) {
    *error = failed;
    return nullptr;
  }
  auto* m = static_cast<unsigned char*>(mapping.base());
  const bool sound = !created && check_box_header(m, kMapBytes).empty();
  if (!sound) {
    std::memset(m, 0, kBoxHeaderBytes);
    write_fixed_fields(m);
    atomic_at(m, kNextListAt).store(1, std::memory_order_relaxed);
    atomic_at(m, kMagicAt).store(kBoxChannelMagic, std::memory_order_release);
  } else {
    // Taking over from an earlier writer: keep its positions and list numbers, so readers that
    // stayed attached go on without a jump. A writer that died mid-record left reserved ahead.
    auto& head = atomic_at(m, kHeadAt);
    atomic_at(m, kReservedAt)
        .store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  const uint32_t pid = uint32_t(getpid());
  std::memcpy(m + kWriterPidAt, &pid, sizeof pid);
  if (mapping.broken()) {
    *error = "shared memory " + shm + " was shrunk while it was set up";
    return nullptr;
  }
  // Readers asleep on a header set up anew look again at once.
  wake_readers(m);
  return std::unique_ptr<BoxWriter>(new BoxWriter(std::move(mapping)));
}

void BoxWriter::restore_header() {
  if (fixed_fields_differ(map_)) {
    // Hidden while it is put back, so a reader opening now never takes half of it for whole.
    atomic_at(map_, kMagicAt).store(0, std::memory_order_seq_cst);
    write_fixed_fields(map_);
    atomic_at(map_, kMagicAt).store(kBoxChannelMagic, std::memory_order_release);
  }
  if (atomic_at(map_, kReservedAt).load(std::memory_order_relaxed) != head_)
    atomic_at(map_, kReservedAt).store(head_, std::memory_order_relaxed);
  if (atomic_at(map_, kHeadAt).load(std::memory_order_relaxed) != head_)
    atomic_at(map_, kHeadAt).store(head_, std::memory_order_release);
  if (atomic_at(map_, kNextListAt).load(std::memory_order_relaxed) != next_list_)
    atomic_at(map_, kNextListAt).store(next_list_, std::memory_order_relaxed);
  if (atomic_at(map_, kTooLargeAt).load(std::memory_order_relaxed) != too_large_)
    atomic_at(map_, kTooLargeAt).store(too_large_, std::memory_order_relaxed);
  const uint32_t pid = uint32_t(getpid());
  if (load_plain<uint32_t>(map_ + kWriterPidAt) != pid) std::memcpy(map_ + kWriterPidAt, &pid, 4);
}

bool BoxWriter::publish(uint64_t sequence, int64_t ms, const int32_t* values, std::size_t count) {
  restore_header();
  const uint64_t list = next_list_++;
  atomic_at(map_, kNextListAt).store(next_list_, std::memory_order_relaxed);
  const uint64_t bytes = box_record_bytes(count);
  if (count > UINT32_MAX || bytes > kBoxRingBytes) {
    atomic_at(map_, kTooLargeAt).store(++too_large_, std::memory_order_relaxed);
    return false;
  }
  const uint64_t start = head_;
  // Announce the overwrite before any byte of it lands, so a reader copying those bytes sees it.
  atomic_at(map_, kReservedAt).store(start + bytes, std::memory_order_relaxed);

  unsigned char* ring = map_ + kBoxHeaderBytes;
  const RecordHeader record{kBoxRecordMagic, uint32_t(count), list, sequence, ms};
  copy_into_ring(ring, start, &record, sizeof record);
  copy_into_ring(ring, start + sizeof record, values, count * sizeof(int32_t));
  head_ = start + bytes;
  atomic_at(map_, kHeadAt).store(head_, std::memory_order_release);
  // After head: a reader that read the word before it found nothing sees it changed.
  wake_readers(map_);
  return true;
}

// ---------------------------------------------------------------------------------------------

BoxReader::BoxReader(SharedMapping mapping, std::string name, Start start)
    : mapping_(std::move(mapping)),
      map_(static_cast<const unsigned char*>(mapping_.base())),
      name_(std::move(name)) {
  // The wake-up count before head, as in next(). head before next_list: the writer counts a
  // list before it lands, so this order never makes the first list look like a loss.
  wakes_seen_ = wake_word(map_).load(std::memory_order_acquire);
  position_ = atomic_at(map_, kHeadAt).load(std::memory_order_acquire);
  first_list_ = atomic_at(map_, kNextListAt).load(std::memory_order_acquire);
  // Never wrapped: position 0 is the first record since set-up, which carried list 1 or, if
  // lists were dropped as too large, a later one that shows them as lost.
  if (start == Start::kOldestIfAll && position_ <= kBoxRingBytes) {
    position_ = 0;
    first_list_ = 1;
  }
}

BoxReader::~BoxReader() = default;

std::unique_ptr<BoxReader> BoxReader::open(const std::string& name, std::string* error,
                                           Refusal* why, Start start, const ShmGroup& group) {
  Refusal ignored;
  if (!why) why = &ignored;
  *why = Refusal::kNotAChannel;
  const std::string shm = box_channel_name(name);
  if (shm.empty()) {
    *error = "'" + name + "' is not a shared-memory name (one leading '/', no other)";
    return nullptr;
  }
  SharedMapping mapping;
  bool missing = false;
  SharedMapping::Refusal refusal = SharedMapping::Refusal::kNone;
  const std::string problem = mapping.open_existing(shm, &missing, SharedMapping::Access::kReadOnly,
                                                    kMapBytes, group, &refusal);
  if (refusal == SharedMapping::Refusal::kForeign) {
    *why = Refusal::kNotOurs;
    *error = problem;
    return nullptr;
  }
  if (!problem.empty()) {
    // Not there, still empty, or not fully backed (its writer is still reserving it, or it is
    // someone else's on a full /dev/shm): all may come right, so all are worth a retry. Another
    // size is another layout.
    if (missing || problem.find("not fully backed") != std::string::npos) *why = Refusal::kNotYet;
    if (missing && problem.find("is empty") != std::string::npos)
      *error = shm + " is empty: its writer has not set it up yet";
    else if (problem.find("bytes, expected") != std::string::npos)
      *error = problem + ": not a box channel of this build";
    else
      *error = "cannot open " + problem;
    return nullptr;
  }
  if (mapping.size() != kMapBytes) {  // open_existing maps the size it checked; never less
    *error = shm + " is mapped with " + std::to_string(mapping.size()) + " bytes";
    return nullptr;
  }
  const auto* m = static_cast<const unsigned char*>(mapping.base());
  // The writer stores the magic last; seeing it, the rest of the header is there too.
  const uint64_t magic = atomic_at(m, kMagicAt).load(std::memory_order_acquire);
  std::string bad = check_box_header(m, kMapBytes);
  // Read under the guard: a shrink meanwhile made it zeros, a channel not set up (yet).
  if (mapping.broken()) bad = "was shrunk while it was opened";
  if (!bad.empty()) {
    if (mapping.broken()) {
      *why = Refusal::kNotYet;
      *error = shm + " " + bad;
      return nullptr;
    }
    // Right size but no magic yet: the writer is between creating and setting up the header.
    if (magic == 0) *why = Refusal::kNotYet;
    const uint32_t version = load_plain<uint32_t>(m + kVersionAt);
    if (magic == kBoxChannelMagic && version != kBoxChannelVersion) {
      *why = Refusal::kOtherVersion;
      *error = "box channel " + shm + " has layout version " + std::to_string(version) +
               ", expected " + std::to_string(kBoxChannelVersion);
    } else {
      *error = shm + ": " + bad;
    }
    return nullptr;
  }
  return std::unique_ptr<BoxReader>(new BoxReader(std::move(mapping), shm, start));
}

bool BoxReader::header_changed() const {
  return atomic_at(map_, kMagicAt).load(std::memory_order_acquire) != kBoxChannelMagic ||
         load_plain<uint32_t>(map_ + kVersionAt) != kBoxChannelVersion ||
         load_plain<uint32_t>(map_ + kHeaderBytesAt) != kBoxHeaderBytes ||
         load_plain<uint64_t>(map_ + kRingBytesAt) != kBoxRingBytes;
}

BoxReader::Result BoxReader::next(BoxList* out) {
  // Shrunk under us (its pages are gone, and touching them is SIGBUS) or another layout now:
  // nothing of it is read; replaced() tells the caller to open it anew.
  if (!mapping_.intact()) return Result::kNone;
  // Before head: a record added after this load changes the word, so sleep() cannot miss it.
  wakes_seen_ = wake_word(map_).load(std::memory_order_acquire);
  if (header_changed()) return Result::kNone;
  const uint64_t head = atomic_at(map_, kHeadAt).load(std::memory_order_acquire);
  if (position_ == head) return Result::kNone;
  // A head between records is a scribble: nothing to read until the writer stores its own.
  if (head % 8 != 0) return Result::kNone;
  const auto overrun = [&] {
    const uint64_t now = atomic_at(map_, kHeadAt).load(std::memory_order_acquire);
    if (now % 8 == 0) position_ = now;
    return mapping_.broken() ? Result::kNone : Result::kOverrun;
  };
  // Behind by more than the ring, or ahead because a writer set the object up anew.
  if (position_ > head || head - position_ > kBoxRingBytes) return overrun();
  // Nothing copied is the writer's once the mapping broke under the copy (zeros).
  const auto still_intact = [&] {
    return atomic_at(map_, kReservedAt).load(std::memory_order_relaxed) <=
               position_ + kBoxRingBytes &&
           !mapping_.broken();
  };

  const unsigned char* ring = map_ + kBoxHeaderBytes;
  RecordHeader record{};
  copy_from_ring(ring, position_, &record, sizeof record);
  if (!still_intact()) return overrun();
  const uint64_t bytes = box_record_bytes(record.count);
  if (record.magic != kBoxRecordMagic || bytes > head - position_) return overrun();

  out->values.resize(record.count);
  copy_from_ring(ring, position_ + sizeof record, out->values.data(),
                 record.count * sizeof(int32_t));
  if (!still_intact()) return overrun();
  out->list = record.list;
  out->sequence = record.sequence;
  out->ms = record.ms;
  position_ += bytes;
  return Result::kList;
}

std::string BoxReader::replaced_why() const {
  if (mapping_.broken())
    return name_ + " was shrunk while a list was read (its pages read as zeros)";
  if (!mapping_.intact()) return name_ + " was shrunk or lost pages after it was opened";
  if (header_changed()) {
    const int64_t now = now_ms();
    if (header_changed_since_ms_ < 0) header_changed_since_ms_ = now;
    if (now - header_changed_since_ms_ >= kHeaderGraceMs)
      return name_ + " changed its header after it was opened";
  } else {
    header_changed_since_ms_ = -1;
  }
  if (mapping_.replaced(name_)) return name_ + " was set up anew";
  return "";
}

bool BoxReader::replaced() const { return !replaced_why().empty(); }

uint32_t BoxReader::writer_pid() const {
  uint32_t pid = 0;
  std::memcpy(&pid, map_ + kWriterPidAt, sizeof pid);
  return pid;
}

void BoxReader::sleep(int timeout_ms) const {
  if (timeout_ms <= 0) return;
  // FUTEX_WAIT only reads the word, which a read-only mapping allows. A channel shrunk under us
  // has no word to wait on: sleep the time out, replaced() tells the caller what to do.
  if (mapping_.intact())
    futex_wait(wake_word(map_), wakes_seen_, timeout_ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
}

}  // namespace protocol
