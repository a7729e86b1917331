// tripline-console as a process, over real HTTP on loopback: a console on another address
// without a token must not start; with one, every request needs it; a command reaches the
// control port exactly as the grammar spells it and the position is kept in the state file.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_control.h"
#include "http_client.h"
#include "loopback.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

constexpr uint16_t kConsolePort = 8784;  // not the console's default: a run by hand may hold it
const std::string kToken = "0123456789abcdef-sesame";

// The head must hold the request line and headers, each ended by CRLF but without the closing
// blank line, which is added here after the length.
testsupport::HttpReply http(const std::string& request_head, const std::string& body = "") {
  return testsupport::http_request(kConsolePort,
                                   request_head + "Content-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body);
}

TEST(ConsoleProcess, AnotherAddressWithoutATokenDoesNotStart) {
  Process console(
      {"tripline-console", "--listen", "0.0.0.0", "--port", std::to_string(kConsolePort)},
      {{"TRIPLINE_CONSOLE_TOKEN", ""}});
  const auto status = console.wait_exit(5s);
  // The status is empty if the process is still running after 5 s, and the next line dereferences
  // it.
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
}

TEST(ConsoleProcess, TokenOnEveryRequestAndExactCommands) {
  const std::string dir = testsupport::make_temp_dir("console");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // console starts. The newline must not become part of the token, since the requests send kToken
  // without it.
  std::ofstream(dir + "/token") << kToken << "\n";
  // Created before the console because its port goes on the command line; being declared first, it
  // is also destroyed last.
  consoletest::FakeControl control;
  Process console(
      {"tripline-console", "--listen", "0.0.0.0", "--port", std::to_string(kConsolePort),
       "--token-file", dir + "/token", "--control-port", std::to_string(control.port()), "--state",
       dir + "/state/tripline/lines.json", "--captures", dir, "--reports", dir + "/reports.jsonl",
       "--boxes", "/tripline-console-test-none"},
      {}, dir + "/console.log");
  // The Host is loopback although the console listens on all addresses: coming from the same
  // machine does not spare a request the token.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(kConsolePort) + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(kConsolePort) + "\r\n";
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string line = R"({"line":"left","position":640})";

  struct Case {
    const char* what;
    std::string head, body;
    int status;
  };
  // The token is checked first (401), then origin and content type (403), then the content (400).
  // The capture folder is the directory that holds the token file, so /captures/token names a real
  // file and only its name keeps it from being served. Only the last row may reach the control
  // port.
  const Case cases[] = {
      {"the page without the token", "GET / HTTP/1.1\r\n" + host, "", 401},
      {"the status without the token", "GET /api/status HTTP/1.1\r\n" + host, "", 401},
      {"a wrong token in the address", "GET /?token=0123456789abcdef-sesamE HTTP/1.1\r\n" + host,
       "", 401},
      {"the token in the address once", "GET /?token=" + kToken + " HTTP/1.1\r\n" + host, "", 302},
      {"the page with the cookie",
       "GET / HTTP/1.1\r\n" + host + "Cookie: tripline_console_token=" + kToken + "\r\n", "", 200},
      {"the status with the bearer", "GET /api/status HTTP/1.1\r\n" + host + bearer, "", 200},
      {"a command without the token", "POST /api/line HTTP/1.1\r\n" + host + origin + json, line,
       401},
      {"a command from another origin",
       "POST /api/line HTTP/1.1\r\n" + host + bearer + "Origin: http://evil.example\r\n" + json,
       line, 403},
      {"a command as a form",
       "POST /api/line HTTP/1.1\r\n" + host + bearer + origin + "Content-Type: text/plain\r\n",
       line, 403},
      {"a position outside the picture",
       "POST /api/line HTTP/1.1\r\n" + host + bearer + origin + json,
       R"({"line":"left","position":4000})", 400},
      {"a download outside the capture folder",
       "GET /captures/..%2Ftoken HTTP/1.1\r\n" + host + bearer, "", 404},
      {"a download of a file that is no capture",
       "GET /captures/token HTTP/1.1\r\n" + host + bearer, "", 400},
      {"the command", "POST /api/line HTTP/1.1\r\n" + host + bearer + origin + json, line, 200},
  };
  // Status 0 stands for no reply while the console is still starting; the 401 to this request
  // without a token is enough to show that it listens.
  ASSERT_TRUE(testsupport::wait_until([&] { return http("GET / HTTP/1.1\r\n" + host).status != 0; },
                                      5000ms));
  for (const Case& c : cases) {
    const testsupport::HttpReply r = http(c.head, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << "\n" << r.body;
    if (c.status == 302) {
      // The redirect moves the token from the address into a cookie, and HttpOnly keeps the page's
      // scripts from reading it.
      EXPECT_NE(r.head.find("Set-Cookie: tripline_console_token=" + kToken + "; HttpOnly"),
                std::string::npos);
    }
  }
  std::vector<std::string> got;
  // The lambda stores what it took, because take empties the list and a second call would find the
  // command gone.
  ASSERT_TRUE(testsupport::wait_until([&] { return !(got = control.take()).empty(); }, 3000ms));
  // A list of exactly one entry also shows that none of the refused commands before it got
  // through.
  EXPECT_EQ(got, std::vector<std::string>{"640lineleft"});
  EXPECT_EQ(testsupport::read_file(dir + "/state/tripline/lines.json"),
            "{\"left\":640,\"right\":null}\n");
  // The token is never written anywhere by the console.
  console.stop();
  // By now the token has come in by address, cookie and header, so a log of any of these requests
  // in full would contain it.
  EXPECT_EQ(testsupport::read_file(dir + "/console.log").find(kToken), std::string::npos);
}

}  // namespace
