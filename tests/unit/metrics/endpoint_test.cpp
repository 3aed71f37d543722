// The endpoint on loopback: GET /metrics in the text format and nothing
// else, and why it cannot bind, as an OS error.
#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_get.h"

namespace orvex::metrics {
namespace {

using test_support::http_body;
using test_support::http_get;
using test_support::http_request;

// The port must be plain digits from 0 to 65535; an empty port, a sign or a trailing character is
// refused. An IPv4 literal needs four octets, each at most 255. A host name allows only ASCII
// letters, digits, dots and inner hyphens, with no empty labels. Bracketed IPv6 and address lists
// are rejected.
TEST(ListenAddress, IsAnIPv4AddressOrHostNameAndAPort) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0.0:9810", true},
      {"127.0.0.1:0", true},
      {"10.1.2.3:65535", true},
      {"localhost:9810", true},
      {"metrics.node-1.example:80", true},
      {"", false},
      {"9810", false},
      {":9810", false},
      {"0.0.0.0:", false},
      {"0.0.0.0:65536", false},
      {"0.0.0.0:123456", false},
      {"0.0.0.0:98a", false},
      {"0.0.0.0:+98", false},
      {"300.1.1.1:9810", false},
      {"1.2.3:9810", false},
      {"[::1]:9810", false},
      {"0.0.0.0:9810,0.0.0.0:9811", false},
      {"0.0.0.0:9810s", false},
      {"-host:9810", false},
      {"host-:9810", false},
      {"a..b:9810", false},
      {"host name:9810", false},
      {"h\xC3\xA9:9810", false},
  };
  for (const auto& [address, valid] : cases) EXPECT_EQ(is_listen_address(address), valid) << address;
}

TEST(Endpoint, ServesGetMetricsInTheTextFormatAndNothingElse) {
  Metrics metrics("1.2.3");
  // Port 0 lets the system choose a free port, and port() reports the one actually bound.
  auto started = Endpoint::start("127.0.0.1:0", metrics);
  // On failure start returns the reason as a string instead of an endpoint, and that string is
  // printed here.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Endpoint>>(started)) << std::get<std::string>(started);
  const int port = std::get<std::unique_ptr<Endpoint>>(started)->port();
  ASSERT_GT(port, 0);

  const std::string response = http_get(port, "/metrics");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_NE(response.find("Content-Type: text/plain"), std::string::npos) << response;
  // The leading newline makes sure the build_info sample begins its own line and is not matched
  // inside another sample or a comment.
  EXPECT_NE(http_body(response).find("\norvex_csi_build_info{version=\"1.2.3\"} 1\n"), std::string::npos) << response;

  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"GET", "/", "404"},         {"GET", "/metrics/x", "404"}, {"GET", "/healthz", "404"},
      {"POST", "/metrics", "405"}, {"HEAD", "/metrics", "405"},  {"PUT", "/", "404"},
  };
  for (const auto& [method, path, status] : refused) {
    const std::string answer = http_request(port, method, path);
    // Takes the four characters after the first space of the status line. For example, "HTTP/1.1
    // 404 Not Found" gives "404 ", the code plus its trailing space.
    EXPECT_EQ(answer.substr(answer.find(' ') + 1, 4), status + " ") << method << " " << path << ": " << answer;
    // A refused request must not carry any metric text in its answer.
    EXPECT_EQ(answer.find("orvex_csi_"), std::string::npos) << method << " " << path;
  }
}

TEST(Endpoint, ABindThatFailsIsReportedAsTheOsError) {
  // A port of ours, listening, so that nobody else can take it meanwhile.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  Metrics metrics("v");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {taken, "Address already in use (os error 98)"},
      // A documentation address: never one of this machine's.
      {"192.0.2.1:9810", "Cannot assign requested address (os error 99)"},
  };
  // The expected strings assume Linux errno numbering (98 and 99); start returns only the OS error
  // text, with no message of its own.
  for (const auto& [where, reason] : cases) {
    auto started = Endpoint::start(where, metrics);
    ASSERT_TRUE(std::holds_alternative<std::string>(started)) << where;
    EXPECT_EQ(std::get<std::string>(started), reason);
  }
  ::close(holder);
}

}  // namespace
}  // namespace orvex::metrics
