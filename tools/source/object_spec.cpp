/*
 * Turns the text of one --object option into a scene object. It reads the comma-separated fields
 * as numbers, then checks how many there are, then the size, and stops at the first problem with
 * an exception that quotes the text.
 */
#include "object_spec.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "frame_format.h"

namespace source {

framesource::SceneObject parse_object_spec(const std::string& text) {
  std::vector<double> values;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    // The empty field needs its own test, because strtod returns 0 for it and leaves end at the
    // terminator. The finite test rejects "inf" and "nan", which strtod accepts.
    if (part.empty() || *end != '\0' || !std::isfinite(v))
      throw std::runtime_error("--object " + text + ": '" + part + "' is not a number");
    values.push_back(v);
  }
  if (values.size() != 4 && values.size() != 6)
    throw std::runtime_error("--object " + text + ": expected X,Y,VX,VY or X,Y,VX,VY,W,H");
  framesource::SceneObject o;
  o.x = values[0];
  o.y = values[1];
  o.vx = values[2];
  o.vy = values[3];
  if (values.size() == 6) {
    if (values[4] < 1 || values[4] > protocol::kFrameWidth || values[5] < 1 ||
        values[5] > protocol::kFrameHeight)
      throw std::runtime_error("--object " + text + ": W and H must fit the 1920 x 1080 picture");
    // The fraction is cut off, so 80.9 becomes 80; the range check above keeps the result at 1 or
    // more.
    o.width = int(values[4]);
    o.height = int(values[5]);
  }
  return o;
}

}  // namespace source
