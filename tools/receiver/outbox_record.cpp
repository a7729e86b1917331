/*
 * Turns records into checksummed lines and finds them again in bytes that may be damaged. Writing
 * and reading share crc_of, so a line passes only if its seq digits and payload give the checksum
 * written between them. scan_records goes from line break to line break, searches inside a line
 * that fails, and hands out records and damage in file order. It keeps nothing between calls: the
 * caller carries over the bytes beyond consumed.
 */
#include "outbox_record.h"

#include <zlib.h>

#include <cstdio>

#include "state_file.h"

namespace receiver {

namespace {

constexpr std::size_t kCrcDigits = 8;
constexpr std::size_t kMaxSeqDigits = 20;  // UINT64_MAX

// Sums the digits as text, one space and the payload piece by piece, which gives the same CRC as
// one pass over the joined string.
uint32_t crc_of(std::string_view seq, std::string_view payload) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(seq.data()), uInt(seq.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(" "), 1);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), uInt(payload.size()));
  return uint32_t(crc & 0xffffffffUL);
}

bool parse_seq(std::string_view digits, uint64_t* out) {
  // std::to_string writes no leading zeros, and seqs start at 1.
  if (digits.empty() || digits.size() > kMaxSeqDigits || digits[0] < '1' || digits[0] > '9')
    return false;
  return parse_decimal_u64(std::string(digits), out);
}

bool parse_hex(std::string_view hex, uint32_t* out) {
  uint32_t value = 0;
  for (const char c : hex) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = uint32_t(c - 'a' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// A line (without its line break) that is one whole record.
bool parse_line(std::string_view line, Record* out) {
  if (line.size() + 1 > kMaxRecordBytes) return false;
  // The space must lie in the first 21 bytes, after at most 20 digits. With a one-digit seq, space
  // is 1 and payload_at 11: the checksum fills bytes 2 to 9 and the second space is byte 10.
  const std::size_t space = line.substr(0, kMaxSeqDigits + 1).find(' ');
  if (space == std::string_view::npos) return false;
  const std::size_t payload_at = space + 1 + kCrcDigits + 1;
  if (line.size() < payload_at || line[payload_at - 1] != ' ') return false;
  uint64_t seq = 0;
  uint32_t crc = 0;
  if (!parse_seq(line.substr(0, space), &seq) ||
      !parse_hex(line.substr(space + 1, kCrcDigits), &crc))
    return false;
  const std::string_view payload = line.substr(payload_at);
  if (crc != crc_of(line.substr(0, space), payload)) return false;
  out->seq = seq;
  out->payload.assign(payload.data(), payload.size());
  return true;
}

}  // namespace

std::string encode_record(const Record& record) {
  const std::string seq = std::to_string(record.seq);
  char crc[kCrcDigits + 1];
  std::snprintf(crc, sizeof crc, "%08x", unsigned(crc_of(seq, record.payload)));
  return seq + " " + crc + " " + record.payload + "\n";
}

ScanStep scan_records(std::string_view bytes, uint64_t base, bool at_end,
                      const std::function<void(uint64_t, std::size_t, Record&&)>& record,
                      const std::function<void(uint64_t, uint64_t)>& damaged) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t bad_from = npos, bad_to = 0;
  auto bad = [&](std::size_t from, std::size_t to) {
    if (from == to) return;
    if (bad_from == npos) bad_from = from;
    bad_to = to;
  };
  auto flush_bad = [&] {
    if (bad_from != npos) damaged(base + bad_from, base + bad_to);
    bad_from = npos;
  };
  auto good = [&](std::size_t at, std::size_t length, Record&& r) {
    flush_bad();
    record(base + at, length, std::move(r));
  };

  ScanStep step;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t newline = bytes.find('\n', at);
    if (newline == npos) {
      if (at_end) {
        step.torn = true;
        break;
      }
      // No record can begin where its line break would lie beyond any record's length.
      if (bytes.size() - at > kMaxRecordBytes) {
        // Keeps only the last kMaxRecordBytes for the next call: of 10000 bytes without a line
        // break, 5904 are damage and 4096 stay.
        bad(at, bytes.size() - kMaxRecordBytes);
        at = bytes.size() - kMaxRecordBytes;
      }
      break;
    }
    Record r;
    if (parse_line(bytes.substr(at, newline - at), &r)) {
      good(at, newline + 1 - at, std::move(r));
      at = newline + 1;
      continue;
    }
    // A damaged line may end in a whole record whose own line break survived (the one before it
    // lost its line break): look for a record that begins inside and ends here.
    std::size_t inside = npos;
    // The start at has just failed, so the search begins one byte on, or in a long line where a
    // record could still fit. A start in the middle of a seq's digits, "23" of "123", fails the
    // checksum, which covers them all.
    const std::size_t nearest = newline - at > kMaxRecordBytes ? newline - kMaxRecordBytes : at + 1;
    for (std::size_t p = nearest; p < newline && inside == npos; ++p) {
      if (bytes[p] >= '1' && bytes[p] <= '9' && parse_line(bytes.substr(p, newline - p), &r))
        inside = p;
    }
    if (inside == npos) {
      bad(at, newline + 1);
    } else {
      bad(at, inside);
      good(inside, newline + 1 - inside, std::move(r));
    }
    at = newline + 1;
  }
  flush_bad();
  step.consumed = at;
  return step;
}

}  // namespace receiver
