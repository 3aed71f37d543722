// The metrics endpoint of the real binary: scraped with a plain HTTP client
// after a scripted sequence of calls from a gRPC client as the kubelet, and
// the start-up failures of an address it cannot serve on.
//
// As in node_test.cpp, the driver runs in a private mount namespace with the
// stand-ins first on its PATH, so publishes run for real on a tmpfs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "driver_process.h"
#include "files.h"
#include "http_get.h"

namespace orvex::process_test {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
namespace v1 = ::csi::v1;
using Series = std::map<std::string, std::string>;

// The method label exactly as it appears inside the calls and duration series of a scrape.
const std::string publish_method = "method=\"/csi.v1.Node/NodePublishVolume\"";
const std::string unpublish_method = "method=\"/csi.v1.Node/NodeUnpublishVolume\"";

class MetricsEndpoint : public ::testing::Test {
 protected:
  // unshare --mount needs root, so every test in this fixture stops here without it.
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "these tests need root for a private mount namespace"; }

  void TearDown() override {
    // An idle client notices GOAWAY only on its next poll; hang up first.
    node_.reset();
    channel_.reset();
    // SIGTERM with a long wait for a graceful exit; a driver still running afterwards is killed
    // and reaped by the DriverProcess destructor.
    if (driver_) {
      driver_->signal(SIGTERM);
      driver_->wait(120s);
    }
  }

