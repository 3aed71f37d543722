// Credentials reach the mount program and nothing else: no argument vector,
// unit file, unit property, log or file on the node holds them, and a unit
// restarted by systemd never starts with another publish's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node_in_a_box.h"

namespace orvex::e2e {
namespace {

std::string random_hex(std::size_t digits) {
  std::random_device random;
  std::string text;
  while (text.size() < digits) text += "0123456789abcdef"[random() % 16];
  return text;
}

std::string sha256(const std::string& value) { return run({"sha256sum"}, value).out.substr(0, 64); }

// Every process's command line, read again and again from the machine's
// /proc (the box's processes are among them) until stopped.
class CmdlineSampler {
 public:
  explicit CmdlineSampler(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const pid_t pid : all_pids()) inspect(pid);
        ++rounds_;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~CmdlineSampler() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::set<std::string> leaks;  // "secret N found in pid P (comm) cmdline"
  std::set<std::string> seen;   // program names of interest that were caught running
  int rounds() const { return rounds_; }

 private:
  void inspect(pid_t pid) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.empty()) return;
    for (const char* program : {"systemd-run", "s3fs", "orvex-standin"}) {
      if (contains(cmdline, program)) seen.insert(program);
    }
    for (std::size_t i = 0; i < secrets_.size(); ++i) {
      if (!contains(cmdline, secrets_[i])) continue;
      const auto stat = proc_stat(pid);
      leaks.insert("secret " + std::to_string(i) + " found in pid " + std::to_string(pid) + " (" +
                   (stat ? stat->comm : "?") + ") cmdline");
    }
  }

  std::vector<std::string> secrets_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> rounds_ = 0;
  std::thread thread_;
};

// Files under `root` that hold any of `secrets`; names only.
std::vector<std::string> files_holding(const std::string& root, const std::vector<std::string>& secrets,
                                       const std::set<std::string>& allowed) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored) || allowed.contains(it->path().string())) continue;
    const std::string text = read_file(it->path());
    for (const auto& secret : secrets) {
      if (contains(text, secret)) found.push_back(it->path().string());
    }
  }
  return found;
}

TEST_F(NodeInABox, SecretsReachTheMountProgramAndNothingElse) {
  // Characters a shell, an environment file or a unit file would take for
  // syntax: the hashes below show whether they arrived byte for byte.
  // A leak is looked for by each value's random core, which any part of it
  // that escaped would carry.
  const std::vector<std::string> cores = {"E2EAK" + random_hex(15), "e2e-secret-" + random_hex(32),
                                          "e2e-token-" + random_hex(32)};
  const std::string access_key = cores[0];
  const std::string secret_key = cores[1] + R"( "q" \b $HOME ${X} `id` 'a' %n #;=)";
  const std::string session_token = cores[2] + R"(/+="\$x%i)";
  const std::vector<std::string> secrets = {access_key, secret_key, session_token};
  secret_values = {access_key, secret_key, session_token, cores[1], cores[2]};
  const Ran key = s3("key", {}, access_key + "\n" + secret_key + "\n");
  ASSERT_TRUE(key.ok()) << key.err;
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-secrets", {{"file.txt", "behind fake keys\n"}}));

  Driver& driver = start_driver("secrets");
  auto node = driver.node();
  std::vector<Volume> volumes;
  for (int i = 0; i < 4; ++i) {
    volumes.push_back(volume("pv-secret-" + std::to_string(i), "e2e-secrets"));
    volumes.back().secrets = {
        {"accessKeyID", access_key}, {"secretAccessKey", secret_key}, {"sessionToken", session_token}};
  }

  CmdlineSampler sampler(cores);
  std::vector<std::future<grpc::Status>> published;
  for (const Volume& v : volumes)
    published.push_back(std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); }));
  for (auto& reply : published) EXPECT_TRUE(succeeded(reply.get()));
  for (const Volume& v : volumes) EXPECT_EQ(read_at(v.target + "/file.txt"), "behind fake keys\n") << v.id;

  // What systemd keeps of a unit: its transient unit file on the node's /run
  // (world-readable) and its properties (`systemctl show`, for any user).
  const Ran unit_files = in_box(R"(for f in /run/systemd/transient/*; do printf '== %s\n' "$f"; cat "$f"; done)");
  ASSERT_TRUE(contains(unit_files.out, unit_of(volumes[0].target))) << "no transient unit file seen";
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_FALSE(contains(unit_files.out, cores[i])) << "secret " << i << " found in /run/systemd/transient";
    for (const Volume& v : volumes) {
      const Ran shown = box_exec({"systemctl", "show", unit_of(v.target) + ".service"});
      EXPECT_FALSE(contains(shown.out, cores[i])) << "secret " << i << " found in systemctl show of " << v.id;
    }
  }

  std::vector<std::future<grpc::Status>> unpublished;
  for (const Volume& v : volumes) {
    unpublished.push_back(std::async(std::launch::async, [&node, vp = &v] { return unpublish(*node, *vp); }));
  }
  for (auto& reply : unpublished) EXPECT_TRUE(succeeded(reply.get()));
  sampler.stop();

  EXPECT_EQ(sampler.leaks, std::set<std::string>{});
  EXPECT_EQ(sampler.seen, (std::set<std::string>{"orvex-standin", "s3fs", "systemd-run"}))
      << "the sampling (" << sampler.rounds() << " rounds) missed the launches";
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EXPECT_FALSE(contains(driver.out(), cores[i])) << "secret " << i << " found in the driver's stdout";
    EXPECT_FALSE(contains(driver.err(), cores[i])) << "secret " << i << " found in the driver's stderr";
  }
  EXPECT_EQ(files_holding(work, cores, {s3_dir + "/keys"}), std::vector<std::string>{});

  const std::string hashes = "access_key_sha256=" + sha256(access_key) + "\nsecret_key_sha256=" + sha256(secret_key) +
                             "\nsession_token_sha256=" + sha256(session_token) + "\n";
  for (const Volume& v : volumes) {
    EXPECT_TRUE(contains(record_of(v.target, ".rec"), hashes)) << v.id << ": the mount program got other values";
  }
}

