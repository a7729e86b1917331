#include "outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "atomic_file.h"
#include "state_file.h"

namespace receiver {

namespace {

// Rewrite the file once this many acknowledged records sit at its start, or as soon as nothing
// waits: bounded growth without a rewrite per record during a backlog.
constexpr std::size_t kCompactAfter = 256;

std::string crc_hex(const std::string& text) {
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return hex;
}

// A record's sequence number is written by std::to_string: no leading zeros.
bool parse_seq(const std::string& text, uint64_t* out) {
  if (text.size() > 1 && text[0] == '0') return false;
  return parse_decimal_u64(text, out);
}

}  // namespace

std::string encode_record(const Record& record) {
  const std::string seq = std::to_string(record.seq);
  return seq + " " + crc_hex(seq + " " + record.payload) + " " + record.payload + "\n";
}

Recovered recover_records(const std::string& bytes) {
  Recovered out;
  std::size_t at = 0;
  uint64_t previous = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) {
      out.problem = "torn last record at byte " + std::to_string(at);
      break;
    }
    const std::string line = bytes.substr(at, end - at);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    Record record;
    if (s2 == std::string::npos || s2 - s1 != 9 || !parse_seq(line.substr(0, s1), &record.seq)) {
      out.problem = "damaged record at byte " + std::to_string(at);
      break;
    }
    record.payload = line.substr(s2 + 1);
    if (crc_hex(line.substr(0, s1) + " " + record.payload) != line.substr(s1 + 1, 8)) {
      out.problem = "record with a wrong checksum at byte " + std::to_string(at);
      break;
    }
    if (record.seq <= previous) {
      out.problem = "record out of sequence order at byte " + std::to_string(at);
      break;
    }
    previous = record.seq;
    out.records.push_back(std::move(record));
    at = end + 1;
    out.good_bytes = at;
  }
  return out;
}

Outbox::Outbox(std::string path, std::size_t max_records, uint64_t acked,
               std::vector<std::string>* warnings)
    : path_(std::move(path)), max_records_(max_records == 0 ? 1 : max_records) {
  std::string bytes;
  {
    plumbing::Fd in(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid() && errno != ENOENT)
      throw std::runtime_error("cannot open the outbox " + path_ + ": " + std::strerror(errno));
    char chunk[65536];
    ssize_t n = 0;
    while (in.valid() && (n = read(in.get(), chunk, sizeof chunk)) > 0)
      bytes.append(chunk, std::size_t(n));
    if (n < 0)
      throw std::runtime_error("cannot read the outbox " + path_ + ": " + std::strerror(errno));
  }
  Recovered recovered = recover_records(bytes);
  bool rewrite_needed = false;
  if (!recovered.problem.empty()) {
    warnings->push_back("outbox " + path_ + ": " + recovered.problem + "; kept the " +
                        std::to_string(recovered.records.size()) + " whole records before it");
    rewrite_needed = true;
  }
  for (Record& r : recovered.records) {
    last_seq_ = r.seq;
    if (r.seq <= acked) {
      rewrite_needed = true;
      continue;
    }
    records_.push_back(std::move(r));
  }
  if (records_.size() > max_records_) {
    const std::size_t drop = records_.size() - max_records_;
    warnings->push_back("outbox holds more than " + std::to_string(max_records_) +
                        " reports: dropped the oldest " + std::to_string(drop) + " (seq " +
                        std::to_string(records_.front().seq) + " to " +
                        std::to_string(records_[drop - 1].seq) + ")");
    records_.erase(records_.begin(), records_.begin() + std::ptrdiff_t(drop));
    rewrite_needed = true;
  }
  if (rewrite_needed) {
    const std::string error = rewrite();
    if (!error.empty()) throw std::runtime_error(error);
  } else {
    const std::string error = open_for_append();
    if (!error.empty()) throw std::runtime_error(error);
  }
}

std::string Outbox::open_for_append() {
  fd_ = plumbing::Fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd_.valid()) return "cannot open the outbox " + path_ + ": " + std::strerror(errno);
  return "";
}

std::string Outbox::rewrite() {
  std::string bytes;
  for (const Record& r : records_) bytes += encode_record(r);
  // The old descriptor would go on appending to the replaced file.
  fd_.reset();
  const std::string error = plumbing::write_file_atomically(path_, bytes);
  const std::string reopen = open_for_append();
  if (!error.empty()) return "cannot write the outbox: " + error;
  if (!reopen.empty()) return reopen;
  popped_ = 0;
  dirty_ = false;
  return "";
}

std::vector<std::string> Outbox::append(Record record) {
  std::vector<std::string> lines;
  last_seq_ = record.seq;
  if (records_.size() >= max_records_) {
    lines.push_back("outbox holds " + std::to_string(max_records_) +
                    " reports: dropped the oldest, seq " + std::to_string(records_.front().seq));
    records_.pop_front();
    ++popped_;  // still in the file until the next rewrite
  }
  records_.push_back(std::move(record));
  if (dirty_) {
    if (rewrite().empty()) {
      lines.push_back("outbox " + path_ + " written again: " + std::to_string(records_.size()) +
                      " reports on disk");
    }
    return lines;
  }
  const std::string line = encode_record(records_.back());
  struct stat st {};
  const off_t before = fd_.valid() && fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
  const ssize_t n = fd_.valid() ? write(fd_.get(), line.data(), line.size()) : -1;
  const int write_errno = n < 0 ? errno : ENOSPC;  // a short write means the disk is full
  if (n == ssize_t(line.size()) && fdatasync(fd_.get()) == 0) return lines;
  const int why = n == ssize_t(line.size()) ? errno : write_errno;
  // Take a partial line back, so that the file stays whole records; a later rewrite puts the
  // records kept in memory on disk again.
  if (before >= 0 && ftruncate(fd_.get(), before) != 0) fd_.reset();
  dirty_ = true;
  lines.push_back("cannot write the outbox " + path_ + ": " + std::strerror(why) +
                  "; reports are kept in memory until it can be written again");
  return lines;
}

std::vector<std::string> Outbox::pop_front() {
  std::vector<std::string> lines;
  if (records_.empty()) return lines;
  records_.pop_front();
  ++popped_;
  if (dirty_) return lines;  // the next append rewrites the file anyway
  if (records_.empty() || popped_ >= kCompactAfter) {
    const std::string error = rewrite();
    if (!error.empty()) {
      dirty_ = true;
      lines.push_back(error);
    }
  }
  return lines;
}

}  // namespace receiver