  void start() {
    std::filesystem::create_directories(dir_ / "standin");
    socket_ = dir_ / "csi.sock";
    driver_ = std::make_unique<DriverProcess>(
        DriverOptions{.args = {"--endpoint", "unix://" + socket_, "--node-id", "node-1", "--use-nsenter", "false",
                               "--metrics-address", "127.0.0.1:0"},
                      .env = {{"PATH", std::string(ORVEX_STANDINS) + ":" + std::getenv("PATH")},
                              {"STANDIN_DIR", dir_ / "standin"},
                              {"NO_COLOR", "1"}},
                      .prefix = {"unshare", "--mount", "--propagation", "private"}},
        dir_.path());
    // Metrics port 0 lets the kernel choose the port, so it is known only from this log line;
    // waiting for the line comes before parsing it.
    ASSERT_TRUE(driver_->wait_for_output("serving metrics address=127.0.0.1:")) << driver_->err();
    std::smatch found;
    const std::string out = driver_->out();
    // The trailing newline in the pattern makes sure the whole port number had been written when
    // the file was read.
    ASSERT_TRUE(std::regex_search(out, found, std::regex("serving metrics address=127\\.0\\.0\\.1:(\\d+)\n")));
    port_ = std::stoi(found[1]);
    // The socket may appear after the metrics line; this waits up to 3000 × 10 ms = 30 s before
    // the channel is made.
    for (int i = 0; i < 3000 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(10ms);
    channel_ = connect(socket_);
    node_ = v1::Node::NewStub(channel_);
  }

  void mode(const std::string& name) { write_file(dir_ / "standin/mode", name + "\n"); }

  // A fresh ClientContext for each call, since gRPC does not allow one to be reused.
  grpc::Status publish(const v1::NodePublishVolumeRequest& request) {
    grpc::ClientContext context;
    v1::NodePublishVolumeResponse reply;
    return node_->NodePublishVolume(&context, request, &reply);
  }

  grpc::Status unpublish(const std::string& volume_id, const std::string& target) {
    grpc::ClientContext context;
    v1::NodeUnpublishVolumeRequest request;
    request.set_volume_id(volume_id);
    request.set_target_path(target);
    v1::NodeUnpublishVolumeResponse reply;
    return node_->NodeUnpublishVolume(&context, request, &reply);
  }

  std::string scrape_text() {
    const std::string response = http_get(port_, "/metrics");
    // EXPECT rather than ASSERT, so a non-200 response is reported and its body still returned.
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    return http_body(response);
  }

  // Each series of a scrape, to its value.
  Series scrape() {
    Series series;
    std::istringstream in(scrape_text());
    for (std::string line; std::getline(in, line);) {
      // The key is everything before the last space, name and labels together; for
      // "orvex_csi_workers_busy 0" the key is orvex_csi_workers_busy and the value "0".
      if (!line.empty() && line.front() != '#')
        series[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    return series;
  }

  // A kubelet target path under the test's directory.
  std::string kubelet_target(const std::string& pod_uid, const std::string& volume) const {
    return dir_ / ("pods/" + pod_uid + "/volumes/kubernetes.io~csi/" + volume + "/mount");
  }

  TempDir dir_;
  std::string socket_;
  int port_ = 0;
  std::unique_ptr<DriverProcess> driver_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::Node::Stub> node_;
};

TEST_F(MetricsEndpoint, CountsARefusedPublishALaunchFailureAPublishAndAnUnpublishExactly) {
  start();
  const std::string refused_uid = "11111111-2222-4333-8444-555555555555";
  const std::string uid = "0f5a7c2e-1111-4a4a-9e9e-000000000001";
  const std::string target = kubelet_target(uid, "pv-1");
  // The refused publish has a pod UID in its target, so its health series exists and stays at 0
  // for the rest of the test.
  const std::string refused_health = "orvex_csi_volume_healthy{pod_uid=\"" + refused_uid + "\",volume_id=\"csi-4e1f\"}";
  const std::string health = "orvex_csi_volume_healthy{pod_uid=\"" + uid + "\",volume_id=\"vol-1\"}";

  // An inline volume without its bucket.
  EXPECT_EQ(publish(publish_request("csi-4e1f", kubelet_target(refused_uid, "inline"),
                                    {{"csi.storage.k8s.io/ephemeral", "true"}}))
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  mode("fail");
  EXPECT_EQ(publish(publish_request("vol-1", target, {{"bucketName", "data"}})).error_code(),
            grpc::StatusCode::INTERNAL);
  // A failed launch still leaves a health series for the volume, at 0.
  EXPECT_EQ(scrape().at(health), "0");
  mode("now");
  ASSERT_TRUE(publish(publish_request("vol-1", target, {{"bucketName", "data"}})).ok());
  EXPECT_EQ(scrape().at(health), "1");
  ASSERT_TRUE(unpublish("vol-1", target).ok());

  // The worker answers before it is free again: wait for it to be, within
  // a bound that only turns a hang into a failure.
  Series all = scrape();
  // Bounded at 300 × 10 ms, about 3 s.
  for (int i = 0; i < 300 && all.at("orvex_csi_workers_busy") != "0"; ++i) {
    std::this_thread::sleep_for(10ms);
    all = scrape();
  }
  // The duration count is 3 because the refused and failed publishes are timed as well, and all
  // three fall at or under the 30 s bucket bound.
  const Series expected = {
      {"orvex_csi_calls_total{code=\"INVALID_ARGUMENT\"," + publish_method + "}", "1"},
      {"orvex_csi_calls_total{code=\"INTERNAL\"," + publish_method + "}", "1"},
      {"orvex_csi_calls_total{code=\"OK\"," + publish_method + "}", "1"},
      {"orvex_csi_calls_total{code=\"OK\"," + unpublish_method + "}", "1"},
      {"orvex_csi_call_duration_seconds_count{" + publish_method + "}", "3"},
      {"orvex_csi_call_duration_seconds_bucket{" + publish_method + ",le=\"30\"}", "3"},
      {"orvex_csi_call_duration_seconds_count{" + unpublish_method + "}", "1"},
      {"orvex_csi_mount_failures_total{reason=\"refused\"}", "1"},
      {"orvex_csi_mount_failures_total{reason=\"launch_failed\"}", "1"},
      {"orvex_csi_mount_failures_total{reason=\"program_ended\"}", "0"},
      {"orvex_csi_mount_failures_total{reason=\"timed_out\"}", "0"},
      {"orvex_csi_mount_failures_total{reason=\"io\"}", "0"},
      {"orvex_csi_mount_ready_seconds_count", "1"},
      {"orvex_csi_mount_ready_seconds_bucket{le=\"+Inf\"}", "1"},
      {"orvex_csi_mounts_replaced_total{cause=\"dead\"}", "0"},
      {"orvex_csi_mounts_replaced_total{cause=\"hung\"}", "0"},
      {"orvex_csi_workers_busy", "0"},
      {"orvex_csi_jobs_waiting", "0"},
      {"orvex_csi_build_info{version=\"" ORVEX_VERSION "\"}", "1"},
      {refused_health, "0"},
  };
  for (const auto& [series, value] : expected) {
    // Absent series print as "(absent)", so a missing series is told apart from a wrong value.
    EXPECT_EQ(all.count(series) ? all.at(series) : "(absent)", value) << series;
  }
  EXPECT_EQ(all.count(health), 0u) << "the unpublish removes the volume's health";
  // Nothing but the calls made: no other code, no other health series.
  for (const auto& [series, value] : all) {
    // Zero-valued call series are allowed; only a nonzero count for a call not made fails.
    if (series.starts_with("orvex_csi_calls_total{") && value != "0") {
      EXPECT_TRUE(expected.contains(series)) << series << " " << value;
    }
    if (series.starts_with("orvex_csi_volume_healthy{")) {
      EXPECT_EQ(series, refused_health);
    }
  }
}

TEST_F(MetricsEndpoint, HostileValuesReachNoLabelUnescaped) {
  start();
  const std::string bucket = "bucket\"with\nnewline";
  const std::string secret = "test-secret-value-000";
  const std::string volume_id = "vol\"q\nx\\y";
  // Odd bytes where the pod UID goes: not the kubelet's, so no pod UID.
  const std::string target = kubelet_target("uid\"\x01\x7f", "pv");
  (void)publish(publish_request(volume_id, target, {{"bucketName", bucket}},
                                {{"accessKeyID", "TESTACCESSKEY000"}, {"secretAccessKey", secret}}));

  // Read as raw text, because a broken label would confuse the Series parser.
  const std::string text = scrape_text();
  // Escaping traced: the quote becomes \", the newline \n and the backslash \\; the pod UID label
  // is empty because the target's UID is not of the kubelet's form.
  EXPECT_NE(text.find("orvex_csi_volume_healthy{pod_uid=\"\",volume_id=\"vol\\\"q\\nx\\\\y\"} "), std::string::npos)
      << text;
  // None of these may show up raw: the bucket, its quoted prefix, the secret, the target path or
  // either control byte.
  for (const std::string& never :
       {bucket, std::string("bucket\\\"with"), secret, target, std::string("\x01"), std::string("\x7f")}) {
    EXPECT_EQ(text.find(never), std::string::npos) << "found in the scrape: " << never;
  }
  // Every line is a comment or one sample: no value broke out of its label.
  std::istringstream in(text);
  // A metric name, optional braces of label="value" where the value allows only non-quote,
  // non-backslash characters or backslash escapes, then one space and a value without spaces.
  const std::regex sample(R"(^[a-z_]+(\{([a-z_]+="([^"\\]|\\.)*",?)*\})? [^ ]+$)");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#")) {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
    }
  }
}

