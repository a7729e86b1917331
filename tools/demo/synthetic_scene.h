// The synthetic scene that tripline-demo plays with --synthetic, and where its lines go.
#pragma once

#include <string>

namespace demo {

// Line positions of the synthetic scene. Every true centre there stays at least 6 px from both.
constexpr int kSyntheticLeft = 600;
constexpr int kSyntheticRight = 1320;

// A scene of `frames` frames: people-sized objects crossing the whole picture, rightwards on an
// upper lane and leftwards on a lower one, at most one per lane at a time, so the counter's
// two-centre memory can follow both. Objects start their walks until `frames`; a run that stops
// there leaves the last ones in the picture, where the annotated capture shows them.
std::string synthetic_scene(long frames);

}  // namespace demo
