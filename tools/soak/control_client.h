// The soak's control client: one command per connection to tripline's control server, as an
// operator's tool would send it.
#pragma once

#include "soak_logic.h"

namespace soak {

// Sends one command and waits for the server's close (the command has then been carried out);
// a reset command connects and resets at once. False when it could not be delivered.
bool deliver(const Command& command);

}  // namespace soak
