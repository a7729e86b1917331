// One record of the outbox (outbox.h) and the reading of a stretch of an outbox file, free of
// I/O. A record is one line:
//   SEQ CRC PAYLOAD\n
// SEQ is the report's sequence number (decimal, no leading zeros), CRC the CRC-32 of
// "SEQ PAYLOAD" as eight lower-case hex digits, PAYLOAD the report's JSON (no line break), the
// whole line at most kMaxRecordBytes. Receivers before the outbox had segments wrote the same
// lines into one file, so their outbox reads as a segment like any other.
//
// Reading never trusts a byte: a line that is not a whole record (a flipped byte, a torn write,
// garbage, a record that swallowed the line break of the one before it) is skipped as damaged,
// and the next record is found again, even inside that line, so a damaged record costs itself
// alone, never the records after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace receiver {

// Longer lines are not records (a report's JSON is about 200 bytes).
constexpr std::size_t kMaxRecordBytes = 4096;

struct Record {
  uint64_t seq = 0;
  std::string payload;
  bool operator==(const Record& o) const { return seq == o.seq && payload == o.payload; }
};

// One record as a line, with its line break.
std::string encode_record(const Record& record);

struct ScanStep {
  std::size_t consumed = 0;  // bytes of the stretch that are dealt with: records and damage
  bool torn = false;         // at_end: the rest (from consumed on) is a torn last line
};
// Walks bytes, a stretch of a file starting at file offset base, calling record(offset, length,
// record) for every whole record, in order, and damaged(from, to) for every stretch of bytes that
// holds none (file offsets; neighbouring stretches may follow each other). Without at_end it stops
// before a line that may go on beyond the stretch: feed the rest again with what follows.
ScanStep scan_records(std::string_view bytes, uint64_t base, bool at_end,
                      const std::function<void(uint64_t, std::size_t, Record&&)>& record,
                      const std::function<void(uint64_t, uint64_t)>& damaged);

}  // namespace receiver
