/*
 * Holds records for the broker in numbered segment files, and in memory while the disk refuses
 * them. append queues a record in unwritten_ and writes the queue out in order, opening a new
 * segment when the last is full. front_ is the lowest seq that may still be waiting:
 * acknowledged_through and drop_oldest raise it, and remove_spent_segments then deletes files
 * wholly below it. read gathers from the segments first and unwritten_ after, so records come out
 * in rising seq, with cursor_ sparing it a scan from the file's start.
 */
#include "outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "atomic_file.h"

namespace receiver {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// Twenty digits hold the largest uint64_t, and the zero padding makes names sort in seq order.
std::string segment_name(uint64_t seq) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%020llu", kSegmentPrefix,
                static_cast<unsigned long long>(seq));
  return name;
}

std::string error_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// So that a new segment's name survives a crash.
void sync_folder(const std::string& dir) {
  plumbing::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

}  // namespace

// A maximum of 0 becomes 1, so there is room for the record just appended. front_ is set before
// load runs.
Outbox::Outbox(std::string data_dir, std::size_t max_records, uint64_t acked,
               std::vector<std::string>* warnings, Step on_step)
    : dir_(std::move(data_dir)),
      max_records_(max_records == 0 ? 1 : max_records),
      on_step_(std::move(on_step)),
      front_(acked + 1) {
  load(warnings);
}

// A run is an unbroken range of seqs, both ends included. With front_ at 10, runs 5-12 and 15-16
// give 3 + 2 = 5 waiting.
std::size_t Outbox::waiting_in(const Segment& segment) const {
  std::size_t n = 0;
  for (const Run& run : segment.runs) {
    if (run.last >= front_) n += std::size_t(run.last - std::max(run.first, front_) + 1);
  }
  return n;
}

// The lowest seq still waiting, or 0 for none. front_ itself may lie in a gap: at 13, with runs
// 5-12 and 15-16, the answer is 15. Files are searched first because unwritten_ holds later
// records than they do.
uint64_t Outbox::front_seq() const {
  for (const Segment& s : segments_) {
    for (const Run& run : s.runs) {
      if (run.last >= front_) return std::max(run.first, front_);
    }
  }
  for (const Record& r : unwritten_) {
    if (r.seq >= front_) return r.seq;
  }
  return 0;
}

void Outbox::drop_oldest(std::vector<std::string>* lines, std::size_t how_many) {
  for (std::size_t i = 0; i < how_many && waiting_ > 0; ++i) {
    const uint64_t seq = front_seq();
    if (lines) {
      lines->push_back("outbox holds " + std::to_string(max_records_) +
                       " reports: dropped the oldest, seq " + std::to_string(seq));
    }
    while (!unwritten_.empty() && unwritten_.front().seq <= seq) unwritten_.pop_front();
    // For a record on disk this is the whole drop: its bytes stay until the segment is spent.
    front_ = seq + 1;
    --waiting_;
    ++dropped_;
  }
}

void Outbox::remove_spent_segments(std::vector<std::string>* lines) {
  // The newest stays: its last record is the high-water mark.
  while (segments_.size() > 1) {
    const Segment& oldest = segments_.front();
    // A segment without records has no last seq to compare and counts as spent. The first one with
    // a waiting record ends the search, since later segments hold higher seqs.
    if (oldest.records > 0 && oldest.last_seq() >= front_) break;
    if (unlink(path_of(oldest.name).c_str()) != 0 && errno != ENOENT) {
      lines->push_back(
          error_text("cannot remove the outbox segment " + path_of(oldest.name), errno));
      // The segment stays in the list, so the next append or acknowledgement tries to remove it
      // again.
      break;
    }
    segments_.pop_front();
  }
}

