/*
 * Checks a frame exchange header written by another process and then reads frames through a
 * private copy of its geometry. ExchangeView::attach validates the header, copies its fixed fields
 * and validates again; slot, pixels and pick_slot then work from that copy. A reader attaches
 * first, calls pick_slot to find a frame, and passes the slot and sequence it got to copy_frame,
 * which claims the slot, copies and confirms that nothing moved meanwhile. The mark functions pack
 * a session and a frame number into one word, so a release is stored atomically.
 */
#include "exchange_layout.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace protocol {

namespace {

uint64_t round_up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Both values travel as 64-bit integers, so narrower header fields are widened to suit the
// formats. Text beyond 159 characters is cut.
std::string say(const char* fmt, uint64_t a, uint64_t b) {
  char line[160];
  std::snprintf(line, sizeof line, fmt, a, b);
  return line;
}

// Does [offset, offset + length) lie within size, without overflow?
bool within(uint64_t offset, uint64_t length, uint64_t size) {
  // The first test keeps size - offset from wrapping. Adding instead could wrap: an offset of 2^64
  // - 1 with length 2 would sum to 1 and seem to fit.
  return offset <= size && length <= size - offset;
}

}  // namespace

// With 4 slots the table ends at 256 + 4 * 64 = 512, so pixels start at the next page, 4096. A
// frame of 3,110,400 bytes takes a stride of 760 pages, 3,112,960 bytes, for a total of
// 12,455,936.
ExchangeGeometry standard_geometry() {
  ExchangeGeometry g{};
  g.slot_table = kHeaderBytes;
  g.slot_stride = round_up(kFrameBytes, kPageBytes);
  g.slot_data = round_up(g.slot_table + kSlotCount * sizeof(SlotHeader), kPageBytes);
  g.total_bytes = g.slot_data + kSlotCount * g.slot_stride;
  return g;
}

// The order matters: alignment and size come before the first field is read, and the slot count is
// bounded before it is multiplied.
std::string validate_header(const void* data, std::size_t mapped_size) {
  if (reinterpret_cast<uintptr_t>(data) % alignof(ExchangeHeader) != 0)
    return "header is not aligned in memory";
  if (mapped_size < sizeof(ExchangeHeader))
    return say("object is %" PRIu64 " bytes, smaller than the %" PRIu64 "-byte header", mapped_size,
               sizeof(ExchangeHeader));
  const auto* h = static_cast<const ExchangeHeader*>(data);
  // Acquire pairs with the creator's release store of the magic, so the fields read below are
  // those written before it.
  const uint32_t magic = h->magic.load(std::memory_order_acquire);
  if (magic == 0) return kNotReady;
  if (magic != kExchangeMagic)
    return say("magic number is 0x%08" PRIx64 ", expected 0x%08" PRIx64, magic, kExchangeMagic);
  if (h->version != kExchangeVersion)
    return say("layout version is %" PRIu64 ", expected %" PRIu64, h->version, kExchangeVersion);
  if (h->header_bytes != sizeof(ExchangeHeader))
    return say("header is %" PRIu64 " bytes, expected %" PRIu64, h->header_bytes,
               sizeof(ExchangeHeader));
  if (h->width != uint32_t(kFrameWidth) || h->height != uint32_t(kFrameHeight))
    return say("frame is %" PRIu64 " x %" PRIu64 ", expected 1920 x 1080", h->width, h->height);
  if (h->frame_bytes != kFrameBytes)
    return say("frame is %" PRIu64 " bytes, expected %" PRIu64, h->frame_bytes, kFrameBytes);
  if (h->slot_count < 2 || h->slot_count > kMaxSlots)
    return say("slot count is %" PRIu64 ", expected 2 to %" PRIu64, h->slot_count, kMaxSlots);
  // The object may be larger than the header claims; the bounds below are taken against what is
  // really mapped.
  if (h->total_bytes > mapped_size)
    return say("header claims %" PRIu64 " bytes but the object has %" PRIu64, h->total_bytes,
               mapped_size);
  if (h->slot_table % alignof(SlotHeader) != 0 || h->slot_table < sizeof(ExchangeHeader) ||
      !within(h->slot_table, uint64_t(h->slot_count) * sizeof(SlotHeader), mapped_size))
    return say("slot table at %" PRIu64 " does not fit the %" PRIu64 "-byte object", h->slot_table,
               mapped_size);
  if (h->slot_stride < kFrameBytes)
    return say("slot stride %" PRIu64 " is smaller than a frame (%" PRIu64 ")", h->slot_stride,
               kFrameBytes);
  // slot_count <= 64 and the stride is checked against the size, so the product cannot overflow.
  if (h->slot_stride > mapped_size ||
      !within(h->slot_data, uint64_t(h->slot_count) * h->slot_stride, mapped_size))
    return say("frame slots at %" PRIu64 " do not fit the %" PRIu64 "-byte object", h->slot_data,
               mapped_size);
  // Frames written below the end of the header would overwrite it.
  if (h->slot_data < sizeof(ExchangeHeader))
    return say("frame slots at %" PRIu64 " overlap the %zu-byte header", h->slot_data,
               sizeof(ExchangeHeader));
  const uint64_t table_end = h->slot_table + uint64_t(h->slot_count) * sizeof(SlotHeader);
  // Two half-open ranges overlap when each starts before the other ends. Either may come first,
  // and they may touch.
  if (h->slot_data < table_end && h->slot_table < h->slot_data + h->slot_count * h->slot_stride)
    return say("frame slots at %" PRIu64 " overlap the slot table at %" PRIu64, h->slot_data,
               h->slot_table);
  return "";
}

