// tripline-console's options, checked before anything is opened (see --help for the options
// themselves).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console_logic.h"
#include "endpoints.h"
#include "shared_memory.h"

namespace console {

// The list of the captures the console took for its own refresh, in the state file's folder.
constexpr const char* kRefreshListName = "console-refreshes.json";
// The console's own box record (the line chart's), beside it too unless --record says otherwise.
constexpr const char* kBoxRecordName = "console-boxes.record";

struct ConsoleSettings {
  std::string listen = "127.0.0.1";
  int port = 8080;
  std::string captures = "captures";      // tripline's capture folder
  std::string reports = "reports.jsonl";  // tripline-receiver's --jsonl file
  std::string state_path;                 // the operator's line positions
  std::string refresh_list;               // beside it: the console's own refresh captures
  std::string record;                     // the box record for the line chart; "": none
  std::string audit;                      // tripline-audit's --jsonl file; "": none
  double chart_every_s = 10;              // the line chart is made again at most this often
  std::string channel;                    // the box channel's shared-memory object name
  protocol::ShmGroup shm_group;           // whose channel besides our own user's we read
  std::string control_host = "127.0.0.1";
  int control_port = protocol::kControlPort;
  LineState seed;  // kept when the state file does not exist yet
  Policy policy;   // who may ask; the token read from its file or the environment
};

struct SettingsOutcome {
  std::optional<ConsoleSettings> settings;
  // Without settings: the exit status (0 after --help), and the one line to print, "" when the
  // option parser printed its own.
  int exit_status = 0;
  std::string error;
};
// The options of args (args[0] is the program). Reads the token file or variable.
SettingsOutcome console_settings(const std::vector<std::string>& args);

}  // namespace console
