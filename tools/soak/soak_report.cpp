/*
 * Closes a soak run: one function prints the verdict and the figures behind it, another writes
 * them as JSON, and a third empties a capture directory while counting. The two writers take the
 * same filled-in Outcome and change nothing in it, so they can run in either order. The bounds
 * appear only in the printed text, where they stand beside the figures they limit. Nothing is kept
 * here between calls.
 */
#include "soak_report.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "atomic_file.h"

namespace soak {

void print_outcome(const Outcome& o, const ReportBounds& bounds) {
  const Verdict& v = o.verdict;
  const ReportReceiver::Totals& t = o.telemetry;
  std::printf("tripline-soak: %.0f s, %s\n", o.seconds, v.ok ? "PASS" : "FAIL");
  for (const std::string& r : v.reasons) std::printf("  %s\n", r.c_str());
  // The casts are needed because uint64_t is not unsigned long long on every platform, and printf
  // requires an exact match.
  std::printf("  frames processed      %llu\n", static_cast<unsigned long long>(o.frames));
  std::printf("  reports received      %d whole, %d broken messages\n", t.reports, t.broken);
  std::printf(
      "  crossings             expected %d, counted %ld (up to frame %llu, the last report)\n",
      o.crossings_expected, t.crossings, static_cast<unsigned long long>(t.frames_at_last_report));
  std::printf(
      "  commands sent         %d: placements %d, captures %d, junk %d, resets %d; %d not "
      "delivered\n",
      o.commands(), o.sent[0], o.sent[1], o.sent[2], o.sent[3], o.undelivered);
  std::printf("  captures              requested %d, written %d\n", o.sent[1], o.captures_written);
  std::printf(
      "  tripline RSS          baseline %ld kB, peak %ld kB, final %ld kB (bound +%ld MiB after %g "
      "s)\n",
      v.baseline_rss_kb, v.peak_rss_kb, v.final_rss_kb, bounds.rss_growth_mb, bounds.warmup);
  std::printf("  tripline descriptors  baseline %d, peak %d, final %d (bound +%d)\n",
              v.baseline_fds, v.peak_fds, v.final_fds, bounds.fd_growth);
  if (!bounds.logs_dir.empty())
    std::printf("  logs in               %s\n", bounds.logs_dir.c_str());
  std::fflush(stdout);
}

void write_outcome_json(const Outcome& o, const std::string& path) {
  const Verdict& v = o.verdict;
  const ReportReceiver::Totals& t = o.telemetry;
  // A braced list becomes a JSON object only when each element is a pair that starts with a
  // string, so an entry without its key would turn the whole level into an array.
  const nlohmann::json j{
      {"seconds", o.seconds},
      {"verdict", v.ok ? "pass" : "fail"},
      {"reasons", v.reasons},
      {"frames", o.frames},
      {"reports", t.reports},
      {"broken_messages", t.broken},
      {"crossings_expected", o.crossings_expected},
      {"crossings_counted", t.crossings},
      {"commands", o.commands()},
      {"undelivered", o.undelivered},
      {"captures_requested", o.sent[1]},
      {"captures_written", o.captures_written},
      {"rss_kb",
       {{"baseline", v.baseline_rss_kb}, {"peak", v.peak_rss_kb}, {"final", v.final_rss_kb}}},
      {"fds", {{"baseline", v.baseline_fds}, {"peak", v.peak_fds}, {"final", v.final_fds}}}};
  // An empty string means success; anything else is the reason and becomes the exception's text.
  const std::string error = plumbing::write_file_atomically(path, j.dump(2) + "\n");
  if (!error.empty()) throw std::runtime_error(error);
}

// A removed file is not seen again, so a caller polling the directory gets a total by adding up
// the results. A directory that cannot be opened gives 0, because the iterator then equals end.
int take_captures(const std::string& dir) {
  namespace fs = std::filesystem;
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The dot test has to come besides the extension test, as ".a.png" also has the extension
    // ".png". With a.png, .a.png and b.txt present, the result is 1 and the last two stay.
    if (name[0] == '.' || it->path().extension() != ".png") continue;
    ++n;
    fs::remove(it->path(), ec);
  }
  return n;
}

}  // namespace soak
