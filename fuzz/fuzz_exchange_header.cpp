// A producer may write anything into the shared header. Whatever it wrote, validate_header must
// read nothing outside the mapped size, and a header it accepts must place the slot table and
// every slot's pixels inside the mapping, clear of the header and of each other.
//
// Input: 8 bytes of mapped size (little-endian, limited to the region below), then the first
// bytes of the mapping; the rest of the mapping is zero. The mapping ends where the allocation
// ends, so any read past the mapped size is a heap overflow.
//
// Then the same input scribbles on a live exchange: a reader attached to a sound header reads
// frames while the input overwrites header and slot table between its reads, as another process
// may. Each step is 2 bytes of offset (into the header and slot table), 1 byte of length (up to
// 16) and that many bytes; after each, the reader takes a step as ExchangeConsumer does. It must
// never read outside the mapping, whatever was written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exchange_layout.h"

namespace {

// Room for the standard layout with some to spare, so headers that claim more can be accepted.
const std::size_t kRegionBytes =
    protocol::standard_geometry().total_bytes + 2 * protocol::kPageBytes;

// Page-aligned and zeroed, as a fresh shared mapping is, and exactly kRegionBytes long.
uint8_t* region() {
  static uint8_t* bytes = [] {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(protocol::kPageBytes, kRegionBytes));
    std::memset(p, 0, kRegionBytes);
    return p;
  }();
  return bytes;
}

void fail(const char* what, uint64_t a, uint64_t b) {
  std::fprintf(stderr, "accepted header breaks its layout: %s (%llu, %llu)\n", what,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  std::abort();
}

bool overlap(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
  return a < b + b_len && b < a + a_len;
}

void check_accepted(uint8_t* base, uint64_t mapped) {
  const auto* h = reinterpret_cast<const protocol::ExchangeHeader*>(base);
  const uint64_t table_len = uint64_t(h->slot_count) * sizeof(protocol::SlotHeader);
  if (h->slot_table + table_len > mapped) fail("slot table past the end", h->slot_table, mapped);
  if (overlap(h->slot_table, table_len, 0, sizeof(protocol::ExchangeHeader)))
    fail("slot table over the header", h->slot_table, table_len);
  for (uint32_t i = 0; i < h->slot_count; ++i) {
    const uint64_t pixels = uint64_t(protocol::slot_pixels(base, i) - base);
    if (pixels + protocol::kFrameBytes > mapped) fail("slot pixels past the end", i, pixels);
    if (overlap(pixels, protocol::kFrameBytes, 0, sizeof(protocol::ExchangeHeader)))
      fail("slot pixels over the header", i, pixels);
    if (overlap(pixels, protocol::kFrameBytes, h->slot_table, table_len))
      fail("slot pixels over the slot table", i, pixels);
    // What a consumer touches: the slot's words and both ends of its frame.
    volatile uint64_t sink = protocol::slot_header(base, i).sequence.load();
    sink = protocol::slot_pixels(base, i)[0] +
           protocol::slot_pixels(base, i)[protocol::kFrameBytes - 1];
    (void)sink;
  }
}

// A sound header over the whole region, slots holding frames 1 to kSlotCount.
void write_sound_exchange(uint8_t* base) {
  const protocol::ExchangeGeometry g = protocol::standard_geometry();
  auto* h = reinterpret_cast<protocol::ExchangeHeader*>(base);
  h->version = protocol::kExchangeVersion;
  h->header_bytes = sizeof(protocol::ExchangeHeader);
  h->width = protocol::kFrameWidth;
  h->height = protocol::kFrameHeight;
  h->slot_count = protocol::kSlotCount;
  h->frame_bytes = protocol::kFrameBytes;
  h->slot_table = g.slot_table;
  h->slot_data = g.slot_data;
  h->slot_stride = g.slot_stride;
  h->total_bytes = g.total_bytes;
  h->generation.store(1);
  h->write_sequence.store(protocol::kSlotCount);
  h->claimed_slot.store(protocol::kNoSlot);
  for (uint32_t i = 0; i < protocol::kSlotCount; ++i)
    protocol::slot_header(base, i).sequence.store(i + 1);
  h->magic.store(protocol::kExchangeMagic);
}

// The bytes a scribble can reach: the header and the standard slot table.
constexpr std::size_t kScribbleBytes = 1024;
static_assert(kScribbleBytes < protocol::kPageBytes, "the sound slot data starts past them");

void scribble_while_reading(const uint8_t* data, std::size_t size) {
  uint8_t* base = region();
  write_sound_exchange(base);
  protocol::ExchangeView view;
  if (!view.attach(base, kRegionBytes).empty()) std::abort();
  static std::vector<uint8_t> frame(protocol::kFrameBytes);
  uint64_t last = 0;
  for (int step = 0; step < 8 && size >= 3; ++step) {
    const std::size_t offset = (data[0] | std::size_t(data[1]) << 8) % kScribbleBytes;
    std::size_t length = data[2] % 17;
    data += 3;
    size -= 3;
    if (length > size) length = size;
    if (length > kScribbleBytes - offset) length = kScribbleBytes - offset;
    std::memcpy(base + offset, data, length);
    data += length;
    size -= length;

    // What ExchangeConsumer::read does with the header as it now is.
    if (view.changed() && !view.attach(base, kRegionBytes).empty()) break;
    const auto& h = view.header();
    const uint32_t generation = h.generation.load();
    if (generation == 0) continue;
    const bool lossless = h.lossless.load() != 0;
    uint64_t sequence = 0;
    const int i = view.pick_slot(last, lossless, &sequence);
    if (i < 0) continue;
    if (uint32_t(i) >= view.slot_count())
      fail("slot index past the slot count", i, view.slot_count());
    const uint64_t at = uint64_t(view.pixels(uint32_t(i)) - base);
    if (at + protocol::kFrameBytes > kRegionBytes) fail("frame past the end", i, at);
    if (view.copy_frame(uint32_t(i), sequence, generation, frame.data(), nullptr, nullptr))
      last = sequence;
  }
  std::memset(base, 0, kScribbleBytes);
  // A scribbled slot table elsewhere was never written by the reader: it only claims slots.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  scribble_while_reading(data, size);
  uint64_t mapped = 0;
  std::memcpy(&mapped, data, 8);
  data += 8;
  size -= 8;
  // Keep the mapping's start aligned as a real mapping is; the header demands it.
  mapped = (mapped % (kRegionBytes + 1)) & ~uint64_t(63);
  uint8_t* base = region() + (kRegionBytes - mapped);
  const std::size_t written = size < mapped ? size : std::size_t(mapped);
  std::memcpy(base, data, written);

  const std::string verdict = protocol::validate_header(base, mapped);
  if (verdict.empty()) check_accepted(base, mapped);

  std::memset(base, 0, written);  // the next input starts from a zero mapping
  return 0;
}
