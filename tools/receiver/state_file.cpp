/*
 * Keeps the receiver's counters in a small file that is overwritten in place, one slot at a time.
 * Loading checks each slot's checksum and values and takes the newest good one; saving overwrites
 * the older slot, so the newer one stays whole until the new one is on disk. When there is no open
 * file to write into, the whole file is made anew by create, at the start or at the next save.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "atomic_file.h"

namespace receiver {

namespace {

// Known for reading only: what is written always starts with the second header.
constexpr const char* kHeaderV1 = "tripline-receiver-state 1";
constexpr const char* kHeaderV2 = "tripline-receiver-state 2";
// A state file is a kilobyte; anything much larger is not ours.
constexpr std::size_t kMaxStateBytes = 4096;

std::string crc_hex(const std::string& text) {
  // The zero padding keeps a small checksum at eight digits; the array has room for these and the
  // closing zero.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  return hex;
}

std::optional<State> refuse(std::string* error, const std::string& why) {
  if (error) *error = why;
  return std::nullopt;
}

// next_seq, total and acked from "key value" lines, each exactly once; the impossible refused.
std::optional<State> parse_values(std::istringstream& in, std::string* error) {
  // Both versions come through here: the caller has already read the header, and the generation
  // where there is one, so only the three values may be left in the stream.
  State state;
  bool seen_seq = false, seen_total = false, seen_acked = false;
  std::string line;
  while (std::getline(in, line)) {
    // A line without a space gives an empty value, which the number check refuses.
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    uint64_t number = 0;
    if (!parse_decimal_u64(value, &number))
      return refuse(error, "state file line \"" + line + "\" has no number");
    // A key seen before fails its own test and falls through to the last branch, so a repeated
    // line is refused instead of overriding the first.
    if (key == "next_seq" && !seen_seq) {
      if (number == 0) return refuse(error, "state file next_seq is 0");
      state.next_seq = number, seen_seq = true;
    } else if (key == "total" && !seen_total) {
      // A larger number would turn negative in the cast below.
      if (number > uint64_t(INT64_MAX)) return refuse(error, "state file total is out of range");
      state.total = int64_t(number), seen_total = true;
    } else if (key == "acked" && !seen_acked) {
      state.acked = number, seen_acked = true;
    } else {
      return refuse(error, "state file line \"" + line + "\" is unknown or repeated");
    }
  }
  if (!seen_seq || !seen_total || !seen_acked) return refuse(error, "state file is incomplete");
  // Only a number already given out can be acknowledged: with next_seq 42, acked may be 41 at
  // most. A fresh state, 1 and 0, passes.
  if (state.acked >= state.next_seq)
    return refuse(error, "state file acked " + std::to_string(state.acked) +
                             " is not below next_seq " + std::to_string(state.next_seq));
  return state;
}

// Exactly the text the checksum covers. parse_slot expects the header and the generation as the
// first two lines.
std::string body_of(const State& state, uint64_t generation) {
  return std::string(kHeaderV2) + "\ngeneration " + std::to_string(generation) + "\nnext_seq " +
         std::to_string(state.next_seq) + "\ntotal " + std::to_string(state.total) + "\nacked " +
         std::to_string(state.acked) + "\n";
}

std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

bool parse_decimal_u64(const std::string& text, uint64_t* out) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, as the product could wrap around unnoticed. With
    // 1844674407370955161 read so far, a next digit 5 still fits; for 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

std::string format_slot(const State& state, uint64_t generation) {
  const std::string body = body_of(state, generation);
  std::string slot = body + "crc " + crc_hex(body) + "\n";
  // The text takes 154 bytes at most, with every number at its longest, so this pads and does not
  // cut. A new line in the slot has to keep it below 512.
  slot.resize(kStateSlotBytes, '\0');
  return slot;
}

std::optional<State> parse_slot(const std::string& bytes, uint64_t* generation,
                                std::string* error) {
  const std::string text = bytes.substr(0, bytes.find('\0'));
  const auto crc_at = text.rfind("crc ");
  if (crc_at == std::string::npos) return refuse(error, "state slot has no checksum");
  const std::string body = text.substr(0, crc_at);
  // The comparison runs to the end of the text, newline included, so a slot cut short or with
  // something after its checksum is refused too.
  if (text.substr(crc_at) != "crc " + crc_hex(body) + "\n")
    return refuse(error, "state slot has a wrong checksum");
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || line != kHeaderV2)
    return refuse(error, "state slot does not start with \"" + std::string(kHeaderV2) + "\"");
  // 11 is the length of "generation " with its space.
  if (!std::getline(in, line) || line.rfind("generation ", 0) != 0 ||
      !parse_decimal_u64(line.substr(11), generation))
    return refuse(error, "state slot has no generation");
  return parse_values(in, error);
}

std::optional<State> parse_state(const std::string& bytes, std::string* error) {
  if (bytes.size() > kMaxStateBytes)
    return refuse(error, "state file is larger than " + std::to_string(kMaxStateBytes) + " bytes");
  // Version 1 has no checksum, so the value checks alone decide whether it is believed.
  if (bytes.rfind(std::string(kHeaderV1) + "\n", 0) == 0) {
    std::istringstream in(bytes);
    std::string header;
    std::getline(in, header);
    return parse_values(in, error);
  }
  if (bytes.rfind(kHeaderV2, 0) != 0)
    return refuse(error, "state file does not start with \"" + std::string(kHeaderV2) + "\"");
  std::optional<State> best;
  uint64_t best_generation = 0;
  std::string why;
  // A file that ends early is still read as far as it goes: one of 512 bytes offers its first
  // slot.
  for (std::size_t at = 0; at < bytes.size() && at < kStateFileBytes; at += kStateSlotBytes) {
    uint64_t generation = 0;
    std::string slot_error;
    const auto state = parse_slot(bytes.substr(at, kStateSlotBytes), &generation, &slot_error);
    if (!state) {
      if (why.empty()) why = slot_error;
      continue;
    }
    // With generations 16 and 17 whole, 17 is taken; if 17 is torn, 16 is.
    if (!best || generation > best_generation) best = state, best_generation = generation;
  }
  if (!best) return refuse(error, why);
  return best;
}

StateFile::StateFile(std::string path, std::vector<std::string>* lines) : path_(std::move(path)) {
  std::string why;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is set aside like anything else that is not a
  // regular file. A missing file leaves why empty and goes straight to create at the end.
  if (lstat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) why = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else {
    fd_ = plumbing::Fd(open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // One byte more than allowed, so that a file that is too large is seen as such and not read as
    // if it ended at the limit.
    std::string bytes(kMaxStateBytes + 1, '\0');
    const ssize_t n = fd_.valid() ? pread(fd_.get(), bytes.data(), bytes.size(), 0) : -1;
    if (n < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
      fd_.reset();
    } else {
      bytes.resize(std::size_t(n));
      std::string error;
      const auto state = parse_state(bytes, &error);
      if (state) {
        loaded_ = *state;
        uint64_t generation = 0;
        // Anything but this version's two whole slots is written anew.
        bool whole = bytes.size() == kStateFileBytes;
        // parse_state does not hand out the generation, so both slots are read again for it. It
        // counts only if both are whole; otherwise create starts the numbering over.
        for (std::size_t at = 0; whole && at < kStateFileBytes; at += kStateSlotBytes) {
          uint64_t g = 0;
          whole = bool(parse_slot(bytes.substr(at, kStateSlotBytes), &g, nullptr));
          generation = std::max(generation, g);
        }
        generation_ = generation;
        if (!whole) {
          // Closed before create: should that fail, save finds no open file and calls create
          // again, instead of writing a slot into a file of the old layout.
          fd_.reset();
          if (const std::string e = create(loaded_); !e.empty())
            lines->push_back("cannot save the state: " + e);
        }
        return;
      }
      why = error;
      // The descriptor would stay with the file through the rename below, and later saves would go
      // into the one set aside.
      fd_.reset();
    }
  }
  if (!why.empty()) {
    set_aside_ = true;
    const std::string aside = path_ + ".bad-" + utc_stamp();
    const bool moved = rename(path_.c_str(), aside.c_str()) == 0;
    const int rename_error = moved ? 0 : errno;
    // Reasons from parse_state start with "state " and are put in brackets after "is damaged"; the
    // others already read on from the path.
    lines->push_back("state file " + path_ + " " +
                     (why.rfind("state ", 0) == 0 ? "is damaged (" + why + ")" : why) +
                     (moved ? "; set aside as " + aside : "") +
                     "; carrying on from what the outbox holds");
    // ENOENT means that the file has gone in the meantime, so nothing is in the way of a new one.
    if (!moved && rename_error != ENOENT) return;  // cannot replace it: saves try again later
  }
  if (const std::string e = create(loaded_); !e.empty())
    lines->push_back("cannot save the state: " + e);
}

// Runs only while no file is open. If it fails, none is open afterwards either, so the next save
// comes back here.
std::string StateFile::create(const State& state) {
  generation_ = 1;
  // Both slots whole from the start (slot g % 2 holds generation g); the next save goes to slot 0.
  const std::string bytes = format_slot(state, 0) + format_slot(state, 1);
  const std::string error = plumbing::write_file_atomically(path_, bytes, 0600);
  if (!error.empty()) return error;
  fd_ = plumbing::Fd(open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_.valid()) return "cannot open " + path_ + ": " + std::strerror(errno);
  return "";
}

std::string StateFile::save(const State& state) {
  if (!fd_.valid()) return create(state);
  const uint64_t generation = generation_ + 1;
  const std::string slot = format_slot(state, generation);
  // With generation 17 in the second slot, 18 goes to offset 0, over 16. A crash during the write
  // leaves 17 to be read.
  const off_t at = off_t((generation % 2) * kStateSlotBytes);
  const ssize_t n = pwrite(fd_.get(), slot.data(), slot.size(), at);
  // A short write sets no errno, so it is reported as a full disk.
  if (n != ssize_t(slot.size()))
    return "cannot write " + path_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
  if (fdatasync(fd_.get()) != 0) return "cannot flush " + path_ + ": " + std::strerror(errno);
  // Counted only once the slot is flushed. After a failure the next save uses the same generation
  // and so the same slot, and the last good one is not touched.
  generation_ = generation;
  return "";
}

}  // namespace receiver
