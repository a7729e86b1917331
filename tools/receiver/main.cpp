// tripline-receiver: listens for tripline's telemetry on its receiver address and port
// (protocol/endpoints.h) and prints one line per report; see --help. This file wires the options
// (receiver_settings) to the receiver (receiver.h) and its stop signals.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "receiver.h"
#include "receiver_settings.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

void say(const std::string& line) { std::fprintf(stderr, "tripline-receiver: %s\n", line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const receiver::SettingsOutcome options =
      receiver::receiver_settings(std::vector<std::string>(argv, argv + argc));
  if (!options.settings) {
    if (!options.error.empty()) say(options.error);
    return options.exit_status;
  }
  try {
    receiver::Receiver receiver(*options.settings, say);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return receiver.run(stop_requested);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
}
