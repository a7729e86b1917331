/*
 * Turns a setting's raw value into an object name; null and empty both give the default, so
 * name[0] exists.
 */
#include "shm_names.h"

namespace protocol {

std::string name_or_default(const char* value, const char* standard) {
  return value && *value ? std::string(value) : std::string(standard);
}

std::string frame_exchange_name(const char* value) {
  std::string name = name_or_default(value, kDefaultFrameExchange);
  if (name[0] != '/') name.insert(0, "/");
  return name;
}

}  // namespace protocol
