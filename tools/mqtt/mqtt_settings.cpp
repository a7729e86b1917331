/*
 * Checks broker settings and builds or parses topic names without opening a network connection.
 * Failure comes back as a value: an empty optional with a line in *error, or a string that is
 * empty on success and holds the reason otherwise. Host names and board names share one character
 * filter, and the topic parsers pass what they cut out through the same board check as user input.
 * No state is kept between calls.
 */
#include "mqtt_settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace mqtt {

namespace {
// DNS names are at most 253 characters.
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxBoard = 64;

// Spelled-out ranges keep the answer independent of the locale. For a board name this also
// excludes '/', '+' and '#', which MQTT reserves for levels and wildcards.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}
}  // namespace

std::optional<BrokerAddress> parse_broker_url(const std::string& url, std::string* error) {
  auto bad = [&](const std::string& why) -> std::optional<BrokerAddress> {
    if (error) *error = "--mqtt " + why;
    return std::nullopt;
  };
  if (url.size() > kMaxHost + 20)
    return bad("is longer than " + std::to_string(kMaxHost + 20) + " characters");
  BrokerAddress address;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    address.tls = true;
    address.port = 8883;
  } else {
    return bad("must start with mqtt:// or mqtts://");
  }
  // Credentials in the URL would end up in process lists and logs; they have options of their own.
  if (rest.find('@') != std::string::npos)
    return bad("must not hold a user or password; use --mqtt-user and --mqtt-password-file");
  std::string port_text;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return bad("has an IPv6 address without ']'");
    // For "[::1]:8883" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // ":8883" is left for the port.
    address.host = rest.substr(1, close - 1);
    for (const char c : address.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return bad("has a malformed IPv6 address");
    }
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("has text after the IPv6 address");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("has an empty port");
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: "2001:db8::1"
    // gives host "2001" and port text "db8::1", which is refused below.
    const auto colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return bad("has an empty port");
    }
    for (const char c : address.host) {
      if (!host_char(c)) return bad("host may hold only letters, digits, '.', '-' and '_'");
    }
  }
  if (address.host.empty()) return bad("has no host");
  if (address.host.size() > kMaxHost)
    return bad("host is longer than " + std::to_string(kMaxHost) + " characters");
  if (!port_text.empty()) {
    // At most five digits reach atoi, so the value cannot exceed 99999 and cannot overflow an int.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      return bad("port \"" + port_text + "\" is not a number from 1 to 65535");
    }
    address.port = std::atoi(port_text.c_str());
    if (address.port < 1 || address.port > 65535)
      return bad("port " + port_text + " is not from 1 to 65535");
  }
  return address;
}

std::string check_board_id(const std::string& id) {
  if (id.empty()) return "--board is empty";
  if (id.size() > kMaxBoard)
    return "--board is longer than " + std::to_string(kMaxBoard) + " characters";
  for (const char c : id) {
    if (!host_char(c))
      return "--board may hold only letters, digits, '.', '-' and '_' (it is a topic level)";
  }
  return "";
}

std::optional<std::string> read_password(const std::string& path, const char* env_name,
                                         std::string* error) {
  if (path.empty()) {
    const char* value = env_name ? std::getenv(env_name) : nullptr;
    // An unset variable is no error: *error stays untouched, which is how a caller tells "no
    // password" from a refused one.
    if (!value) return std::nullopt;
    if (std::strlen(value) > kMaxCredentialBytes) {
      if (error)
        *error = std::string(env_name) + " is longer than " + std::to_string(kMaxCredentialBytes) +
                 " bytes";
      return std::nullopt;
    }
    return std::string(value);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Two bytes beyond the limit leave room for "\r\n" after a password of exactly 1024 bytes. A
  // longer one still shows up as more than 1024 after trimming, without reading the whole file.
  std::string text(kMaxCredentialBytes + 2, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  const auto newline = text.find('\n');
  if (newline != std::string::npos) text.resize(newline);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > kMaxCredentialBytes) {
    if (error)
      *error = "the password in " + path + " is longer than " +
               std::to_string(kMaxCredentialBytes) + " bytes";
    return std::nullopt;
  }
  return text;
}

std::string reports_topic(const std::string& board) { return "tripline/" + board + "/reports"; }
std::string status_topic(const std::string& board) { return "tripline/" + board + "/status"; }
std::string audit_topic(const std::string& board) { return "tripline/" + board + "/audit"; }

namespace {
// The board of "tripline/<board><tail>", "" when the topic is not one.
std::string board_between(const std::string& topic, const std::string& tail) {
  const std::string head = "tripline/";
  // The strict length test keeps head and tail from overlapping and the board from being empty:
  // "tripline//reports" is 17 characters, exactly 9 + 8, and is refused.
  if (topic.size() <= head.size() + tail.size() || topic.rfind(head, 0) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return "";
  }
  // "tripline/bench-1/reports" has 24 characters, so 24 - 9 - 8 = 7 are taken from index 9:
  // "bench-1".
  const std::string board = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  return check_board_id(board).empty() ? board : "";
}
}  // namespace

std::string board_of_topic(const std::string& topic) { return board_between(topic, "/reports"); }
std::string board_of_status_topic(const std::string& topic) {
  return board_between(topic, "/status");
}

}  // namespace mqtt
