// The outbox file after a crash, a bad disk or a hand edit may hold any bytes. Recovery must
// keep exactly a prefix of whole records: encoding them again gives back the bytes up to
// good_bytes, seqs rise, and a problem is named exactly when something was cut off. The state
// file's reader must give a state that its writer writes and it reads back the same.
//
// Input: the outbox file's bytes; the same bytes as a state file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "outbox.h"
#include "state_file.h"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "outbox recovery broke its rule: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const receiver::Recovered r = receiver::recover_records(bytes);
  if (r.good_bytes > bytes.size()) fail("good_bytes beyond the file");
  std::string again;
  uint64_t previous = 0;
  for (const receiver::Record& record : r.records) {
    if (record.seq <= previous) fail("seqs do not rise");
    previous = record.seq;
    if (record.payload.find('\n') != std::string::npos) fail("a payload holds a line break");
    again += receiver::encode_record(record);
  }
  if (again != bytes.substr(0, r.good_bytes))
    fail("the records kept do not encode to the bytes kept");
  if (r.problem.empty() != (r.good_bytes == bytes.size()))
    fail("a cut without a problem, or a problem without a cut");
  std::string error;
  if (const auto state = receiver::parse_state(bytes, &error)) {
    const auto again_state = receiver::parse_state(receiver::format_state(*state), &error);
    if (!again_state || again_state->next_seq != state->next_seq ||
        again_state->total != state->total || again_state->acked != state->acked) {
      fail("a state that does not read back the same once written");
    }
    if (state->acked >= state->next_seq) fail("acked not below next_seq");
  }
  return 0;
}
