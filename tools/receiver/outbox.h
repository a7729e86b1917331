// The outbox: reports waiting for the broker's acknowledgement, on disk before they are
// published, so that a broker restart, a network cut or a kill -9 of the receiver loses none.
//
// On disk it is a set of segment files in the data folder, outbox.SEQ (SEQ, 20 digits, the first
// seq the segment was made for, rising from segment to segment, so that names sort as their
// records do), each at most kSegmentRecords records of outbox_record.h, appended to and flushed
// (fdatasync) record by record, never rewritten. A
// segment goes as a whole once every record in it is acknowledged or dropped, except the newest:
// its last record is the receiver's high-water mark (seq and total) should the state file be
// lost. The single file "outbox" of older receivers holds the same records and is read as the
// first segment (never appended to).
//
// Bounds: at most max_records reports wait; beyond, the oldest is dropped with a line naming its
// seq. On disk that is at most max_records + kSegmentRecords records; in memory only the segments'
// ranges (a few dozen bytes each), plus the reports that the disk refused while it refuses them.
// A segment longer than kSegmentRecords records can be is cut there with one line, so a sparse
// or huge file is read in bounded memory and time.
//
// A full disk: each segment has its space reserved when it is made (fallocate, kept beyond the
// end of the file), and the next one is made and reserved when the current one is three quarters
// full, so reports go on being written whole for a while after the disk fills. Past that, one
// line says that reports are kept in memory; they are written, in order, as soon as it works
// again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "outbox_record.h"

namespace receiver {

constexpr std::size_t kSegmentRecords = 1024;
// Space reserved per record of a new segment: a report's record is about 200 bytes.
constexpr std::size_t kReservedRecordBytes = 320;

// A segment's name: "outbox." and its first seq in 20 digits.
constexpr const char* kSegmentPrefix = "outbox.";

// Where the outbox can be stopped by a test, in the order of a report's way through it.
enum class OutboxStep { append, flush, compact };

// Reads an open segment's bytes from `from` to `end` in pieces of bounded size, handing each
// whole record and each damaged stretch to scan_records' callbacks (outbox_record.h); *torn (when
// given) says whether the end was a torn record. Stops early once enough() holds. False when the
// file cannot be read (errno says why).
bool read_segment(int fd, off_t from, off_t end,
                  const std::function<void(uint64_t, std::size_t, Record&&)>& record,
                  const std::function<void(uint64_t, uint64_t)>& damaged, bool* torn,
                  const std::function<bool()>& enough = nullptr);

class Outbox {
 public:
  using Step = std::function<void(OutboxStep)>;
  // Reads every segment of data_dir, keeps at most max_records and forgets records up to acked
  // (acknowledged before a restart). Throws std::runtime_error with one line when the folder
  // cannot be read. What it found (damaged records, a cut tail, records dropped) goes to
  // *warnings, one line each.
  Outbox(std::string data_dir, std::size_t max_records, uint64_t acked,
         std::vector<std::string>* warnings, Step on_step = nullptr);

  // Adds a record at the end (its seq above every other), dropping the oldest when full. Returns
  // the lines to log: the drop, a failed write (the record stays in memory until it can be
  // written), or that the outbox is on disk whole again.
  std::vector<std::string> append(Record record);
  // The broker acknowledged every record up to seq: they leave the outbox, and segments that
  // hold nothing else go. Returns the lines to log (a segment that cannot be removed).
  std::vector<std::string> acknowledged_through(uint64_t seq);

  // Up to max waiting records from seq from on, oldest first (what to publish next).
  std::vector<Record> read(uint64_t from, std::size_t max);

  std::size_t size() const { return waiting_; }
  // The first record waiting; 0 when none.
  uint64_t front_seq() const;
  // The newest record ever written or read back (acknowledged or not); none for a fresh outbox.
  const std::optional<Record>& newest() const { return newest_; }
  // Reports dropped because the outbox was full, since start.
  uint64_t dropped() const { return dropped_; }
  bool on_disk() const { return unwritten_.empty(); }
  // Names of the segment files, oldest first (for tests and the crash table).
  std::vector<std::string> segment_names() const;

 private:
  // A run of consecutive seqs in a segment (damaged records break a segment into runs).
  struct Run {
    uint64_t first, last;
  };
  struct Segment {
    std::string name;
    uint64_t name_seq = 0;  // from the name; 0 for the older receivers' single file
    std::vector<Run> runs;
    std::size_t records = 0;
    off_t end = 0;  // end of its last whole record
    uint64_t first_seq() const { return runs.empty() ? name_seq : runs.front().first; }
    uint64_t last_seq() const { return runs.empty() ? 0 : runs.back().last; }
  };

  std::string path_of(const std::string& name) const { return dir_ + "/" + name; }
  void load(std::vector<std::string>* warnings);
  void scan(Segment* segment, bool newest, std::vector<std::string>* warnings);
  std::size_t waiting_in(const Segment& segment) const;
  void drop_oldest(std::vector<std::string>* lines, std::size_t how_many);
  void remove_spent_segments(std::vector<std::string>* lines);
  // Writes one record at the end of the active segment (starting a new one when it is full);
  // "" on success, else why.
  std::string write(const Record& record);
  std::string start_segment(uint64_t first_seq);
  void prepare_spare();
  void step(OutboxStep s) {
    if (on_step_) on_step_(s);
  }

  std::string dir_;
  std::size_t max_records_;
  Step on_step_;
  std::deque<Segment> segments_;  // oldest first; the last one takes the appends
  plumbing::Fd active_;           // the last segment, open for appending; invalid: none yet
  plumbing::Fd spare_;            // the next segment, made and reserved ahead
  uint64_t spare_seq_ = 0;
  std::deque<Record> unwritten_;  // after every record on disk: what the disk refused
  uint64_t front_ = 1;            // records below are acknowledged or dropped
  std::size_t waiting_ = 0;
  uint64_t dropped_ = 0;
  std::optional<Record> newest_;
  std::string write_problem_;  // why the last write failed; "" while writes work
  // Where the last read stopped: the segment, the byte after its last record, the next seq.
  struct Cursor {
    std::string name;
    off_t offset = 0;
    uint64_t next = 0;
  } cursor_;
};

}  // namespace receiver
