// The synthetic scene. An object's box in frame f: centre (x + vx f, y + vy f), left edge
// floor(cx - w/2), right edge left + w (exclusive), likewise vertically, then clipped to the
// picture. Its true centre is ((x1 + x2) / 2, (y1 + y2) / 2) of the clipped box with integer
// division, the same rule the counter applies to a decoded box.
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "frame_format.h"

namespace framesource {

namespace {

// SplitMix64: state advances by a fixed step and the result is a mix of it, so the whole sequence
// follows from the starting state.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double uniform(uint64_t& state, double lo, double hi) {
  // Keeps the top 53 bits of the draw, as many as a double holds exactly, so the fraction of the
  // range stays below 1.
  return lo + (hi - lo) * double(splitmix(state) >> 11) / double(uint64_t(1) << 53);
}

// Position along one axis, wrapped so that an object that has fully left at one edge comes
// back in at the other.
double wrap_axis(double centre, int size, int extent) {
  // The period is extent + size so that an object is wholly out before it returns. With size 80
  // and extent 1920, a centre of 1961 shifts to 2001, wraps to 1 and comes back as -39, which
  // shows one column of pixels at the left edge.
  const double period = double(extent + size);
  double shifted = std::fmod(centre + size / 2.0, period);
  // fmod keeps the sign of its first argument, so an object that has left at the low edge needs
  // one period added.
  if (shifted < 0) shifted += period;
  return shifted - size / 2.0;
}

// Works out the position from the frame number rather than step by step, so frames can be asked
// for in any order and rounding does not build up.
Box box_of(const Scene& scene, const SceneObject& o, int64_t frame) {
  double cx = o.x + o.vx * double(frame);
  double cy = o.y + o.vy * double(frame);
  if (scene.wrap) {
    cx = wrap_axis(cx, o.width, protocol::kFrameWidth);
    cy = wrap_axis(cy, o.height, protocol::kFrameHeight);
  }
  const double left = std::floor(cx - o.width / 2.0);
  const double top = std::floor(cy - o.height / 2.0);
  // Clamps while the value is still a double: converting one outside int's range is undefined, and
  // a speed of 1e6 gets there within a few thousand frames.
  auto clip = [](double v, int hi) { return int(std::clamp(v, 0.0, double(hi))); };
  Box b{clip(left, protocol::kFrameWidth), clip(top, protocol::kFrameHeight),
        clip(left + o.width, protocol::kFrameWidth), clip(top + o.height, protocol::kFrameHeight)};
  return b;
}

bool visible(const Box& b) { return b.x2 > b.x1 && b.y2 > b.y1; }

[[noreturn]] void fail(int line, const std::string& why) {
  throw std::runtime_error("scene line " + std::to_string(line) + ": " + why);
}

long read_number(std::istringstream& words, int line, const char* what, long lo, long hi) {
  std::string word;
  if (!(words >> word)) fail(line, std::string("missing ") + what);
  char* end = nullptr;
  const long v = std::strtol(word.c_str(), &end, 10);
  // The word has at least one character here, so an end pointer on the terminator means that all
  // of it was a number; '12x' stops at the x and fails.
  if (*end != '\0' || v < lo || v > hi)
    fail(line, std::string(what) + " '" + word + "' is not an integer from " + std::to_string(lo) +
                   " to " + std::to_string(hi));
  return v;
}

double read_real(std::istringstream& words, int line, const char* what) {
  std::string word;
  if (!(words >> word)) fail(line, std::string("missing ") + what);
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  // strtod also accepts 'inf' and 'nan', which would spoil the box arithmetic, hence the test for
  // a finite value.
  if (*end != '\0' || !std::isfinite(v) || std::fabs(v) > 1e6)
    fail(line, std::string(what) + " '" + word + "' is not a number");
  return v;
}

}  // namespace

