// The box record: a file of the box lists that the box channel carried (box_channel.h), kept to be
// replayed later: by tripline-advise (the what-if counter and the reference tracker) and the
// console's chart. tripline-record writes it as a ring over the last hours, tripline-demo into its
// output folder as boxes.record. The writer is BoxRecordEncoder, the reader read_box_record.
//
// Version 1, all fixed-size integers little-endian. "varint": an unsigned value in 7-bit groups,
// lowest first, the high bit set on every byte but the last (at most 10 bytes). "zigzag": a signed
// value v as the varint of (v << 1) ^ (v >> 63).
//   file header, 16 bytes: u64 magic kBoxRecordFileMagic ("TRIPREC1"), u32 version
//                          kBoxRecordFileVersion, u32 header bytes (16)
//   then entries, each: u8 kind, varint payload bytes n (at most kMaxEntryPayload), n bytes of
//   payload, u32 CRC-32 (zlib's) of the kind, length and payload bytes.
//   kind 'S', a segment's first list, with absolute fields, so that every segment decodes on its
//     own and a ring can drop whole old segments:
//       u8 flags (bit 0: the channel was set up anew just before this list, so tripline's
//       counter started anew), varint wall ms (the writer's UTC clock, milliseconds since the
//       epoch, when the segment began), varint list, varint sequence, zigzag ms, varint lost
//       (lists the writer missed just before this one), values
//   kind 'L', the next list of the segment: varint list number minus the previous one (at least
//     1; more means lists were lost), zigzag sequence difference, zigzag ms difference, values
//   kind 'P', the line positions in force from the next list on, as the writer knows them:
//     zigzag left, zigzag right (1920: not placed)
//   values: varint count c (at most kMaxRecordValues), then c zigzag values; the third and fourth
//     value of each box (x2, y2) are stored as their difference from the first and second (x1,
//     y1), which keeps them short.
// An entry of a kind this reader does not know, whole and with a good CRC, is skipped: later
// writers may add kinds without a new version. A reader stops at the first entry that is cut
// short, fails its CRC or does not decode exactly to its length, keeps every list before it and
// says why in one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "box_channel.h"

namespace protocol {

constexpr uint64_t kBoxRecordFileMagic = 0x3143455250495254ull;  // "TRIPREC1"
constexpr uint32_t kBoxRecordFileVersion = 1;
constexpr uint32_t kBoxRecordFileHeaderBytes = 16;
constexpr uint64_t kMaxEntryPayload = 1u << 20;
constexpr uint64_t kMaxRecordValues = 1u << 16;
constexpr char kSegmentEntry = 'S', kListEntry = 'L', kLinesEntry = 'P';
constexpr uint8_t kNewChannelFlag = 1;

struct RecordedList {
  BoxList list;
  uint64_t lost_before = 0;  // lists the writer missed just before this one
  bool new_channel = false;  // the channel was set up anew just before it
  int64_t wall_ms = 0;       // when its segment began, by the writer's clock
};

struct LineNote {
  std::size_t before_list = 0;  // in force from lists[before_list] on
  int32_t left = 0, right = 0;
};

struct BoxRecord {
  std::vector<RecordedList> lists;
  std::vector<LineNote> lines;
  std::size_t segments = 0;
  std::size_t unknown_entries = 0;  // skipped
};

struct BoxRecordRead {
  BoxRecord record;
  std::string error;            // "" when the whole input was read, else why reading stopped
  std::size_t whole_bytes = 0;  // bytes up to the end of the last whole entry
};

// Reads a record's bytes: every list up to the first bad entry.
BoxRecordRead read_box_record(const void* data, std::size_t size);

// Where each segment's bytes begin in a record's bytes up to whole_bytes (at its 'S' entry, or at
// the line notes right before it), with its wall ms: where a ring may cut.
struct SegmentStart {
  std::size_t offset = 0;
  int64_t wall_ms = 0;
};
std::vector<SegmentStart> record_segments(const void* data, std::size_t whole_bytes);

// Makes the bytes of a record, entry by entry, in the order they go into the file.
class BoxRecordEncoder {
 public:
  // A list of more than kMaxRecordValues values cannot be recorded.
  static bool fits(const BoxList& list) { return list.values.size() <= kMaxRecordValues; }
  static std::string file_header();
  // A segment's first list; the lists after it may go as next().
  std::string segment(const BoxList& list, int64_t wall_ms, uint64_t lost_before, bool new_channel);
  // The next list of the segment: "" when it cannot follow the one before (no segment yet, or
  // its list number is not larger), and a new segment must start.
  std::string next(const BoxList& list);
  static std::string lines(int32_t left, int32_t right);

 private:
  bool in_segment_ = false;
  BoxList last_;
};

}  // namespace protocol
