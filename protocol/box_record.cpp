/*
 * Packs box lists into checksummed entries and unpacks them again. The encoder builds a payload
 * from varints and frames it with its kind, length and CRC. Lists after a segment's first are
 * stored as differences from the list before, so their bytes must reach the file in the order they
 * were made. Reading runs one cursor over the whole input to find and check an entry, then a
 * second one over its payload, and rebuilds each list from the last one decoded. A lighter pass
 * over the same entries collects only the segments' offsets and times.
 */
#include "box_record.h"

#include <zlib.h>

#include <cstring>

namespace protocol {

namespace {

// 300 goes out as 0xAC 0x02: its low seven bits 0x2C with the high bit set, then 300 >> 7 = 2.
// Zero still takes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

void put_zigzag(std::string& out, int64_t v) {
  // The right shift gives 0 or all ones, so 0, -1, 1, -2 become 0, 1, 2, 3 and small values of
  // either sign stay short.
  put_varint(out, (uint64_t(v) << 1) ^ uint64_t(v >> 63));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

void put_values(std::string& out, const std::vector<int32_t>& values) {
  put_varint(out, values.size());
  // A box 100, 50, 140, 90 is stored as 100, 50, 40, 40. The subtraction is done in 64 bits
  // because two int32 values can lie further apart than an int32 can hold.
  for (std::size_t i = 0; i < values.size(); ++i)
    put_zigzag(out, i % 4 >= 2 ? int64_t(values[i]) - values[i - 2] : values[i]);
}

uint32_t crc_of(const unsigned char* data, std::size_t bytes) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(bytes)));
}

// Frames a payload as an entry: kind, length, payload, CRC.
std::string entry(char kind, const std::string& payload) {
  std::string out(1, kind);
  put_varint(out, payload.size());
  out += payload;
  // The size is taken before the CRC's own four bytes are appended, so the sum covers just what
  // stands in front of it.
  put_u32(out, crc_of(reinterpret_cast<const unsigned char*>(out.data()), out.size()));
  return out;
}

// Reads from a byte range; every read is checked against its end.
class Cursor {
 public:
  Cursor(const unsigned char* at, std::size_t size) : at_(at), end_(at + size) {}
  // Sets *v only on success, but the bytes read before a failure stay consumed.
  bool varint(uint64_t* v) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return false;
      const uint8_t byte = *at_++;
      // The tenth byte may hold only the top bit of 64.
      if (shift == 63 && byte > 1) return false;
      value |= uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) {
        *v = value;
        return true;
      }
    }
    return false;
  }
  // Undoes put_zigzag: 3 gives 1 ^ -1, which is -2.
  bool zigzag(int64_t* v) {
    uint64_t u = 0;
    if (!varint(&u)) return false;
    *v = int64_t(u >> 1) ^ -int64_t(u & 1);
    return true;
  }
  bool byte(uint8_t* v) {
    if (at_ == end_) return false;
    *v = *at_++;
    return true;
  }
  std::size_t left() const { return std::size_t(end_ - at_); }
  const unsigned char* at() const { return at_; }
  // Has no check of its own: the caller must pass no more than left(), as with the total_bytes of
  // an entry that next_entry accepted.
  void skip(std::size_t bytes) { at_ += bytes; }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

bool read_values(Cursor& in, std::vector<int32_t>* values) {
  uint64_t count = 0;
  // Each value takes at least one byte, so a count above the bytes left cannot be true. Checking
  // before the resize keeps a false count from allocating memory.
  if (!in.varint(&count) || count > kMaxRecordValues || count > in.left()) return false;
  values->resize(std::size_t(count));
  for (std::size_t i = 0; i < values->size(); ++i) {
    int64_t v = 0;
    if (!in.zigzag(&v)) return false;
    if (i % 4 >= 2) {
      // A difference of two int32 values: checked before the sum, which must not overflow.
      constexpr int64_t kWidest = int64_t(INT32_MAX) - int64_t(INT32_MIN);
      if (v < -kWidest || v > kWidest) return false;
      // Values are filled in order, so the one two places back is already decoded to its absolute
      // x1 or y1.
      v += (*values)[i - 2];
    }
    if (!fits_int32(v)) return false;
    (*values)[i] = int32_t(v);
  }
  return true;
}

