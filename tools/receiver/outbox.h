// The outbox: reports waiting for the broker's acknowledgement, on disk first, so that a broker
// restart, a network cut or a kill -9 of the receiver loses none of them.
//
// The file is append-only between compactions; one record a line:
//   SEQ CRC PAYLOAD\n
// SEQ is the report's sequence number (decimal, rising from record to record), CRC the CRC-32 of
// "SEQ PAYLOAD" as eight lower-case hex digits, PAYLOAD the report's JSON (no line break). Each
// append is flushed to the disk (fdatasync) before the report is published. A crash mid-append
// leaves a torn last line: recovery keeps every whole record before it and cuts the file there.
// Once the broker has acknowledged records, the file is rewritten with the rest
// (plumbing::write_file_atomically), so it never grows beyond what is still waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "descriptor.h"

namespace receiver {

struct Record {
  uint64_t seq = 0;
  std::string payload;
  bool operator==(const Record& o) const { return seq == o.seq && payload == o.payload; }
};

// One record as a line, with its line break.
std::string encode_record(const Record& record);

struct Recovered {
  std::vector<Record> records;
  std::size_t good_bytes = 0;  // length of the whole records at the start of the file
  std::string problem;         // why the rest was cut off; "" when the file was whole
};
// Reads a whole outbox file's bytes: every record up to the first line that is torn, damaged or
// out of sequence order.
Recovered recover_records(const std::string& bytes);

class Outbox {
 public:
  // Opens (creating) path, keeps at most max_records, and forgets records up to acked (already
  // acknowledged before a crash). Throws std::runtime_error with one line when the file cannot
  // be opened or read. Warnings (a cut tail, dropped records) go to *warnings.
  Outbox(std::string path, std::size_t max_records, uint64_t acked,
         std::vector<std::string>* warnings);

  // Adds a record at the end, dropping the oldest when full. Returns the lines to log: the drop,
  // a failed write (the record stays in memory and the file is written again on the next
  // append), or that the file is whole again.
  std::vector<std::string> append(Record record);
  // The broker acknowledged the oldest record. Returns lines to log (a failed compaction).
  std::vector<std::string> pop_front();

  const std::deque<Record>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  uint64_t last_seq() const { return last_seq_; }
  bool on_disk() const { return !dirty_; }

 private:
  std::string rewrite();  // the file from records_, whole; "" on success
  std::string open_for_append();

  std::string path_;
  std::size_t max_records_;
  std::deque<Record> records_;
  plumbing::Fd fd_;
  bool dirty_ = false;      // the file lacks records that are in memory
  std::size_t popped_ = 0;  // acknowledged records still in the file
  uint64_t last_seq_ = 0;
};

}  // namespace receiver