// Generation 0x01ABCDEF and sequence 5 give 0xABCDEF0000000005: the generation's top 8 bits are
// dropped, and the sequence keeps its low 40.
uint64_t make_mark(uint32_t generation, uint64_t sequence) {
  return (uint64_t(generation & 0xFFFFFF) << 40) | (sequence & ((uint64_t(1) << 40) - 1));
}

uint64_t mark_sequence(uint64_t mark, uint32_t generation) {
  if ((mark >> 40) != (generation & 0xFFFFFF)) return 0;
  return mark & ((uint64_t(1) << 40) - 1);
}

// The offset is read from the shared header at every call, and i is not checked;
// ExchangeView::slot uses the reader's copy instead.
SlotHeader& slot_header(void* base, uint32_t i) {
  auto* h = static_cast<ExchangeHeader*>(base);
  return reinterpret_cast<SlotHeader*>(static_cast<uint8_t*>(base) + h->slot_table)[i];
}

uint8_t* slot_pixels(void* base, uint32_t i) {
  auto* h = static_cast<ExchangeHeader*>(base);
  return static_cast<uint8_t*>(base) + h->slot_data + uint64_t(i) * h->slot_stride;
}

ExchangeFixed fixed_fields(const ExchangeHeader& h) {
  // Another process may be writing these while we read: each is read once, here, and only the
  // copy is looked at.
  const volatile ExchangeHeader& v = h;
  ExchangeFixed f{};
  f.magic = h.magic.load(std::memory_order_acquire);
  f.version = v.version;
  f.header_bytes = v.header_bytes;
  f.width = v.width;
  f.height = v.height;
  f.slot_count = v.slot_count;
  f.frame_bytes = v.frame_bytes;
  f.slot_table = v.slot_table;
  f.slot_data = v.slot_data;
  f.slot_stride = v.slot_stride;
  f.total_bytes = v.total_bytes;
  return f;
}

// Generation and the other words that change while frames flow are not compared, so a producer
// restart that keeps the layout is no difference here.
const char* changed_field(const ExchangeFixed& was, const ExchangeFixed& now) {
  if (was.magic != now.magic) return "magic number";
  if (was.version != now.version) return "layout version";
  if (was.header_bytes != now.header_bytes) return "header size";
  if (was.width != now.width || was.height != now.height) return "frame size";
  if (was.frame_bytes != now.frame_bytes) return "frame bytes";
  if (was.slot_count != now.slot_count) return "slot count";
  if (was.slot_table != now.slot_table) return "slot table offset";
  if (was.slot_data != now.slot_data) return "slot data offset";
  if (was.slot_stride != now.slot_stride) return "slot stride";
  if (was.total_bytes != now.total_bytes) return "total size";
  return nullptr;
}

