// The nn detector's speed line: what the detector writes, the demo finds again; other board
// lines and near misses are not taken for it.
#include "detector_speed.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DetectorSpeed, WrittenLinesReadBack) {
  // The rates test the rounding to one decimal: 0.04 is written as 0.0 and 1234.56 as 1234.6, both
  // within the 0.05 allowed below. The last backend shows that a plus sign is part of a name.
  for (const protocol::DetectorSpeed& s : {protocol::DetectorSpeed{700, 62.5, "xnnpack"},
                                           {100, 0.04, "opencv"},
                                           {1200, 1234.56, "xnnpack+onednn"}}) {
    const std::string text = protocol::detector_speed_text(s);
    // The written text has no "board: " prefix, but the parser demands it, so the test adds it. A
    // line must read the same with or without its newline.
    for (const std::string& line : {"board: " + text, "board: " + text + "\n"}) {
      const auto back = protocol::parse_detector_speed_line(line);
      ASSERT_TRUE(back) << line;
      EXPECT_EQ(back->frames, s.frames);
      EXPECT_NEAR(back->fps, s.fps, 0.05);
      EXPECT_EQ(back->backend, s.backend);
    }
  }
  EXPECT_EQ(protocol::detector_speed_text({700, 62.5, "xnnpack"}),
            "nn detector: 700 frames, 62.5 fps (xnnpack)");
}

TEST(DetectorSpeed, OtherLinesAreNot) {
  // The nan row matters because strtod and its kin accept that word as a number, so a parser built
  // on them has to refuse it separately.
  for (const char* bad : {
           "",
           "nn detector: 700 frames, 62.5 fps (xnnpack)",  // not from the board's log
           "board: nn detector: model m.onnx, backend xnnpack, input 352x192",
           "board: nn detector: 700 frames, 62.5 fps (xnnpack) and more",
           "board: nn detector: 700 frames, 62.5 fps (xnn pack)",
           "board: nn detector: 700 frames, 62.5 fps ()",
           "board: nn detector: -1 frames, 62.5 fps (xnnpack)",
           "board: nn detector: 700 frames, nan fps (xnnpack)",
           "board: nn detector: 700 frames, 62.5 fps (xnnpack",
       }) {
    EXPECT_FALSE(protocol::parse_detector_speed_line(bad)) << bad;
  }
}

}  // namespace
