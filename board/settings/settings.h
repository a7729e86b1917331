// Settings and log of the board emulation. The emulation alone reads the environment; tripline's
// own code reads none. Every setting has a default that works on a developer's machine.
#pragma once

#include <string>

#include "board_log.h"
#include "shared_memory.h"

namespace board {

// The variable's value, or fallback when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);
// An integer setting within [min, max]; a malformed or out-of-range value is logged and the
// fallback used, so a typo never stops the board.
long env_long(const char* name, long fallback, long min, long max);
double env_double(const char* name, double fallback, double min, double max);

// The frame exchange's name (TRIPLINE_SHM_NAME, shm_names.h).
std::string frame_exchange();
// The group that shares the shared-memory objects (TRIPLINE_SHM_GROUP, shm_names.h); read once.
// A value that names no group is logged and none is used: objects are then ours alone.
const protocol::ShmGroup& shm_group();

// Where the prepared model and the sample files live: TRIPLINE_CACHE, else
// $XDG_CACHE_HOME/tripline, else ~/.cache/tripline (the same rule as scripts/common.sh).
std::string cache_dir();

// One whole line "board: <text>\n" (board_log.h) on standard error, written by a single call so
// that lines of several threads never mix; a line break inside the text (an OpenCV message, say)
// becomes a space.
void board_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace board