uint32_t load_u32(const unsigned char* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

struct Entry {
  char kind = 0;
  const unsigned char* payload = nullptr;
  std::size_t payload_bytes = 0;
  std::size_t total_bytes = 0;
};

// The entry at the cursor, CRC checked; "" or why it is not one.
std::string next_entry(Cursor in, Entry* e) {
  // The cursor came in as a copy, so the caller's own still stands at the entry's start and moves
  // only when it skips total_bytes.
  const unsigned char* start = in.at();
  uint8_t kind = 0;
  uint64_t length = 0;
  if (!in.byte(&kind) || !in.varint(&length)) return "the last entry is cut short";
  // Has to come before the next check: a length near the 64-bit limit would make length + 4 wrap
  // round to a small number.
  if (length > kMaxEntryPayload) return "an entry claims " + std::to_string(length) + " bytes";
  if (in.left() < length + 4) return "the last entry is cut short";
  // For a payload of 5 bytes this is 1 + 1 + 5 = 7, the CRC lies at offset 7, and the entry takes
  // 11 bytes.
  const std::size_t framed = std::size_t(in.at() - start) + std::size_t(length);
  if (load_u32(start + framed) != crc_of(start, framed)) return "an entry fails its CRC";
  *e = Entry{char(kind), in.at(), std::size_t(length), framed + 4};
  return "";
}

std::string read_header(const unsigned char* bytes, std::size_t size) {
  if (size < kBoxRecordFileHeaderBytes) return "shorter than a record's header";
  uint64_t magic = 0;
  // Folding from the last byte to the first leaves the first one lowest, the order file_header
  // writes.
  for (int i = 7; i >= 0; --i) magic = magic << 8 | bytes[i];
  if (magic != kBoxRecordFileMagic) return "not a box record (wrong magic)";
  const uint32_t version = load_u32(bytes + 8);
  if (version != kBoxRecordFileVersion)
    return "a box record of version " + std::to_string(version) + ", this reader knows " +
           std::to_string(kBoxRecordFileVersion);
  if (load_u32(bytes + 12) != kBoxRecordFileHeaderBytes) return "a header of an unknown size";
  return "";
}

}  // namespace

BoxRecordRead read_box_record(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  BoxRecordRead out;
  out.error = read_header(bytes, size);
  if (!out.error.empty()) return out;
  // Grows only after an entry has been accepted, so when reading stops early it is the offset
  // where the bad entry begins.
  out.whole_bytes = kBoxRecordFileHeaderBytes;
  BoxRecord& record = out.record;
  Cursor in(bytes + kBoxRecordFileHeaderBytes, size - kBoxRecordFileHeaderBytes);
  bool in_segment = false;
  while (in.left() > 0) {
    const std::string where = " at byte " + std::to_string(size - in.left());
    Entry e;
    if (std::string why = next_entry(in, &e); !why.empty()) {
      out.error = why + where;
      return out;
    }
    Cursor payload(e.payload, e.payload_bytes);
    bool good = true;
    if (e.kind == kSegmentEntry || e.kind == kListEntry) {
      RecordedList r;
      if (e.kind == kSegmentEntry) {
        uint8_t flags = 0;
        uint64_t wall = 0;
        int64_t ms = 0;
        // The bound on wall keeps the cast below from turning a huge value into a negative time.
        good = payload.byte(&flags) && payload.varint(&wall) && payload.varint(&r.list.list) &&
               payload.varint(&r.list.sequence) && payload.zigzag(&ms) &&
               payload.varint(&r.lost_before) && wall <= uint64_t(INT64_MAX);
        r.new_channel = flags & kNewChannelFlag;
        r.wall_ms = int64_t(wall);
        r.list.ms = ms;
      } else if (!in_segment) {
        out.error = "a list before any segment" + where;
        return out;
      } else {
        // in_segment is set only together with a push, so back() exists here. The reference must
        // not be used after the push_back below, which may move the vector's storage.
        const RecordedList& last = record.lists.back();
        uint64_t step = 0;
        int64_t sequence_step = 0, ms_step = 0;
        good = payload.varint(&step) && step >= 1 && payload.zigzag(&sequence_step) &&
               payload.zigzag(&ms_step) && step <= UINT64_MAX - last.list.list;
        r.list.list = last.list.list + step;
        // List 10 after list 7 is a step of 3, so 2 were lost. A step of 0 wraps here, but good is
        // then false and r is dropped.
        r.lost_before = step - 1;
        // Unsigned sums wrap instead of overflowing, which exactly undoes the differences the
        // encoder took the same way.
        r.list.sequence = last.list.sequence + uint64_t(sequence_step);
        r.list.ms = int64_t(uint64_t(last.list.ms) + uint64_t(ms_step));
        r.wall_ms = last.wall_ms;
      }
      good = good && read_values(payload, &r.list.values) && payload.left() == 0;
      if (good) {
        if (e.kind == kSegmentEntry) ++record.segments;
        in_segment = true;
        record.lists.push_back(std::move(r));
      }
    } else if (e.kind == kLinesEntry) {
      int64_t left = 0, right = 0;
      good = payload.zigzag(&left) && payload.zigzag(&right) && fits_int32(left) &&
             fits_int32(right) && payload.left() == 0;
      // The current size is the index the next list will get; with no list after the note, it
      // stays one past the end.
      if (good) record.lines.push_back({record.lists.size(), int32_t(left), int32_t(right)});
    } else {
      ++record.unknown_entries;
    }
    if (!good) {
      out.error = std::string("an entry of kind '") + e.kind + "' does not decode" + where;
      return out;
    }
    in.skip(e.total_bytes);
    out.whole_bytes += e.total_bytes;
  }
  return out;
}

