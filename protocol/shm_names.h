// The names of the two shared-memory objects: the frame exchange (exchange_layout.h) and the box
// channel (box_channel.h), each with its standard name and the environment variable that names it
// otherwise; and the variable of the group that shares them. The board emulation reads the
// variables (board/settings); tripline-source, tripline-boxes and tripline-console take them as the
// defaults of their options; the demo, the soak and the tests set them for the processes they
// start. Nothing here reads the environment: callers hand in what they read.
#pragma once

#include <string>

namespace protocol {

constexpr const char* kFrameExchangeVariable = "TRIPLINE_SHM_NAME";
constexpr const char* kDefaultFrameExchange = "/tripline-frames";

constexpr const char* kBoxChannelVariable = "TRIPLINE_BOXES_SHM";
constexpr const char* kDefaultBoxChannel = "/tripline-boxes";
// The box channel variable's value that tells the emulation to publish no box lists.
constexpr const char* kBoxChannelOff = "off";

// The group that shares both objects: unset or empty, each object is its creator's alone (mode
// 0600) and readers map only their own user's; a group name or number, objects are made 0660
// with that group, and readers also map the group's (shared_memory.h, parse_shm_group).
constexpr const char* kShmGroupVariable = "TRIPLINE_SHM_GROUP";

// A variable's value (nullptr when it is unset), or standard when it is unset or empty.
std::string name_or_default(const char* value, const char* standard);
// The frame exchange's name for a value of its variable: name_or_default, with the leading '/'
// that shm_open wants added when it is missing.
std::string frame_exchange_name(const char* value);

}  // namespace protocol
