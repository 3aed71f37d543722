#include "metrics/endpoint.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "log/log.h"
#include "util/os_error.h"

namespace orvex::metrics {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::size_t max_host_name = 253;
constexpr std::size_t max_label = 63;
constexpr std::size_t max_port_digits = 5;
constexpr std::uint64_t max_port = 65535;

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > max_host_name) return false;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > max_label || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// What civetweb says while it starts, on the starting thread; its reason for
// a failed start is among these lines.
thread_local std::vector<std::string>* start_messages = nullptr;

int on_log_message(const mg_connection*, const char* message) {
  if (start_messages != nullptr) {
    start_messages->emplace_back(message);
  } else {
    log::debug(log::Target::driver, "metrics endpoint", {{"message", message}});
  }
  return 1;  // handled: civetweb writes nothing of its own
}

// civetweb words a failed bind "cannot bind to <address>: <errno> (<text>)".
// The start-up report names the address already; the cause is written as
// every other OS error of ours is. Any other message stays as civetweb wrote it.
std::string start_failure(const std::string& message) {
  if (!message.starts_with("cannot bind to ") || !message.ends_with(")")) return message;
  const std::size_t open = message.rfind(" (");
  const std::size_t colon = open == std::string::npos ? std::string::npos : message.rfind(": ", open);
  if (colon == std::string::npos) return message;
  const std::string_view code = std::string_view(message).substr(colon + 2, open - colon - 2);
  if (!all_digits(code) || code.size() > 4) return message;
  return os_error_text(std::stoi(std::string(code)));
}

// prometheus-cpp's handler takes every path under /metrics and every method;
// only GET /metrics is served.
int refuse_all_but_get_metrics(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  const std::string_view uri = request->local_uri != nullptr ? request->local_uri : "";
  const std::string_view method = request->request_method != nullptr ? request->request_method : "";
  if (uri != "/metrics") {
    mg_send_http_error(connection, 404, "%s", "Not Found");
    return 404;
  }
  if (method != "GET") {
    mg_send_http_error(connection, 405, "%s", "Method Not Allowed");
    return 405;
  }
  return 0;
}

}  // namespace

bool is_listen_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!all_digits(port) || port.size() > max_port_digits || std::stoul(std::string(port)) > max_port) return false;
  // All digits and dots is meant as an address, and must be one.
  if (std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    in_addr parsed{};
    return !host.empty() && ::inet_pton(AF_INET, std::string(host).c_str(), &parsed) == 1;
  }
  return is_host_name(host);
}

// Three patterns: the form (an IPv4 address, else a host name with at least
// one character that is not a digit or a dot), the length of the host, and
// the length of each label.
pattern::Patterns listen_address_patterns() {
  const std::string octet = pattern::any_of({"0", pattern::whole_number(1, 255)});
  const std::string ipv4 = octet + "(?:\\." + octet + "){3}";
  const std::string label = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
  const std::string lettered = pattern::any_of(
      {"[A-Za-z](?:[A-Za-z0-9-]*[A-Za-z0-9])?", "[0-9]+(?:[A-Za-z]|[A-Za-z-][A-Za-z0-9-]*[A-Za-z0-9])"});
  const std::string host_name = "(?:" + label + "\\.)*" + lettered + "(?:\\." + label + ")*";
  const std::string port = pattern::any_of(
      {"0{1," + std::to_string(max_port_digits) + "}", pattern::zero_padded_number(1, max_port, max_port_digits)});
  const std::string label_length = "[^.:]{1," + std::to_string(max_label) + "}";
  const std::string labels = "(?:" + label_length + "\\.)*" + label_length;
  return {pattern::whole(pattern::any_of({ipv4, host_name}) + ":" + port),
          pattern::whole("[^:]{1," + std::to_string(max_host_name) + "}:[^:]*"),
          pattern::whole(labels + ":[^:]*")};
}

Endpoint::Endpoint(std::unique_ptr<prometheus::Exposer> exposer) : exposer_(std::move(exposer)) {}

Endpoint::~Endpoint() = default;

std::variant<std::unique_ptr<Endpoint>, std::string> Endpoint::start(const std::string& address,
                                                                     const Metrics& metrics) {
  CivetCallbacks callbacks;
  callbacks.log_message = on_log_message;
  callbacks.begin_request = refuse_all_but_get_metrics;
  std::vector<std::string> messages;
  start_messages = &messages;
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    // Two threads: scrapes come from one Prometheus or two. A client that
    // stops sending holds its thread for ten seconds at most.
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2", "request_timeout_ms", "10000"},
        &callbacks);
  } catch (const std::exception& error) {
    start_messages = nullptr;
    return messages.empty() ? std::string(error.what()) : start_failure(messages.front());
  }
  start_messages = nullptr;
  exposer->RegisterCollectable(metrics.collectable());
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(exposer)));
}

int Endpoint::port() const {
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace orvex::metrics
