// What the receiver and tripline-fleet need to reach an MQTT broker, checked before anything
// connects: the broker's URL, the board's name in topics, TLS files and the credentials.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mqtt {

struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
};

// "mqtt://HOST[:PORT]" (default port 1883) or "mqtts://HOST[:PORT]" (TLS, default 8883).
// HOST is a name or an IPv4 address, or an IPv6 address in brackets. None, with *error, for
// anything else.
std::optional<BrokerAddress> parse_broker_url(const std::string& url, std::string* error);

// A board's name is one topic level: 1 to 64 of A-Z a-z 0-9 . _ -. "" when valid, else why.
std::string check_board_id(const std::string& id);

// The longest password or user name the receiver takes; MQTT allows 65535 bytes, no broker needs
// that much.
constexpr std::size_t kMaxCredentialBytes = 1024;

// Where the password is when no file is given.
constexpr const char* kPasswordVariable = "TRIPLINE_MQTT_PASSWORD";

// The password from a file (its first line, without the line break) when path is set, else from
// the environment variable env_name when it is set, else none. *error says why a file failed.
std::optional<std::string> read_password(const std::string& path, const char* env_name,
                                         std::string* error);

// The topics of one board.
std::string reports_topic(const std::string& board);
std::string status_topic(const std::string& board);
// The live audit's windows (protocol/audit_record.h).
std::string audit_topic(const std::string& board);
constexpr const char* kAllReportsTopic = "tripline/+/reports";
// The board in a reports topic, "" when the topic is not one.
std::string board_of_topic(const std::string& topic);
// The status topic of every board: the receiver keeps "online" there, retained, while it is
// connected, and "offline" (its last will, or said on leaving) when it is not.
constexpr const char* kAllStatusTopic = "tripline/+/status";
constexpr const char* kStatusOnline = "online";
constexpr const char* kStatusOffline = "offline";
// The board in a status topic, "" when the topic is not one.
std::string board_of_status_topic(const std::string& topic);

}  // namespace mqtt