std::vector<std::string> Outbox::append(Record record) {
  std::vector<std::string> lines;
  // Room is made before the new record is counted, so the one dropped is an older one. waiting_
  // covers disk and memory together, and moving a record from one to the other leaves it
  // unchanged.
  if (waiting_ >= max_records_) drop_oldest(&lines, 1);
  ++waiting_;
  // Copied before the move below empties record, and kept even when the write fails.
  newest_ = record;
  unwritten_.push_back(std::move(record));
  // Oldest first: a record is written only after every one before it.
  while (!unwritten_.empty()) {
    const std::string why = write(unwritten_.front());
    if (!why.empty()) {
      if (write_problem_.empty()) {
        lines.push_back(why + "; reports are kept in memory until it can be written again");
      }
      // A non-empty write_problem_ marks an outage: its first failure is reported, later ones just
      // replace the reason, and each append tries the whole queue again.
      write_problem_ = why;
      break;
    }
    unwritten_.pop_front();
  }
  if (unwritten_.empty() && !write_problem_.empty()) {
    write_problem_.clear();
    lines.push_back("outbox in " + dir_ + " written again: " + std::to_string(waiting_) +
                    " reports on disk");
  }
  remove_spent_segments(&lines);
  return lines;
}

std::string Outbox::write(const Record& record) {
  // A file closed after a failed truncate also lands here, so the next attempt starts a new
  // segment.
  if (!active_.valid() || segments_.empty() || segments_.back().name_seq == 0 ||
      segments_.back().records >= kSegmentRecords) {
    if (const std::string why = start_segment(record.seq); !why.empty()) return why;
  }
  Segment& segment = segments_.back();
  const std::string path = path_of(segment.name);
  const std::string line = encode_record(record);
  step(OutboxStep::append);
  if (!plumbing::write_all_at(active_.get(), line.data(), line.size(), segment.end)) {
    // errno is kept first because ftruncate may overwrite it.
    const int why = errno;
    // Take a partial line back; the next attempt writes at the same place anyway.
    if (ftruncate(active_.get(), segment.end) != 0) active_.reset();
    return error_text("cannot write the outbox " + path, why);
  }
  step(OutboxStep::flush);
  if (fdatasync(active_.get()) != 0) {
    const int why = errno;
    // An unflushed record counts as not written: it is cut off again and stays in unwritten_ for
    // the next attempt.
    if (ftruncate(active_.get(), segment.end) != 0) active_.reset();
    return error_text("cannot flush the outbox " + path, why);
  }
  // The segment's books change only after the flush, so end, runs and records describe flushed
  // data.
  segment.end += off_t(line.size());
  // After a run 5-8, seq 9 makes it 5-9, while seq 11 starts a new run 11-11.
  if (!segment.runs.empty() && segment.runs.back().last + 1 == record.seq) {
    segment.runs.back().last = record.seq;
  } else {
    segment.runs.push_back({record.seq, record.seq});
  }
  ++segment.records;
  // Starting with a quarter of the segment left gives a failed attempt further tries before the
  // spare is needed.
  if (segment.records >= kSegmentRecords * 3 / 4) prepare_spare();
  return "";
}

std::string Outbox::start_segment(uint64_t first_seq) {
  // The spare may be named lower than its first record, as after a gap in the seqs, but not
  // higher, or names would no longer follow the order of the records.
  if (spare_.valid() && spare_seq_ <= first_seq) {
    active_ = std::move(spare_);
    Segment segment;
    segment.name = segment_name(spare_seq_);
    segment.name_seq = spare_seq_;
    segments_.push_back(segment);
    return "";
  }
  spare_.reset();
  const std::string name = segment_name(first_seq);
  const std::string path = path_of(name);
  int fd = plumbing::create_exclusive(path, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Not a segment of ours (those were all read at start): a leftover or a planted name. The
    // name goes; a link's target is never touched.
    unlink(path.c_str());
    fd = plumbing::create_exclusive(path, 0600);
  }
  if (fd < 0) return error_text("cannot create the outbox segment " + path, errno);
  active_ = plumbing::Fd(fd);
  // Room for the whole segment now, while there is some: a full disk later still takes it.
  fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(kSegmentRecords * kReservedRecordBytes));
  sync_folder(dir_);
  Segment segment;
  segment.name = name;
  segment.name_seq = first_seq;
  segments_.push_back(segment);
  return "";
}

