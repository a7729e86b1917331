// The box record is read from files that a killed writer, a full disk or anyone with write access
// to the folder may have left. Its reader must take any bytes, never read past them, keep only
// whole entries, and what it accepts must be a fixed point: written again and read back, it is
// the same lists.
//
// Input: the bytes of a record file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "box_record.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "the box record's reader broke its rule: %s\n", what);
  std::abort();
}

bool same(const protocol::RecordedList& a, const protocol::RecordedList& b) {
  return a.list.list == b.list.list && a.list.sequence == b.list.sequence &&
         a.list.ms == b.list.ms && a.list.values == b.list.values &&
         a.lost_before == b.lost_before && a.new_channel == b.new_channel && a.wall_ms == b.wall_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const protocol::BoxRecordRead read = protocol::read_box_record(data, size);
  if (read.whole_bytes > size) fail("whole bytes beyond the input");
  if (read.error.empty() && read.whole_bytes != size) fail("no error, yet bytes were left unread");
  if (read.error.find('\n') != std::string::npos) fail("an error of more than one line");
  const protocol::BoxRecord& record = read.record;

  // The whole entries alone read the same, without an error.
  if (read.whole_bytes > 0) {
    const protocol::BoxRecordRead whole = protocol::read_box_record(data, read.whole_bytes);
    if (!whole.error.empty()) fail("the whole entries alone do not read");
    if (whole.record.lists.size() != record.lists.size()) fail("the whole entries differ");
  }

  // Written again, each list as a follower where its fields allow, it reads back the same.
  std::string again = protocol::BoxRecordEncoder::file_header();
  protocol::BoxRecordEncoder encoder;
  std::size_t note = 0;
  for (std::size_t i = 0; i < record.lists.size(); ++i) {
    for (; note < record.lines.size() && record.lines[note].before_list == i; ++note)
      again += protocol::BoxRecordEncoder::lines(record.lines[note].left, record.lines[note].right);
    const protocol::RecordedList& r = record.lists[i];
    const protocol::RecordedList* before = i > 0 ? &record.lists[i - 1] : nullptr;
    const bool follows = before && !r.new_channel && r.wall_ms == before->wall_ms &&
                         r.list.list > before->list.list &&
                         r.lost_before == r.list.list - before->list.list - 1;
    std::string entry = follows ? encoder.next(r.list) : "";
    if (entry.empty()) entry = encoder.segment(r.list, r.wall_ms, r.lost_before, r.new_channel);
    again += entry;
  }
  for (; note < record.lines.size(); ++note)
    again += protocol::BoxRecordEncoder::lines(record.lines[note].left, record.lines[note].right);
  const protocol::BoxRecordRead back = protocol::read_box_record(again.data(), again.size());
  if (!back.error.empty()) fail("lists it accepted do not write and read back");
  if (back.record.lists.size() != record.lists.size()) fail("a list lost when written again");
  for (std::size_t i = 0; i < record.lists.size(); ++i)
    if (!same(back.record.lists[i], record.lists[i]))
      fail("a list written again reads back different");
  if (back.record.lines.size() != record.lines.size()) fail("a line note lost when written again");
  for (std::size_t i = 0; i < record.lines.size(); ++i) {
    const auto& a = back.record.lines[i];
    const auto& b = record.lines[i];
    if (a.before_list != b.before_list || a.left != b.left || a.right != b.right)
      fail("a line note written again reads back different");
  }
  return 0;
}
