/*
 * Builds the console's settings from the command line, the environment and the state folder, or
 * gives an exit code with an optional message. Defaults are put in place first, the parser
 * overwrites them, and values that depend on others, such as the paths beside the state file and
 * the access policy, are worked out after parsing. The checks stop at the first that fails, so
 * settings come back only when all have passed. The listen address decides whether a token is
 * compulsory.
 */
#include "console_settings.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <fstream>

#include "box_channel.h"
#include "shm_names.h"
#include "state_folder.h"

namespace console {

namespace {

SettingsOutcome refused(const std::string& why) { return {std::nullopt, 1, why}; }

// The token from its file or the environment, "" for none; *why says what is wrong with it.
std::string read_token(const std::string& token_file, std::string* why) {
  std::string token;
  // A given file wins over the environment, which is then not consulted at all: an empty first
  // line means no token, whatever the variable holds.
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in) {
      *why = "cannot read the token file " + token_file;
      return "";
    }
    std::getline(in, token);
  } else if (const char* env = std::getenv("TRIPLINE_CONSOLE_TOKEN")) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  // Measured after the trimming above, so trailing padding does not count: 15 characters and a
  // space are refused. An empty token is no error here; the caller decides whether one is needed.
  if (!token.empty() && token.size() < 16) *why = "the token must have at least 16 characters";
  return token;
}

std::optional<int32_t> seed_value(int v) {
  // A negative number marks an option that was not given, since 0 is a valid position.
  return v < 0 ? std::nullopt : std::optional<int32_t>(v);
}

}  // namespace

SettingsOutcome console_settings(const std::vector<std::string>& args) {
  CLI::App app{
      "The operator's console: a page that shows tripline's scene with the live boxes, lets the\n"
      "operator drag the two counting lines, charts the receiver's reports and takes captures.\n"
      "It binds to 127.0.0.1 unless told otherwise; any other address needs a token, read from\n"
      "--token-file or the environment variable TRIPLINE_CONSOLE_TOKEN (at least 16 characters),\n"
      "which the browser gives once as http://HOST:PORT/?token=TOKEN.",
      "tripline-console"};
  ConsoleSettings s;
  // Set before the options are declared, because capture_default_str() copies the value it finds
  // at that moment into the help text.
  if (const auto folder = plumbing::tripline_state_folder())
    s.state_path = *folder + "/console-lines.json";
  std::string channel = protocol::name_or_default(std::getenv(protocol::kBoxChannelVariable),
                                                  protocol::kDefaultBoxChannel);
  std::string group = protocol::name_or_default(std::getenv(protocol::kShmGroupVariable), "");
  std::string token_file, record;
  int seed_left = -1, seed_right = -1;
  app.add_option("--listen", s.listen, "address to serve on")->capture_default_str();
  app.add_option("--port", s.port, "TCP port to serve on")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--captures", s.captures, "tripline's capture folder")->capture_default_str();
  app.add_option("--reports", s.reports, "the report file of tripline-receiver --jsonl")
      ->capture_default_str();
  app.add_option("--state", s.state_path, "where the operator's line positions are kept")
      ->capture_default_str();
  app.add_option("--record", record,
                 std::string("the box record the console keeps (the last hour) for its line chart; "
                             "\"none\": no record and no chart (default: ") +
                     kBoxRecordName + " beside --state)");
  app.add_option("--chart-every", s.chart_every_s,
                 "seconds: the line chart is made again from the record at most this often")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  app.add_option("--audit", s.audit,
                 "tripline-audit's --jsonl file: its newest window's counts and ratio are shown");
  app.add_option("--boxes", channel,
                 std::string("the box channel's shared-memory name (default: $") +
                     protocol::kBoxChannelVariable + " or " + protocol::kDefaultBoxChannel + ")");
  app.add_option("--shm-group", group,
                 std::string("also read a box channel of this group, not only our own user's "
                             "(default: $") +
                     protocol::kShmGroupVariable + ", else none)");
  app.add_option("--control-host", s.control_host, "tripline's control server address")
      ->capture_default_str()
      ->check(CLI::ValidIPV4);
  app.add_option("--control-port", s.control_port, "tripline's control port")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("--token-file", token_file, "file whose first line is the token");
  // The range check applies to a value that was given, so the -1 already in seed_left survives
  // when the option is absent.
  app.add_option("--left", seed_left,
                 "left line position to keep when the state file does not exist yet")
      ->check(CLI::Range(0, kFrameWidth));
  app.add_option("--right", seed_right,
                 "right line position to keep when the state file does not exist yet")
      ->check(CLI::Range(0, kFrameWidth));
  std::vector<const char*> argv;
  // The pointers borrow from args, which outlives the parse. The parser skips the first entry as
  // the program name, so args must begin with it.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(int(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // app.exit() prints the help or the error itself and returns the exit code, 0 for --help, so
    // the message stays empty.
    return {std::nullopt, app.exit(e), ""};
  }

  s.channel = protocol::box_channel_name(channel);
  if (s.channel.empty()) return refused("--boxes " + channel + " is not a shared-memory name");
  if (const std::string error = protocol::parse_shm_group(group, &s.shm_group); !error.empty())
    return refused("--shm-group " + error);
  if (s.state_path.empty())
    return refused("--state is needed: neither XDG_STATE_HOME nor HOME is an absolute path");
  const auto slash = s.state_path.rfind('/');
  // Cutting after the slash keeps it: /a/b/lines.json gives the folder /a/b/, while a bare
  // lines.json gives "" and the list lands in the working directory.
  s.refresh_list =
      (slash == std::string::npos ? "" : s.state_path.substr(0, slash + 1)) + kRefreshListName;
  const std::string folder = slash == std::string::npos ? "" : s.state_path.substr(0, slash + 1);
  s.record = record == "none" ? "" : !record.empty() ? record : folder + kBoxRecordName;
  s.seed = LineState{seed_value(seed_left), seed_value(seed_right)};
  s.policy.loopback_only = is_loopback_host(s.listen);
  std::string why;
  s.policy.token = read_token(token_file, &why);
  if (!why.empty()) return refused(why);
  if (!s.policy.loopback_only && s.policy.token.empty())
    return refused("serving on " + s.listen +
                   " needs a token (--token-file or TRIPLINE_CONSOLE_TOKEN)");
  return {s, 0, ""};
}

}  // namespace console