// Without gaps, a segment starting at seq 1 ends at kSegmentRecords and the spare takes the next
// number; gaps only push its real first seq higher. A failure here is silent, as start_segment can
// still create a file itself.
void Outbox::prepare_spare() {
  if (spare_.valid() || segments_.empty()) return;
  // A name no higher than the first seq it will hold: the current segment ends at least there.
  const uint64_t seq = segments_.back().first_seq() + kSegmentRecords;
  const std::string path = path_of(segment_name(seq));
  int fd = plumbing::create_exclusive(path, 0600);
  if (fd < 0 && errno == EEXIST) {
    unlink(path.c_str());
    fd = plumbing::create_exclusive(path, 0600);
  }
  if (fd < 0) return;  // tried again with the next record
  fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(kSegmentRecords * kReservedRecordBytes));
  sync_folder(dir_);
  spare_ = plumbing::Fd(fd);
  spare_seq_ = seq;
}

std::vector<std::string> Outbox::acknowledged_through(uint64_t seq) {
  std::vector<std::string> lines;
  if (seq < front_) return lines;
  front_ = seq + 1;
  while (!unwritten_.empty() && unwritten_.front().seq <= seq) unwritten_.pop_front();
  // Counted afresh because seqs may have gaps: moving front_ from 10 to 21 can cover fewer than 11
  // records.
  waiting_ = unwritten_.size();
  for (const Segment& s : segments_) waiting_ += waiting_in(s);
  step(OutboxStep::compact);
  remove_spent_segments(&lines);
  return lines;
}

// at is the file offset of carry's first byte, and carry holds the unfinished record between
// pieces. If the scan consumes 65500 of the first 65536 bytes, 36 stay and the next read starts at
// 65536. False means a read error; *torn is set only when the end is reached.
bool read_segment(int fd, off_t from, off_t end,
                  const std::function<void(uint64_t, std::size_t, Record&&)>& record,
                  const std::function<void(uint64_t, uint64_t)>& damaged, bool* torn,
                  const std::function<bool()>& enough) {
  std::string carry, piece(kReadPiece, '\0');
  off_t at = from;
  // enough is asked between pieces, not between records, so the record callback may still be
  // called after it would say true.
  while (at < end && !(enough && enough())) {
    const off_t read_at = at + off_t(carry.size());
    const std::size_t want = std::size_t(std::min<off_t>(off_t(kReadPiece), end - read_at));
    const ssize_t n = want > 0 ? pread(fd, piece.data(), want, read_at) : 0;
    if (n < 0) return false;
    carry.append(piece.data(), std::size_t(n));
    const bool at_end = read_at + n >= end || n == 0;
    const ScanStep step = scan_records(carry, uint64_t(at), at_end, record, damaged);
    at += off_t(step.consumed);
    carry.erase(0, step.consumed);
    if (at_end) {
      if (torn) *torn = step.torn;
      break;
    }
  }
  return true;
}

std::vector<Record> Outbox::read(uint64_t from, std::size_t max) {
  std::vector<Record> out;
  // Acknowledged and dropped records may still lie in the files; raising from to front_ keeps them
  // out.
  from = std::max(from, front_);
  for (const Segment& s : segments_) {
    if (out.size() >= max) return out;
    if (s.records == 0 || s.last_seq() < from) continue;
    plumbing::Fd fd(open(path_of(s.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;  // gone: nothing to publish from it
    // Publishing reads on from where it stopped: everything before the cursor is below from.
    const off_t at = cursor_.name == s.name && cursor_.next <= from && cursor_.offset <= s.end
                         ? cursor_.offset
                         : 0;
    read_segment(
        fd.get(), at, s.end,
        [&](uint64_t offset, std::size_t length, Record&& r) {
          // Requiring rising seqs skips repeats, and the size test handles records left in the
          // piece after max is reached.
          if (r.seq < from || out.size() >= max || (!out.empty() && r.seq <= out.back().seq))
            return;
          // The cursor stops after the last record handed out. With next at 51, a call from 51
          // resumes there, while one from 30 scans the segment from its start.
          cursor_ = {s.name, off_t(offset + length), r.seq + 1};
          out.push_back(std::move(r));
        },
        [](uint64_t, uint64_t) {}, nullptr, [&] { return out.size() >= max; });
  }
  // Records not yet on disk are published too, so a full disk does not hold up the broker.
  for (const Record& r : unwritten_) {
    if (out.size() >= max) break;
    if (r.seq >= from && (out.empty() || r.seq > out.back().seq)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Outbox::segment_names() const {
  std::vector<std::string> names;
  for (const Segment& s : segments_) names.push_back(s.name);
  return names;
}

}  // namespace receiver