std::string ExchangeView::attach(void* base, std::size_t mapped_size) {
  // Cleared first and set again only at the end, so a failed attach leaves the view detached even
  // if fixed_ was already overwritten.
  base_ = nullptr;
  const std::string problem = validate_header(base, mapped_size);
  if (!problem.empty()) return problem;
  // Validated fields may have changed since they were checked: keep the copy only if it is
  // the header that passed.
  const ExchangeFixed before = fixed_fields(*static_cast<const ExchangeHeader*>(base));
  const std::string again = validate_header(base, mapped_size);
  if (!again.empty()) return again;
  fixed_ = fixed_fields(*static_cast<const ExchangeHeader*>(base));
  if (const char* field = changed_field(before, fixed_))
    return std::string(field) + " changed while it was checked";
  base_ = base;
  return "";
}

// Needs an attached view, since header() dereferences base_.
const char* ExchangeView::changed() const { return changed_field(fixed_, fixed_fields(header())); }

SlotHeader& ExchangeView::slot(uint32_t i) const {
  return reinterpret_cast<SlotHeader*>(static_cast<uint8_t*>(base_) + fixed_.slot_table)[i];
}

const uint8_t* ExchangeView::pixels(uint32_t i) const {
  return static_cast<const uint8_t*>(base_) + fixed_.slot_data + uint64_t(i) * fixed_.slot_stride;
}

// With last 4, newest 6 and slots holding 5, 6, 3 and 4, live picks 6 and lossless picks 5.
// *sequence is written only when a slot is found.
int ExchangeView::pick_slot(uint64_t last, bool lossless, uint64_t* sequence) const {
  // Loaded once, before the scan, so every slot is judged by the same limit; a frame finished
  // later waits for the next call.
  const uint64_t newest = header().write_sequence.load(std::memory_order_acquire);
  int best = -1;
  for (uint32_t i = 0; i < fixed_.slot_count; ++i) {
    const SlotHeader& s = slot(i);
    if (s.lock.load(std::memory_order_acquire) & 1) continue;
    const uint64_t seq = s.sequence.load(std::memory_order_acquire);
    // Empty slots hold sequence 0, so the first test drops them too.
    if (seq <= last || seq > newest) continue;
    if (best < 0 || (lossless ? seq < *sequence : seq > *sequence)) {
      best = int(i);
      *sequence = seq;
    }
  }
  return best;
}

bool ExchangeView::copy_frame(uint32_t i, uint64_t sequence, uint32_t generation, uint8_t* out,
                              std::mutex* guard, std::atomic<uint64_t>* published,
                              const SharedMapping* source) const {
  if (i >= fixed_.slot_count) return false;
  ExchangeHeader& h = header();
  SlotHeader& s = slot(i);
  // The claim must be visible before the lock is loaded. With weaker ordering the load could
  // overtake the store, and both sides could miss each other and use the slot at once.
  h.claimed_slot.store(i, std::memory_order_seq_cst);
  const uint64_t lock = s.lock.load(std::memory_order_seq_cst);
  // The slot may have been refilled since pick_slot chose it, so its sequence is compared again.
  // On a mismatch out and *published stay untouched.
  bool whole = !(lock & 1) && s.sequence.load(std::memory_order_acquire) == sequence;
  if (whole) {
    std::unique_lock<std::mutex> hold;
    if (guard) hold = std::unique_lock<std::mutex>(*guard);
    std::memcpy(out, pixels(i), kFrameBytes);
    // A finished write raises the lock by 2, so a whole overwrite during the copy shows as well as
    // one still under way.
    whole = s.lock.load(std::memory_order_acquire) == lock &&
            h.generation.load(std::memory_order_acquire) == generation &&
            !(source && source->broken());
    // Still under guard, which is released at the end of this block. A failed check stores 0
    // because out has already been overwritten.
    if (published) published->store(whole ? sequence : 0, std::memory_order_release);
  }
  // Reached on success and failure alike once a claim is made; a claim left standing would keep
  // the producer out of this slot.
  h.claimed_slot.store(kNoSlot, std::memory_order_seq_cst);
  return whole;
}

}  // namespace protocol