// Does not check the header itself; whole_bytes is meant to come from read_box_record on the same
// data.
std::vector<SegmentStart> record_segments(const void* data, std::size_t whole_bytes) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::vector<SegmentStart> starts;
  if (whole_bytes < kBoxRecordFileHeaderBytes) return starts;
  Cursor in(bytes + kBoxRecordFileHeaderBytes, whole_bytes - kBoxRecordFileHeaderBytes);
  std::size_t notes_from = 0;  // where the line notes just before begin; 0: none
  while (in.left() > 0) {
    Entry e;
    if (!next_entry(in, &e).empty()) break;
    const std::size_t offset = std::size_t(in.at() - bytes);
    if (e.kind == kSegmentEntry) {
      Cursor payload(e.payload, e.payload_bytes);
      uint8_t flags = 0;
      uint64_t wall = 0;
      if (payload.byte(&flags) && payload.varint(&wall))
        starts.push_back({notes_from ? notes_from : offset, int64_t(wall)});
    }
    if (e.kind == kLinesEntry) {
      // Keeps the first of a run: notes at 100 and 110 before a segment at 120 give a start of
      // 100. Offsets here are at least the header's size, so 0 is free to mean none.
      if (!notes_from) notes_from = offset;
    } else {
      // Another kind of entry ends the run, so notes that precede a plain list are not carried to
      // a later segment.
      notes_from = 0;
    }
    in.skip(e.total_bytes);
  }
  return starts;
}

std::string BoxRecordEncoder::file_header() {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(char(uint8_t(kBoxRecordFileMagic >> (8 * i))));
  put_u32(out, kBoxRecordFileVersion);
  put_u32(out, kBoxRecordFileHeaderBytes);
  return out;
}

// Neither this nor next() checks fits(), so the caller must: read_values refuses a longer list. At
// the limit, 65536 values of at most 5 bytes are 327680, well within kMaxEntryPayload.
std::string BoxRecordEncoder::segment(const BoxList& list, int64_t wall_ms, uint64_t lost_before,
                                      bool new_channel) {
  std::string payload(1, char(new_channel ? kNewChannelFlag : 0));
  // A time before the epoch is stored as 0, because as an unsigned value it would pass the limit
  // the reader sets.
  put_varint(payload, uint64_t(wall_ms < 0 ? 0 : wall_ms));
  put_varint(payload, list.list);
  put_varint(payload, list.sequence);
  put_zigzag(payload, list.ms);
  put_varint(payload, lost_before);
  put_values(payload, list.values);
  in_segment_ = true;
  last_ = list;
  return entry(kSegmentEntry, payload);
}

std::string BoxRecordEncoder::next(const BoxList& list) {
  // Returns before last_ changes, so the same list can then be given to segment().
  if (!in_segment_ || list.list <= last_.list) return "";
  std::string payload;
  put_varint(payload, list.list - last_.list);
  // The sequence may go back: from 10 to 4 the unsigned difference wraps, the cast makes it -6,
  // and zigzag stores 11.
  put_zigzag(payload, int64_t(list.sequence - last_.sequence));
  put_zigzag(payload, int64_t(uint64_t(list.ms) - uint64_t(last_.ms)));
  put_values(payload, list.values);
  last_ = list;
  return entry(kListEntry, payload);
}

std::string BoxRecordEncoder::lines(int32_t left, int32_t right) {
  std::string payload;
  put_zigzag(payload, left);
  put_zigzag(payload, right);
  return entry(kLinesEntry, payload);
}

}  // namespace protocol