// Only GET /metrics is served: other paths and methods must neither answer 200 nor expose any
// orvex_csi_ series.
TEST_F(MetricsEndpoint, ServesNothingButGetMetrics) {
  start();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/metrics/extra"}, {"POST", "/metrics"}}) {
    const std::string response = http_request(port_, method, path);
    EXPECT_EQ(response.find("orvex_csi_"), std::string::npos) << method << " " << path << ": " << response;
    EXPECT_FALSE(response.starts_with("HTTP/1.1 200")) << method << " " << path;
  }
}

// A port of ours, listening, that the driver cannot have.
class HeldPort {
 public:
  // Binds port 0 on loopback and reads the chosen port back with getsockname; listening keeps the
  // port occupied, so the driver's own bind on it fails.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each address must make the driver exit with status 1, with the error on stderr, nothing on
// stdout and no CSI socket created.
TEST(MetricsStartup, AnAddressThatCannotBeServedEndsStartUpWithStatusOne) {
  const HeldPort held;
  const std::string taken = "127.0.0.1:" + std::to_string(held.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Worded as the socket's own start-up failures are.
      {taken,
       "Error: failed to serve metrics on " + taken + "\n\nCaused by:\n    Address already in use (os error 98)\n"},
      // A documentation address: never one of this machine's.
      {"192.0.2.1:9810",
       "Error: failed to serve metrics on 192.0.2.1:9810\n\nCaused by:\n    Cannot assign requested address (os error "
       "99)\n"},
  };
  for (const auto& [address, report] : cases) {
    SCOPED_TRACE(address);
    // A fresh directory per case, so the socket check sees only this case's driver.
    TempDir dir;
    DriverProcess driver({{"--endpoint", "unix://" + dir / "csi.sock", "--node-id", "n1", "--use-nsenter", "false",
                           "--metrics-address", address}},
                         dir.path());
    // The driver is expected to exit on its own well within the default 30 s limit.
    const auto status = driver.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_EQ(driver.err(), report);
    EXPECT_EQ(driver.out(), "") << "start-up failures are not logged";
    EXPECT_FALSE(std::filesystem::exists(dir / "csi.sock")) << "nothing is served when metrics cannot be";
  }
}

TEST(MetricsStartup, AnAddressThatIsNotHostAndPortIsAUsageError) {
  TempDir dir;
  // The address comes from ORVEX_METRICS_ADDRESS instead of the flag; "9810" has no host, so
  // argument parsing rejects it as a usage error with status 2, naming the flag it stands for.
  DriverProcess driver(
      {{"--endpoint", "unix://" + dir / "csi.sock", "--node-id", "n1"}, {{"ORVEX_METRICS_ADDRESS", "9810"}}},
      dir.path());
  const auto status = driver.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 2);
  EXPECT_TRUE(driver.err().starts_with("error: invalid value '9810' for '--metrics-address <METRICS_ADDRESS>'\n"))
      << driver.err();
  EXPECT_EQ(driver.out(), "");
}

}  // namespace
}  // namespace orvex::process_test
