#include "record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "atomic_file.h"

namespace recordfile {

namespace {

// A record of a day at a crowded scene is a few hundred MB at most: more is no record of ours.
constexpr uint64_t kLargestRecord = 1ull << 30;

std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The whole file, or "" with *error set.
bool read_all(int fd, const std::string& path, std::string* data, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = system_error("cannot look at", path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  if (uint64_t(st.st_size) > kLargestRecord) {
    *error = path + " is larger than 1 GiB: no box record";
    return false;
  }
  data->resize(std::size_t(st.st_size));
  std::size_t done = 0;
  while (done < data->size()) {
    const ssize_t n = ::pread(fd, data->data() + done, data->size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = system_error("cannot read", path);
      return false;
    }
    if (n == 0) break;  // shrunk meanwhile
    done += std::size_t(n);
  }
  data->resize(done);
  return true;
}

}  // namespace

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Loaded load(const std::string& path) {
  Loaded out;
  plumbing::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    out.error = system_error("cannot open", path);
    return out;
  }
  std::string data;
  if (!read_all(fd.get(), path, &data, &out.error)) return out;
  protocol::BoxRecordRead read = protocol::read_box_record(data.data(), data.size());
  if (!read.error.empty() && read.whole_bytes == 0) {
    out.error = path + ": " + read.error;
    return out;
  }
  out.opened = true;
  if (!read.error.empty())
    out.error = path + ": " + read.error + "; the " + std::to_string(read.record.lists.size()) +
                " whole lists before it are read";
  out.record = std::move(read.record);
  return out;
}

std::unique_ptr<RecordWriter> RecordWriter::open(const std::string& path,
                                                 std::optional<RingLimits> limits,
                                                 std::string* error, WallClock clock) {
  // A new file is made here and nowhere else: not through a link, not over one made meanwhile.
  plumbing::Fd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid() && errno == EEXIST)
    fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno == ELOOP ? path + " is a symbolic link" : system_error("cannot open", path);
    return nullptr;
  }
  std::string data;
  if (!read_all(fd.get(), path, &data, error)) return nullptr;
  std::unique_ptr<RecordWriter> writer(
      new RecordWriter(path, std::move(fd), limits, std::move(clock)));
  if (data.empty()) {
    if (std::string why = writer->append(protocol::BoxRecordEncoder::file_header()); !why.empty()) {
      *error = why;
      return nullptr;
    }
    return writer;
  }
  const protocol::BoxRecordRead read = protocol::read_box_record(data.data(), data.size());
  if (read.whole_bytes == 0) {
    *error = path + " is not a box record: " + read.error;
    return nullptr;
  }
  // A writer killed in the middle of an entry left it cut short: continue after the whole ones.
  if (read.whole_bytes < data.size() &&
      ::ftruncate(writer->fd_.get(), off_t(read.whole_bytes)) != 0) {
    *error = system_error("cannot cut the damaged end off", path);
    return nullptr;
  }
  writer->size_ = read.whole_bytes;
  writer->segments_ = protocol::record_segments(data.data(), read.whole_bytes);
  if (!read.record.lines.empty())
    writer->lines_ = std::make_pair(read.record.lines.back().left, read.record.lines.back().right);
  return writer;
}

RecordWriter::RecordWriter(std::string path, plumbing::Fd fd, std::optional<RingLimits> limits,
                           WallClock clock)
    : path_(std::move(path)), fd_(std::move(fd)), limits_(limits), clock_(std::move(clock)) {}

std::string RecordWriter::append(const std::string& bytes) {
  if (plumbing::write_all(fd_.get(), bytes.data(), bytes.size())) {
    size_ += bytes.size();
    return "";
  }
  const std::string why = system_error("cannot write", path_);
  // Whatever part went out is taken back, so the record ends in a whole entry.
  if (::ftruncate(fd_.get(), off_t(size_)) != 0)
    return why + "; nor cut the part written: " + std::strerror(errno);
  return why;
}