Scene parse_scene(std::istream& in) {
  Scene scene;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    // Without a '#', find gives npos and substr keeps the whole line. Blank and comment lines are
    // skipped below but still counted, so an error names the line as an editor shows it.
    text = text.substr(0, text.find('#'));
    std::istringstream words(text);
    std::string keyword;
    if (!(words >> keyword)) continue;
    if (keyword == "background") {
      scene.background = int(read_number(words, line, "background", 0, 255));
    } else if (keyword == "noise") {
      scene.noise = int(read_number(words, line, "noise", 0, 127));
    } else if (keyword == "seed") {
      scene.seed = uint64_t(read_number(words, line, "seed", 0, 0x7FFFFFFFFFFFFFFFL));
    } else if (keyword == "wrap") {
      std::string value;
      words >> value;
      if (value != "on" && value != "off") fail(line, "wrap takes on or off");
      scene.wrap = value == "on";
    } else if (keyword == "object") {
      SceneObject o;
      o.x = read_real(words, line, "X");
      o.y = read_real(words, line, "Y");
      o.vx = read_real(words, line, "VX");
      o.vy = read_real(words, line, "VY");
      std::string more;
      if (words >> more) {
        // The word was read only to see whether there is one. Stepping back by its length lets
        // read_number take it again, and seekg clears the end-of-file flag that reading the last
        // word sets. W given without H therefore fails as a missing H.
        words.seekg(-std::streamoff(more.size()), std::ios_base::cur);
        o.width = int(read_number(words, line, "W", 1, protocol::kFrameWidth));
        o.height = int(read_number(words, line, "H", 1, protocol::kFrameHeight));
        if (words >> more) {
          words.seekg(-std::streamoff(more.size()), std::ios_base::cur);
          o.luma = int(read_number(words, line, "LUMA", 0, 255));
        }
      }
      scene.objects.push_back(o);
    } else {
      fail(line, "unknown statement '" + keyword + "'");
    }
    // One check for all the statements: whatever a branch above did not consume is an error, such
    // as a second number after 'noise 3'.
    std::string extra;
    if (words >> extra) fail(line, "unexpected '" + extra + "'");
  }
  return scene;
}

Scene random_scene(uint64_t seed, int count) {
  Scene scene;
  scene.seed = seed;
  scene.wrap = true;
  // All the draws share this state, so adding, removing or moving one changes every value after
  // it, and with it the scene that a seed stands for.
  uint64_t state = seed;
  for (int i = 0; i < count; ++i) {
    SceneObject o;
    o.width = int(uniform(state, 50, 110));
    o.height = int(uniform(state, 140, 260));
    o.x = uniform(state, 0, protocol::kFrameWidth);
    // Half a height away from the top and bottom, so the object starts whole vertically; sideways
    // it may start cut by an edge.
    o.y = uniform(state, o.height / 2.0, protocol::kFrameHeight - o.height / 2.0);
    // Mostly sideways at walking pace, well below the counter's match distance.
    const double speed = uniform(state, 2, 12);
    const double angle = uniform(state, -0.4, 0.4) + (splitmix(state) & 1 ? M_PI : 0.0);
    o.vx = speed * std::cos(angle);
    o.vy = speed * std::sin(angle);
    o.luma = int(uniform(state, 170, 240));
    scene.objects.push_back(o);
  }
  return scene;
}

void render_i420(const Scene& scene, int64_t frame, uint8_t* out) {
  std::memset(out, scene.background, protocol::kLumaBytes);
  // 128 is the neutral value of both chroma planes, so the picture is pure grey.
  std::memset(out + protocol::kLumaBytes, 128, protocol::kFrameBytes - protocol::kLumaBytes);
  // Objects are painted in scene order, so where two overlap the later one covers the earlier.
  for (const SceneObject& o : scene.objects) {
    const Box b = box_of(scene, o, frame);
    if (!visible(b)) continue;
    for (int y = b.y1; y < b.y2; ++y)
      std::memset(out + std::size_t(y) * protocol::kFrameWidth + b.x1, o.luma,
                  std::size_t(b.x2 - b.x1));
  }
  if (scene.noise <= 0) return;
  // Seeded from the scene and the frame number alone, so a frame gets the same noise whichever
  // frames were rendered before it.
  uint64_t state = scene.seed * 0x100000001B3ull ^ uint64_t(frame);
  const int span = 2 * scene.noise + 1;
  // One 64-bit draw serves eight pixels, a byte each, which saves seven draws out of eight.
  for (std::size_t i = 0; i < protocol::kLumaBytes; i += 8) {
    uint64_t bits = splitmix(state);
    for (std::size_t k = 0; k < 8 && i + k < protocol::kLumaBytes; ++k, bits >>= 8) {
      // Maps a byte to -noise..noise. With noise 3 the span is 7, and a byte of 200 gives 200 % 7
      // - 3 = 1. The clamp then stops dark and bright pixels from wrapping round.
      const int v = int(out[i + k]) + int(bits & 0xFF) % span - scene.noise;
      out[i + k] = uint8_t(std::clamp(v, 0, 255));
    }
  }
}

std::vector<Box> true_boxes(const Scene& scene, int64_t frame) {
  std::vector<Box> boxes;
  boxes.reserve(scene.objects.size());
  for (const SceneObject& o : scene.objects) boxes.push_back(box_of(scene, o, frame));
  return boxes;
}

}  // namespace framesource