TEST_F(NodeInABox, ARestartedUnitNeverStartsWithAnotherPublishsCredentials) {
  // Two key pairs, each accepted by the S3 endpoint.
  const std::string key_a = "E2EA" + random_hex(16), secret_a = "e2e-a-" + random_hex(32);
  const std::string key_b = "E2EB" + random_hex(16), secret_b = "e2e-b-" + random_hex(32);
  secret_values = {secret_a, secret_b};
  ASSERT_TRUE(s3("key", {}, key_a + "\n" + secret_a + "\n").ok());
  ASSERT_TRUE(s3("key", {}, key_b + "\n" + secret_b + "\n").ok());
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-restart", {{"file.txt", "a's bucket\n"}}));
  Driver& driver = start_driver("restart");
  auto node = driver.node();

  Volume a = volume("pv-restart-a", "e2e-restart");
  a.secrets = {{"accessKeyID", key_a}, {"secretAccessKey", secret_a}};
  ASSERT_TRUE(succeeded(publish(*node, a)));
  const std::string unit_a = unit_of(a.target);

  // B's mount program waits on an endpoint that accepts and never answers,
  // so B's publish is waiting for its mount while A's unit restarts.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Volume b = volume("pv-restart-b", "e2e-restart");
  b.context["endpointUrl"] = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  b.secrets = {{"accessKeyID", key_b}, {"secretAccessKey", secret_b}};
  auto waiting = std::async(std::launch::async, [&node, &b] { return publish(*node, b); });
  for (const auto deadline = Clock::now() + 10s; record_base(b.target).empty() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(record_base(b.target).empty()) << "B's mount program never started";

  const std::string record_a = record_of(a.target, ".rec");
  const Ran restart = box_exec({"systemctl", "restart", unit_a + ".service"});
  // systemd loads a unit's environment files before it forks the program, so
  // a restart without its file fails before anything runs; one that started
  // after all is given the time to record what it got.
  if (restart.ok()) {
    for (const auto deadline = Clock::now() + 10s; record_of(a.target, ".rec") == record_a && Clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_FALSE(restart.ok()) << "A's unit restarted without its credentials file";
  const std::string after = record_of(a.target, ".rec");
  EXPECT_FALSE(contains(after, sha256(secret_b))) << "A's mount program ran with B's secret key";
  EXPECT_TRUE(after == record_a || contains(after, sha256(secret_a))) << redact(after);
  EXPECT_EQ(waiting.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ::close(silent);
  EXPECT_TRUE(succeeded(unpublish(*node, a)));
  EXPECT_TRUE(succeeded(unpublish(*node, b)));
  // Nothing of either publish's credentials is left behind in the driver's
  // tmpfs.
  EXPECT_EQ(box_exec({"sh", "-c", "ls /dev/shm | grep orvex-credentials"}).out, "");
}

}  // namespace
}  // namespace orvex::e2e
