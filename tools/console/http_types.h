// One HTTP request as the console's routes see it, and the answer they give: plain values, free
// of the server library, so that the routes are functions over values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "descriptor.h"

namespace console {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded, without the query: "/api/status"
  std::vector<std::pair<std::string, std::string>> headers;  // as they came
  std::map<std::string, std::string> query;                  // decoded; a repeated key: the last
  std::string body;                                          // at most the server's body limit
  std::string peer;                                          // the client's address

  // The first header of that name (any case), "" when there is none.
  std::string header(const std::string& name) const;
  bool has_query(const std::string& key) const { return query.count(key) != 0; }
  std::string query_value(const std::string& key) const;
};

struct Response {
  int status = 200;
  std::string type = "application/json";  // Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Served from this open file instead of body, file_size bytes from its start.
  plumbing::Fd file;
  uint64_t file_size = 0;
  // The answer is an event stream (text/event-stream) that the server keeps open and feeds.
  bool stream = false;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// {"error": why} with that status: every refusal says why in one line.
Response error_response(int status, const std::string& why);
// A page built into the program, with the headers that keep it to itself: its own scripts and
// styles only, never inside another site's frame.
Response page_response(const char* html);
// The one way in for a browser: "GET /?token=T" with the right token is answered with the token
// in the cookie of that name and a redirect to "/", so that it leaves the address bar; none for
// any other request.
std::optional<Response> token_landing(const Request& request, const std::string& token,
                                      const std::string& cookie);

}  // namespace console
