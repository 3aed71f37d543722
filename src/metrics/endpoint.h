// The metrics endpoint: prometheus-cpp's exposer (an embedded civetweb)
// serving GET /metrics on one address, in the text format, and nothing else.
// Its own threads answer scrapes; a scrape reads only what Metrics holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "metrics/metrics.h"
#include "util/pattern.h"

namespace prometheus {
class Exposer;
}

namespace orvex::metrics {

// True for "<host>:<port>" as the endpoint takes it: an IPv4 address or a
// host name, and a port from 0 (any free one) to 65535.
bool is_listen_address(std::string_view address);
// The same grammar as patterns (util/pattern.h).
pattern::Patterns listen_address_patterns();

class Endpoint {
 public:
  // Binds `address` (checked with is_listen_address) and serves `metrics`,
  // which must outlive the endpoint; or why it cannot: an OS error in its one
  // form ("Address already in use (os error 98)"), else the library's words.
  static std::variant<std::unique_ptr<Endpoint>, std::string> start(const std::string& address, const Metrics& metrics);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port bound: the one asked for, or the one chosen for port 0.
  int port() const;

 private:
  explicit Endpoint(std::unique_ptr<prometheus::Exposer> exposer);
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace orvex::metrics
