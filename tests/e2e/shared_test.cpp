// Pods of one volume on one mount program: the driver run with
// --share-mounts, targets in the kubelet's layout, each a bind of the
// program's mount at its digest's directory. What two pods share must be the
// mount each would have had alone; what the last one leaves must be nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "node_in_a_box.h"

namespace orvex::e2e {
namespace {

const std::string shared_root = kubelet + "/plugins/csi.orvex.io/shared/";

std::vector<std::string> sharing_args() { return {"--share-mounts", "true", "--kubelet-dir", kubelet}; }

// Pod `pod`'s publish of PersistentVolume `pv`, at the target the kubelet
// gives it: the same volume id, attributes and secrets for every pod.
Volume pod_volume(const std::string& pv, const std::string& bucket, int pod) {
  Volume v = volume(pv, bucket);
  char uid[40];
  std::snprintf(uid, sizeof uid, "5ba7e000-0000-4000-8000-%012d", pod);
  v.target = kubelet + "/pods/" + uid + "/volumes/kubernetes.io~csi/" + pv + "/mount";
  return v;
}

std::vector<Volume> pods_of(const std::string& pv, const std::string& bucket, int n) {
  std::vector<Volume> pods;
  for (int i = 0; i < n; ++i) pods.push_back(pod_volume(pv, bucket, i));
  return pods;
}

// The digest a shared unit is named by, or "" for any other unit.
std::string digest_of(const std::string& unit) {
  static const std::regex shared_unit("orvex-shared-([0-9a-f]{32})\\.service");
  std::smatch match;
  return std::regex_match(unit, match, shared_unit) ? match[1].str() : std::string();
}

std::string directory_of(const std::string& unit) { return shared_root + digest_of(unit); }

std::size_t launches(const Driver& driver) { return count_of(driver.out(), "launching orvex mount"); }

// What `file` reads at every target, one line each, or why not.
std::string read_everywhere(const std::vector<Volume>& pods, const std::string& file) {
  std::vector<std::string> paths;
  for (const Volume& v : pods) paths.push_back(v.target + "/" + file);
  return in_box(R"(for f; do cat "$f" 2>&1 || echo "unreadable: $f"; done)", paths).out;
}

std::string repeated(const std::string& line, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += line;
  return text;
}

std::string credentials_files() { return box_exec({"sh", "-c", "ls /dev/shm | grep orvex-credentials"}).out; }

// The box shares this machine's /var, and a volume without localDir stages
// under /var/lib: give the box a /var/lib of the workdir while it lasts.
class PrivateVarLib {
 public:
  PrivateVarLib() : dir_(work + "/shared-var-lib") {
    std::filesystem::create_directories(dir_);
    mounted_ = box_exec({"mount", "--bind", dir_, "/var/lib"}).ok();
  }
  ~PrivateVarLib() {
    if (mounted_) box_exec({"umount", "-l", "/var/lib"});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateVarLib(const PrivateVarLib&) = delete;
  PrivateVarLib& operator=(const PrivateVarLib&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Through stdin: a secret never goes into an argument vector.
std::string sha256_hex(const std::string& value) {
  const Ran sum = run({"sha256sum"}, value);
  return sum.out.substr(0, sum.out.find(' '));
}

// The argument after `flag` that the stand-in recorded for the mount at `path`.
std::string recorded_after(const std::string& path, const std::string& flag) {
  std::istringstream lines(record_of(path, ".rec"));
  for (std::string line, previous; std::getline(lines, line); previous = line) {
    if (previous == "arg=" + flag && line.starts_with("arg=")) return line.substr(4);
  }
  return "(no " + flag + " recorded for " + path + ")";
}

TEST_F(NodeInABox, SharedTwentyPodsOfOneVolumeRunOneProgramUntilTheLastIsGone) {
  const PrivateVarLib var_lib;
  ASSERT_TRUE(var_lib.mounted());
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-shared-twenty", {{"greeting.txt", "one program for all\n"}}));
  Driver& driver = start_driver("shared-twenty", sharing_args());
  auto node = driver.node();
  std::vector<Volume> pods = pods_of("pv-shared-twenty", "e2e-shared-twenty", 20);
  // The driver chooses the staging directory, so it must clear it too.
  for (Volume& v : pods) v.context.erase("localDir");

  std::vector<long long> publish_ms;
  for (const Volume& v : pods) {
    const auto started = Clock::now();
    ASSERT_TRUE(succeeded(publish(*node, v))) << v.target;
    publish_ms.push_back(millis(Clock::now() - started));
  }
  EXPECT_EQ(launches(driver), 1u);
  const std::vector<std::string> units = orvex_units();
  ASSERT_EQ(units.size(), 1u) << ::testing::PrintToString(units);
  const std::string unit = units.front();
  ASSERT_NE(digest_of(unit), "") << unit;
  const std::string directory = directory_of(unit);
  EXPECT_EQ(mounts_at(directory), 1);
  const std::string staging = recorded_after(directory, "--local");
  EXPECT_TRUE(staging.starts_with("/var/lib/")) << staging;
  EXPECT_TRUE(box_exec({"test", "-d", staging}).ok()) << staging;
  EXPECT_EQ(credentials_files(), "") << "the launch is over; its credentials file must be too";

  // Every pod writes one file; every pod sees all of them.
  std::vector<std::string> targets;
  for (const Volume& v : pods) targets.push_back(v.target);
  const Ran written =
      in_box(R"(i=0; for t; do printf 'pod %s\n' $i >"$t/pod-$i.txt" || exit 1; i=$((i+1)); done)", targets);
  ASSERT_TRUE(written.ok()) << written.err;
  std::vector<std::string> names = {"greeting.txt"};
  for (std::size_t i = 0; i < pods.size(); ++i) names.push_back("pod-" + std::to_string(i) + ".txt");
  std::sort(names.begin(), names.end());
  std::string expected_listing;
  for (const auto& name : names) expected_listing += name + "\n";
  const Ran listed = in_box(R"(for t; do LC_ALL=C ls "$t"; done)", targets);
  EXPECT_EQ(listed.out, repeated(expected_listing, pods.size())) << listed.err;
  EXPECT_EQ(read_everywhere(pods, "pod-7.txt"), repeated("pod 7\n", pods.size()));
  EXPECT_EQ(s3("get", {"e2e-shared-twenty", "pod-19.txt"}).out, "pod 19\n");

  std::vector<long long> unpublish_ms;
  for (std::size_t i = 0; i + 1 < pods.size(); ++i) {
    const auto started = Clock::now();
    EXPECT_TRUE(succeeded(unpublish(*node, pods[i]))) << pods[i].target;
    unpublish_ms.push_back(millis(Clock::now() - started));
    EXPECT_EQ(mounts_at(pods[i].target), 0);
    EXPECT_FALSE(exists(pods[i].target));
  }
  EXPECT_EQ(orvex_units(), units) << "the program went before its last pod";
  EXPECT_EQ(read_at(pods.back().target + "/greeting.txt"), "one program for all\n");
  EXPECT_EQ(read_at(pods.back().target + "/pod-0.txt"), "pod 0\n");

  auto started = Clock::now();
  EXPECT_TRUE(succeeded(unpublish(*node, pods.back())));
  const long long last_ms = millis(Clock::now() - started);
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_EQ(mounts_at(pods.back().target), 0);
  EXPECT_EQ(mounts_at(directory), 0);
  EXPECT_FALSE(exists(directory)) << "shared directory left behind";
  EXPECT_FALSE(box_exec({"test", "-e", staging}).ok()) << "default staging directory left behind: " << staging;
  EXPECT_EQ(credentials_files(), "");

  std::sort(publish_ms.begin() + 1, publish_ms.end());
  std::sort(unpublish_ms.begin(), unpublish_ms.end());
  std::cout << "[   TIME   ] shared publish: first " << publish_ms.front() << " ms, p50 of pods 2..20 "
            << publish_ms[1 + (publish_ms.size() - 1) / 2] << " ms; unpublish p50 of 19 with others left "
            << unpublish_ms[unpublish_ms.size() / 2] << " ms, the last " << last_ms << " ms\n";
}

// Two tenants with different keys never share, nor a read-only pod with a
// read-write one; each gets the mount it would have had alone.
TEST_F(NodeInABox, SharedOnlyWhatIsAlikeTwoSecretsAndReadOnlyApart) {
  const std::string other_key = "E2ESHAREDOTHERKEY", other_secret = "e2e-shared-other-secret-7d1c";
  secret_values = {other_secret};
  ASSERT_TRUE(s3("key", {}, other_key + "\n" + other_secret + "\n").ok());
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-shared-apart", {{"greeting.txt", "apart\n"}}));
  Driver& driver = start_driver("shared-apart", sharing_args());
  auto node = driver.node();
  std::vector<Volume> pods = pods_of("pv-shared-apart", "e2e-shared-apart", 4);
  Volume& writer = pods[0];
  Volume& same_as_writer = pods[1];
  Volume& other_tenant = pods[2];
  other_tenant.secrets = {{"accessKeyID", other_key}, {"secretAccessKey", other_secret}};
  Volume& reader = pods[3];
  reader.mode = v1::VolumeCapability::AccessMode::SINGLE_NODE_READER_ONLY;

  for (const Volume& v : pods) ASSERT_TRUE(succeeded(publish(*node, v))) << v.target;
  EXPECT_EQ(launches(driver), 3u);
  const std::vector<std::string> units = orvex_units();
  EXPECT_EQ(units.size(), 3u) << ::testing::PrintToString(units);
  for (const auto& unit : units) EXPECT_NE(digest_of(unit), "") << unit;
  EXPECT_EQ(read_everywhere(pods, "greeting.txt"), repeated("apart\n", pods.size()));

  const Ran written = in_box("echo 'from the writer' >\"$1\"", {writer.target + "/written.txt"});
  EXPECT_TRUE(written.ok()) << written.err;
  EXPECT_EQ(read_at(same_as_writer.target + "/written.txt"), "from the writer\n");
  const Ran refused = in_box("echo x >\"$1\"", {reader.target + "/from-reader.txt"});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(contains(refused.err, "Read-only file system")) << refused.err;
  const Ran other = in_box("echo 'from the other tenant' >\"$1\"", {other_tenant.target + "/other.txt"});
  EXPECT_TRUE(other.ok()) << other.err;
  EXPECT_EQ(s3("ls", {"e2e-shared-apart"}).out, "greeting.txt\nother.txt\nwritten.txt\n");

  // The other tenant's key reached its own program only: the records hold
  // the SHA-256 of the secret each program got.
  std::vector<std::string> hashes;
  for (const auto& unit : units) {
    std::istringstream lines(record_of(directory_of(unit), ".rec"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("secret_key_sha256=")) hashes.push_back(line.substr(18));
    }
  }
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> expected = {sha256_hex("S3RVER"), sha256_hex("S3RVER"), sha256_hex(other_secret)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes, expected);

  for (const Volume& v : pods) EXPECT_TRUE(succeeded(unpublish(*node, v))) << v.target;
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(shared_root)) << "a shared directory left behind";
}

// A killed shared program leaves every pod's bind dead; each pod's republish
// heals it, and the program is launched again once however many ask at once.
TEST_F(NodeInABox, SharedAKilledProgramIsReplacedOnceAndEveryPodHealsOnItsRepublish) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-shared-heal", {{"greeting.txt", "healed\n"}}));
  Driver& driver = start_driver("shared-heal", sharing_args());
  auto node = driver.node();
  const std::vector<Volume> pods = pods_of("pv-shared-heal", "e2e-shared-heal", 3);
  for (const Volume& v : pods) ASSERT_TRUE(succeeded(publish(*node, v))) << v.target;
  const std::vector<std::string> units = orvex_units();
  ASSERT_EQ(units.size(), 1u);
  const std::string directory = directory_of(units.front());

  ASSERT_NO_FATAL_FAILURE(kill_mount_program(directory));
  for (const Volume& v : pods) {
    EXPECT_TRUE(contains(box_exec({"stat", v.target}).err, "Transport endpoint is not connected")) << v.target;
  }

  // The kubelet republishes every pod again and again. Right after the kill
  // a probe may still be answered from the kernel's attribute cache of the
  // dead mount (about a second) and find it live; a later round heals it, as
  // the kubelet's next republish does.
  for (int round = 0; round < 10 && read_everywhere(pods, "greeting.txt") != repeated("healed\n", pods.size());
       ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::future<grpc::Status>> republished;
    for (const Volume& v : pods) {
      republished.push_back(std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); }));
    }
    for (std::size_t i = 0; i < pods.size(); ++i) EXPECT_TRUE(succeeded(republished[i].get())) << pods[i].target;
  }
  EXPECT_EQ(launches(driver), 2u) << "one launch, then one replacement";
  EXPECT_EQ(orvex_units(), units);
  EXPECT_EQ(read_everywhere(pods, "greeting.txt"), repeated("healed\n", pods.size()));
  // Bound again in place of the dead bind, not on top of it.
  for (const Volume& v : pods) EXPECT_EQ(mounts_at(v.target), 1) << v.target;
  EXPECT_EQ(mounts_at(directory), 1);

