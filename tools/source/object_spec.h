#pragma once

#include <string>

#include "scene.h"

namespace source {

// "X,Y,VX,VY[,W,H]" as given to --object. Throws std::runtime_error with the reason.
framesource::SceneObject parse_object_spec(const std::string& text);

}  // namespace source
