// For the browser test: a box record of a synthetic crowd that walks both ways through the
// picture, enough tracks for the line chart to suggest positions at once, written where the
// console keeps its own record (which it then continues).
//   seed_box_record PATH [FRAMES]   (default 2400; 90000 is an hour at 25 fps, for measuring)
#include <cstdio>
#include <cstdlib>

#include "record_file.h"
#include "walks.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: seed_box_record PATH [FRAMES]\n");
    return 1;
  }
  const protocol::BoxRecord crowd = walks::detected(
      walks::scene_truth(framesource::random_scene(4, 10), argc == 3 ? std::atoi(argv[2]) : 2400),
      2, 30, 4);
  std::string error;
  auto writer = recordfile::RecordWriter::open(argv[1], std::nullopt, &error);
  if (!writer) {
    std::fprintf(stderr, "seed_box_record: %s\n", error.c_str());
    return 1;
  }
  for (const protocol::RecordedList& l : crowd.lists) {
    if (const std::string why = writer->add(l.list, l.lost_before, l.new_channel); !why.empty()) {
      std::fprintf(stderr, "seed_box_record: %s\n", why.c_str());
      return 1;
    }
  }
  return 0;
}