  for (const Volume& v : pods) EXPECT_TRUE(succeeded(unpublish(*node, v))) << v.target;
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_FALSE(exists(directory));
}

TEST_F(NodeInABox, SharedTwentyConcurrentPublishesOfANewVolumeLaunchOnce) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-shared-burst", {{"greeting.txt", "all at once\n"}}));
  Driver& driver = start_driver("shared-burst", sharing_args());
  auto node = driver.node();
  const std::vector<Volume> pods = pods_of("pv-shared-burst", "e2e-shared-burst", 20);

  auto started = Clock::now();
  std::vector<std::future<grpc::Status>> published;
  for (const Volume& v : pods) {
    published.push_back(std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); }));
  }
  for (std::size_t i = 0; i < pods.size(); ++i) EXPECT_TRUE(succeeded(published[i].get())) << pods[i].target;
  const long long publish_ms = millis(Clock::now() - started);
  EXPECT_EQ(launches(driver), 1u);
  const std::vector<std::string> units = orvex_units();
  ASSERT_EQ(units.size(), 1u) << ::testing::PrintToString(units);
  EXPECT_EQ(read_everywhere(pods, "greeting.txt"), repeated("all at once\n", pods.size()));

  started = Clock::now();
  std::vector<std::future<grpc::Status>> unpublished;
  for (const Volume& v : pods) {
    unpublished.push_back(std::async(std::launch::async, [&node, vp = &v] { return unpublish(*node, *vp); }));
  }
  for (std::size_t i = 0; i < pods.size(); ++i) EXPECT_TRUE(succeeded(unpublished[i].get())) << pods[i].target;
  const long long unpublish_ms = millis(Clock::now() - started);
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_FALSE(exists(directory_of(units.front())));
  for (const Volume& v : pods) EXPECT_FALSE(exists(v.target)) << v.target;
  std::cout << "[   TIME   ] 20 shared publishes at once " << publish_ms << " ms, their unpublishes at once "
            << unpublish_ms << " ms\n";
}

