// Reading the outbox's folder after a start (outbox.h): which segments there are, what each
// holds, what a crash or a bad disk left in them, and what must be cut or set aside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "outbox.h"

namespace receiver {

namespace {

constexpr const char* kLegacyName = "outbox";  // the single file of older receivers
constexpr std::size_t kSeqDigits = 20;
// Damaged stretches named one by one per segment; the rest are counted.
constexpr std::size_t kDamageLines = 10;

// The seq in a segment's name; none for names that are not segments.
std::optional<uint64_t> seq_of_name(const std::string& name) {
  if (name == kLegacyName) return 0;
  const std::string prefix = kSegmentPrefix;
  if (name.size() != prefix.size() + kSeqDigits || name.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  uint64_t seq = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9' || seq > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
    seq = seq * 10 + uint64_t(c - '0');
  }
  if (seq == 0) return std::nullopt;
  return seq;
}

std::string error_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

}  // namespace

void Outbox::load(std::vector<std::string>* warnings) {
  std::vector<Segment> found;
  {
    DIR* dir = opendir(dir_.c_str());
    if (!dir) throw std::runtime_error(error_text("cannot read the folder " + dir_, errno));
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // A rewrite of an older receiver that a crash interrupted: its outbox is still whole.
      if (name == ".outbox.tmp") unlink(path_of(name).c_str());
      const auto seq = seq_of_name(name);
      if (!seq) continue;
      struct stat st {};
      if (lstat(path_of(name).c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode)) {
        const std::string aside = name + ".bad";
        rename(path_of(name).c_str(), path_of(aside).c_str());
        warnings->push_back("outbox segment " + path_of(name) +
                            " is not a regular file; set aside as " + aside);
        continue;
      }
      Segment segment;
      segment.name = name;
      segment.name_seq = *seq;
      found.push_back(segment);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end(),
            [](const Segment& a, const Segment& b) { return a.name_seq < b.name_seq; });
  uint64_t previous = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    scan(&found[i], i + 1 == found.size(), warnings);
    for (Run& run : found[i].runs) {
      // A record not above the one before it (segments out of order, or a stray copy).
      if (run.first <= previous) run.first = previous + 1;
      previous = std::max(previous, run.last);
    }
    found[i].runs.erase(std::remove_if(found[i].runs.begin(), found[i].runs.end(),
                                       [](const Run& r) { return r.first > r.last; }),
                        found[i].runs.end());
    segments_.push_back(found[i]);
  }
  for (const Segment& s : segments_) waiting_ += waiting_in(s);
  if (waiting_ > max_records_) {
    const uint64_t first = front_seq();
    const std::size_t drop = waiting_ - max_records_;
    drop_oldest(nullptr, drop);
    warnings->push_back("outbox holds more than " + std::to_string(max_records_) +
                        " reports: dropped the oldest " + std::to_string(drop) + " (seq " +
                        std::to_string(first) + " to " + std::to_string(front_ - 1) + ")");
  }
  remove_spent_segments(warnings);
  if (!segments_.empty() && segments_.back().name_seq != 0 &&
      segments_.back().records < kSegmentRecords) {
    active_ = plumbing::Fd(
        open(path_of(segments_.back().name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  }
}

void Outbox::scan(Segment* segment, bool newest, std::vector<std::string>* warnings) {
  const std::string path = path_of(segment->name);
  plumbing::Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error(error_text("cannot open the outbox " + path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    throw std::runtime_error(error_text("cannot read the outbox " + path, errno));
  // The older receivers' file held their whole outbox; a segment holds kSegmentRecords.
  const std::size_t most_records =
      segment->name_seq == 0 ? std::max(max_records_, kSegmentRecords) : kSegmentRecords;
  const off_t bound = off_t(most_records * kMaxRecordBytes);
  off_t size = st.st_size;
  if (size > bound) {
    warnings->push_back("outbox segment " + path + " is " + std::to_string(size) +
                        " bytes, more than " + std::to_string(most_records) +
                        " records can be; cut at " + std::to_string(bound));
    if (ftruncate(fd.get(), bound) != 0)
      warnings->push_back(error_text("cannot cut " + path, errno));
    size = bound;
  }

  struct Damage {
    uint64_t from, to, after;
  };
  std::vector<Damage> damage;
  uint64_t last = 0;
  bool torn = false;
  const bool read = read_segment(
      fd.get(), 0, size,
      [&](uint64_t offset, std::size_t length, Record&& r) {
        if (r.seq <= last) {
          if (!damage.empty() && damage.back().to == offset) {
            damage.back().to = offset + length;
          } else {
            damage.push_back({offset, offset + length, last});
          }
          return;
        }
        last = r.seq;
        if (!segment->runs.empty() && segment->runs.back().last + 1 == r.seq) {
          segment->runs.back().last = r.seq;
        } else {
          segment->runs.push_back({r.seq, r.seq});
        }
        ++segment->records;
        segment->end = off_t(offset + length);
        if (!newest_ || r.seq > newest_->seq) newest_ = std::move(r);
      },
      [&](uint64_t from, uint64_t to) {
        if (!damage.empty() && damage.back().to == from) {
          damage.back().to = to;
        } else {
          damage.push_back({from, to, last});
        }
      },
      &torn);
  if (!read) throw std::runtime_error(error_text("cannot read the outbox " + path, errno));
  std::size_t said = 0;
  for (const Damage& d : damage) {
    if (newest && off_t(d.from) >= segment->end) break;  // the tail, cut below
    if (++said > kDamageLines) continue;
    warnings->push_back("outbox segment " + path + ": damaged bytes " + std::to_string(d.from) +
                        " to " + std::to_string(d.to) +
                        (d.after ? " (after seq " + std::to_string(d.after) + ")" : "") +
                        " skipped; the records after them are kept");
  }
  if (said > kDamageLines)
    warnings->push_back("outbox segment " + path + ": " + std::to_string(said - kDamageLines) +
                        " more damaged stretches skipped");
  // The newest segment takes the next appends: whatever follows its last whole record (a torn
  // write, garbage) is cut off, so that it cannot run into the next record.
  if (newest && size > segment->end) {
    warnings->push_back("outbox segment " + path + ": " +
                        (torn ? "torn last record" : "damaged tail") + " at byte " +
                        std::to_string(segment->end) + " cut off");
    if (ftruncate(fd.get(), segment->end) != 0)
      warnings->push_back(error_text("cannot cut " + path, errno));
  }
}

}  // namespace receiver
