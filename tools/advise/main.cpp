// tripline-advise: reads a box record (protocol/box_record.h) and prints, for every candidate
// position of each line, the count tripline's counter would have given there (the what-if
// counter), the crossings the reference tracker found and the capture rate between them, with
// the positions to suggest. See --help.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

#include "line_advice.h"
#include "record_file.h"

namespace {

int fail(const std::string& reason) {
  std::fprintf(stderr, "tripline-advise: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Where to put the lines: replays a box record (tripline-record, the demo's boxes.record)\n"
      "through tripline's own counting rule at every candidate position of each line, sets the\n"
      "counts beside the crossings a reference tracker finds on the same boxes, and suggests the\n"
      "positions with the best capture rate (counter / reference) where the reference saw enough\n"
      "tracks. With --left and --right (or the positions the record notes) it first prints\n"
      "  at left=L right=R: counter N, reference M",
      "tripline-advise"};
  std::string path;
  int left = -1, right = -1;
  lines::AdviceOptions options;
  bool json = false;
  app.add_option("record", path, "the box record to read")->required();
  app.add_option("--left", left, "the left line's position in force")->check(CLI::Range(0, 1920));
  app.add_option("--right", right, "the right line's position in force")
      ->check(CLI::Range(0, 1920));
  app.add_option("--step", options.step, "pixels between candidate positions")
      ->capture_default_str()
      ->check(CLI::Range(1, 1919));
  app.add_option("--enough", options.enough_tracks,
                 "crossings the reference must have seen at a position to suggest it")
      ->capture_default_str()
      ->check(CLI::Range(int64_t(1), int64_t(1) << 40));
  app.add_flag("--json", json, "print one JSON object instead of the table");
  CLI11_PARSE(app, argc, argv);
  if ((left < 0) != (right < 0)) return fail("--left and --right go together");
  if (left >= 0) {
    options.left = left;
    options.right = right;
  }

  const recordfile::Loaded loaded = recordfile::load(path);
  if (!loaded.opened) return fail(loaded.error);
  // A damaged or cut record still gives every whole list before the damage.
  if (!loaded.error.empty()) std::fprintf(stderr, "tripline-advise: %s\n", loaded.error.c_str());
  const lines::Advice advice = lines::advise(loaded.record, options);
  const std::string out =
      json ? lines::advice_json(advice).dump() + "\n" : lines::advice_text(advice);
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output");
}