// The publish of one pod against the unpublish of the last other pod of the
// volume: whichever takes the shared mount first, the publish must end bound
// to a program that serves, never to one stopped under it. Each round swaps
// the two pods, so a round costs a launch only when the unpublish won.
TEST_F(NodeInABox, SharedAPublishRacingTheLastUnpublishNeverLeavesADeadBind) {
  // About a minute: a round took 0.65 s on the box with two busy cores, and
  // 150 rounds saw both sides win (113 unpublishes, 37 publishes first).
  constexpr int rounds = 90;
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-shared-race", {{"greeting.txt", "raced\n"}}));
  Driver& driver = start_driver("shared-race", sharing_args());
  auto node = driver.node();
  const std::vector<Volume> pods = pods_of("pv-shared-race", "e2e-shared-race", 2);
  const Volume* last = &pods[0];
  const Volume* next = &pods[1];
  ASSERT_TRUE(succeeded(publish(*node, *last)));

  const auto started = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto unpublished = std::async(std::launch::async, [&node, last] { return unpublish(*node, *last); });
    auto published = std::async(std::launch::async, [&node, next] { return publish(*node, *next); });
    ASSERT_TRUE(succeeded(unpublished.get()));
    ASSERT_TRUE(succeeded(published.get()));
    const Ran after = in_box(R"(if mountpoint -q "$1" 2>/dev/null; then echo "still mounted: $1"; fi
                                cat "$2/greeting.txt" 2>&1)",
                             {last->target, next->target});
    ASSERT_EQ(after.out, "raced\n");
    std::swap(last, next);
  }
  const long long race_ms = millis(Clock::now() - started);
  const std::size_t stops = count_of(driver.out(), "stopped a shared mount that no target uses");
  EXPECT_EQ(launches(driver), 1 + stops) << "a launch for each time the unpublish won, no more";
  ASSERT_TRUE(succeeded(unpublish(*node, *last)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  std::cout << "[   TIME   ] " << rounds << " races in " << race_ms << " ms (" << race_ms / rounds
            << " ms a round); the unpublish won " << stops << ", the publish " << rounds - stops << "\n";
}

// A pod author's values in a shared publish reach systemd untouched, and the
// unit and the directory are named by the digest alone.
TEST_F(NodeInABox, SharedHostileValuesReachSystemdUntouchedAndNameNothing) {
  // With X set for every unit, a value that systemd expanded would show it.
  ASSERT_TRUE(box_exec({"systemctl", "set-environment", "X=expanded"}).ok());
  struct Unset {
    ~Unset() { box_exec({"systemctl", "unset-environment", "X"}); }
  } unset;
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-shared-hostile", {{"$X/file.txt", "kept\n"}}));
  Driver& driver = start_driver("shared-hostile", sharing_args());
  auto node = driver.node();
  const std::string pv = "pv $X ${X}$$ %n %i";
  std::vector<Volume> pods = pods_of(pv, "e2e-shared-hostile", 2);
  for (Volume& v : pods) {
    v.id = "vol $X ${X}$$ %n\n[Service]\nExecStopPost=/bin/sh -c \"id > /run/pwned\"";
    v.context["prefix"] = "$X";
    v.context["agent"] = "a $X ${X} $$ $ %n b$";
    v.context["localDir"] = kubelet + "/plugins/orvex/staging/$X %n";
  }

  for (const Volume& v : pods) ASSERT_TRUE(succeeded(publish(*node, v))) << v.target;
  EXPECT_EQ(launches(driver), 1u);
  const std::vector<std::string> units = orvex_units();
  ASSERT_EQ(units.size(), 1u) << ::testing::PrintToString(units);
  const std::string digest = digest_of(units.front());
  ASSERT_NE(digest, "") << units.front();
  std::vector<std::string> shared;
  for (const auto& entry : std::filesystem::directory_iterator(shared_root)) shared.push_back(entry.path().filename());
  EXPECT_EQ(shared, std::vector<std::string>{digest});

  const std::string directory = directory_of(units.front());
  EXPECT_EQ(recorded_after(directory, "--agent"), "a $X ${X} $$ $ %n b$");
  EXPECT_EQ(recorded_after(directory, "--local"), kubelet + "/plugins/orvex/staging/$X %n");
  EXPECT_TRUE(contains(record_of(directory, ".rec"), "\narg=e2e-shared-hostile/$X/\n"));
  EXPECT_EQ(read_everywhere(pods, "file.txt"), repeated("kept\n", pods.size()));

  const Ran file = box_exec({"cat", "/run/systemd/transient/" + units.front()});
  ASSERT_TRUE(file.ok()) << file.err;
  EXPECT_TRUE(contains(file.out, "\nDescription=Orvex mount orvex-shared-" + digest + "\n")) << file.out;
  for (const char* part : {"vol ", "pv ", "ExecStopPost", "expanded", "pwned"}) {
    EXPECT_FALSE(contains(file.out, part)) << part << " in\n" << file.out;
  }
  // The newline of the volume id cannot start a log line of its own.
  std::istringstream log(driver.out());
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(line.starts_with("20")) << "a log line that is not a record: " << line;
  }

  for (const Volume& v : pods) EXPECT_TRUE(succeeded(unpublish(*node, v))) << v.target;
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_FALSE(exists(directory));
  EXPECT_FALSE(box_exec({"test", "-e", "/run/pwned"}).ok()) << "the injected command ran";
}

}  // namespace
}  // namespace orvex::e2e
