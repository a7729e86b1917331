// The operator's console beside a run: started after the receiver, stopped with the run. The run
// never depends on it: a console that cannot start is one line, and the run goes on.
#pragma once

#include <memory>
#include <string>

#include "child.h"
#include "run_plan.h"

namespace demo {

class ConsoleChild {
 public:
  // Starts tripline-console on 127.0.0.1:port for this run's box channel, capture folder and
  // reports, keeping its line positions in the run folder, seeded with the run's lines. Says
  // where to open it, or why it did not start.
  void start(const Plan& plan, int port);
  void stop();

 private:
  std::unique_ptr<plumbing::Child> child_;
};

}  // namespace demo
