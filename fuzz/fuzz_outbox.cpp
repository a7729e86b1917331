// An outbox segment after a crash, a bad disk or a hand edit may hold any bytes. Reading it must
// account for every byte exactly once (a whole record, damage, or the torn tail), each record it
// gives must be exactly the bytes at its place, and reading the file in pieces, as the receiver
// does, must find what reading it whole finds. The state file's reader must give a state that its
// writer writes and it reads back the same.
//
// Input: the segment's bytes (its first byte also picks the size of the pieces); the same bytes
// as a state file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "outbox_record.h"
#include "state_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "outbox reading broke its rule: %s\n", what);
  std::abort();
}

struct Found {
  std::vector<std::pair<uint64_t, receiver::Record>> records;  // offset, record
  std::vector<std::pair<uint64_t, uint64_t>> damaged;          // merged stretches
  uint64_t covered = 0;  // bytes accounted for, from the start
  bool torn = false;
};

Found read(const std::string& bytes, std::size_t piece) {
  Found found;
  std::string carry;
  std::size_t fed = 0;
  uint64_t base = 0;
  for (;;) {
    const std::size_t n = std::min(piece, bytes.size() - fed);
    carry += bytes.substr(fed, n);
    fed += n;
    const bool at_end = fed == bytes.size();
    const receiver::ScanStep step = receiver::scan_records(
        carry, base, at_end,
        [&](uint64_t at, std::size_t length, receiver::Record&& r) {
          if (at != found.covered) fail("a record does not start where the last stretch ended");
          if (receiver::encode_record(r) != bytes.substr(at, length))
            fail("a record is not the bytes at its place");
          found.records.push_back({at, std::move(r)});
          found.covered = at + length;
        },
        [&](uint64_t from, uint64_t to) {
          if (from != found.covered || to <= from) fail("damage that is not the next stretch");
          if (!found.damaged.empty() && found.damaged.back().second == from) {
            found.damaged.back().second = to;
          } else {
            found.damaged.push_back({from, to});
          }
          found.covered = to;
        });
    base += step.consumed;
    carry.erase(0, step.consumed);
    if (base != found.covered) fail("consumed bytes that are neither record nor damage");
    if (at_end) {
      found.torn = step.torn;
      if (step.torn == (base == bytes.size())) fail("a torn tail that is not the rest");
      return found;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Found whole = read(bytes, bytes.size() + 1);
  const std::size_t piece = size > 0 ? std::size_t(data[0] % 64) + 1 : 1;
  const Found pieces = read(bytes, piece);
  if (pieces.records.size() != whole.records.size() || pieces.damaged != whole.damaged ||
      pieces.torn != whole.torn)
    fail("reading in pieces found something else than reading whole");
  for (std::size_t i = 0; i < whole.records.size(); ++i) {
    if (!(pieces.records[i].second == whole.records[i].second)) fail("a record differs");
  }

  std::string error;
  if (const auto state = receiver::parse_state(bytes, &error)) {
    if (state->acked >= state->next_seq || state->total < 0) fail("an impossible state read");
    const std::string file = receiver::format_slot(*state, 4) + receiver::format_slot(*state, 3);
    const auto again = receiver::parse_state(file, &error);
    if (!again || again->next_seq != state->next_seq || again->total != state->total ||
        again->acked != state->acked)
      fail("a state that does not read back the same once written");
  }
  return 0;
}