std::string RecordWriter::start_segment(const protocol::BoxList& list, uint64_t lost,
                                        bool new_channel, int64_t now) {
  if (limits_)
    if (std::string why = drop_old(now); !why.empty()) return why;
  std::string bytes;
  // A segment repeats the lines in force, so that it still says them once older ones are gone;
  // unless the note is right before it anyway.
  if (lines_ && note_end_ != size_)
    bytes = protocol::BoxRecordEncoder::lines(lines_->first, lines_->second);
  bytes += encoder_.segment(list, now, lost, new_channel);
  const uint64_t at = size_;
  if (std::string why = append(bytes); !why.empty()) return why;
  segments_.push_back({std::size_t(at), now});
  need_segment_ = false;
  return "";
}

std::string RecordWriter::add(const protocol::BoxList& list, uint64_t lost_before,
                              bool new_channel) {
  if (!protocol::BoxRecordEncoder::fits(list))
    return "a list of " + std::to_string(list.values.size()) + " values is too long to record";
  const int64_t now = clock_();
  std::string why;
  bool fresh = need_segment_ || new_channel;
  if (!fresh && limits_ && !segments_.empty()) {
    const protocol::SegmentStart& last = segments_.back();
    // Segments of at most an eighth of the bytes allowed, so that the ring can make room in
    // time: it starts a new one (and drops old ones) an eighth before the limit.
    fresh = now - last.wall_ms >= limits_->segment_ms || now < last.wall_ms ||
            size_ - last.offset >= limits_->max_bytes / 8 ||
            size_ >= limits_->max_bytes - limits_->max_bytes / 8;
  }
  if (!fresh) {
    const std::string entry = encoder_.next(list);
    if (entry.empty()) {
      fresh = true;
    } else {
      why = append(entry);
    }
  }
  if (fresh) why = start_segment(list, lost_before, new_channel, now);
  // After a failure the encoder's last list is not in the file: the next one starts a segment.
  if (!why.empty()) need_segment_ = true;
  return why;
}

std::string RecordWriter::note_lines(int32_t left, int32_t right) {
  lines_ = std::make_pair(left, right);
  const std::string why = append(protocol::BoxRecordEncoder::lines(left, right));
  if (why.empty()) note_end_ = size_;
  return why;
}

std::string RecordWriter::drop_old(int64_t now) {
  std::size_t drop = 0;
  const std::size_t n = segments_.size();
  // A segment is wholly older than the window when the next one began before it.
  while (drop + 1 < n && segments_[drop + 1].wall_ms <= now - limits_->keep_ms) ++drop;
  // And for the bytes: a quarter of them left free, so that this is done only now and then.
  const uint64_t room = limits_->max_bytes - limits_->max_bytes / 4;
  while (drop + 1 < n &&
         size_ - segments_[drop].offset + protocol::kBoxRecordFileHeaderBytes > room)
    ++drop;
  if (drop == 0) return "";
  const std::size_t from = segments_[drop].offset;
  std::string kept = protocol::BoxRecordEncoder::file_header();
  kept.resize(kept.size() + std::size_t(size_ - from));
  std::size_t done = protocol::kBoxRecordFileHeaderBytes;
  while (done < kept.size()) {
    const ssize_t got = ::pread(fd_.get(), kept.data() + done, kept.size() - done,
                                off_t(from + done - protocol::kBoxRecordFileHeaderBytes));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return system_error("cannot read back", path_);
    done += std::size_t(got);
  }
  if (std::string why = plumbing::write_file_atomically(path_, kept); !why.empty()) return why;
  plumbing::Fd again(::open(path_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!again.valid()) return system_error("cannot open again", path_);
  fd_ = std::move(again);
  const std::size_t shift = from - protocol::kBoxRecordFileHeaderBytes;
  segments_.erase(segments_.begin(), segments_.begin() + long(drop));
  for (protocol::SegmentStart& s : segments_) s.offset -= shift;
  size_ = kept.size();
  note_end_ = note_end_ >= from ? note_end_ - shift : 0;
  return "";
}

}  // namespace recordfile
