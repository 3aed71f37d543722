// The Mounter with shared mounts on, against the recording fake host: which
// units start and stop, what is bound where, and what a racing publish and
// unpublish leave on the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "fake_host.h"
#include "kubelet/target.h"
#include "mounter/mounter.h"
#include "mounter/publish.h"
#include "mounter/unit_name.h"
#include "test_support.h"

namespace orvex::mounter {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHost;
using test_support::Gate;
using Strings = std::vector<std::string>;

const std::string program = "/opt/orvex/bin/orvex";
const std::string volume = "pv-data";
const std::string access_key = "test-access-key-not-real";
const std::string secret_key = "test-secret-key-not-real";

// The second argument of the mount program: where it mounts.
std::string launched_at(const Strings& argv) {
  const auto at = std::find(argv.begin(), argv.end(), program);
  return at + 2 < argv.end() ? *(at + 2) : std::string();
}

class SharedMountsTest : public ::testing::Test {
 protected:
  void SetUp() override { make(true); }

  void make(bool share_mounts, const std::function<void(Mounter::Options&)>& change = {}) {
    mounter.reset();
    auto fake = std::make_unique<FakeHost>();
    host = fake.get();
    auto events = fake->table_events();
    Mounter::Options options{.orvex_path = program, .use_nsenter = false, .ready_timeout = 10s};
    options.share_mounts = share_mounts;
    options.kubelet_dir = kubelet_dir;
    options.host_files = host_files;
    if (change) change(options);
    mounter = std::make_unique<Mounter>(std::move(fake), std::move(events), std::move(options));
    behave_like_a_node();
  }

  // A launch mounts at its directory; a bind mounts the source's file system
  // at the target; an umount takes every mount at its path away. Each new
  // mount answers.
  void behave_like_a_node() {
    host->on_run("systemd-run", [this](const Strings& argv) {
      const std::string at = launched_at(argv);
      host->add_mount(at);
      host->set_live(at, true);
    });
    host->on_run("mount", [this](const Strings& argv) { bind(argv); });
    host->on_run("umount", [this](const Strings& argv) { host->remove_mount(argv.back()); });
  }
  void bind(const Strings& argv) {
    const std::string& from = argv[argv.size() - 2];
    const std::string& to = argv.back();
    if (const auto device = host->device_at(from)) {
      host->add_mount(to, device);
      host->set_live(to, true);
    }
  }

  std::string target(const std::string& pod) const { return kubelet::target_path(kubelet_dir, pod, volume); }

  static PublishParams request(std::string target_path, std::map<std::string, std::string> context = {}) {
    context.emplace("bucketName", "b");
    PublishParams params{"vol-1", std::move(target_path), std::move(context), {}, false};
    params.secrets = {{"accessKeyID", access_key}, {"secretAccessKey", secret_key}};
    return params;
  }

  // What the Mounter asked of the node, in unit terms: "start U", "stop U",
  // "kill U", "umount T", "umount -l T", "bind S T".
  Strings actions() const {
    Strings out;
    for (const auto& words : host->argvs()) {
      if (words[0] == "systemd-run") {
        out.push_back("start " + words[1].substr(std::string("--unit=").size()));
      } else if (words[0] == "systemctl" && (words[1] == "stop" || words[1] == "kill")) {
        out.push_back(words[1] + " " + words.back().substr(0, words.back().size() - std::string(".service").size()));
      } else if (words[0] == "umount") {
        out.push_back(words.size() == 3 ? "umount -l " + words[2] : "umount " + words[1]);
      } else if (words[0] == "mount" && words[1] == "--bind") {
        out.push_back("bind " + words[3] + " " + words[4]);
      } else {
        out.push_back(words[0] + " " + words[1]);
      }
    }
    return out;
  }
  // The actions from the `from`-th on.
  Strings actions_since(std::size_t from) const {
    const Strings all = actions();
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }

  // Publishes the first target and learns the shared unit and directory
  // from its launch.
  void publish_first(const std::string& first) {
    ASSERT_EQ(mounter->mount(request(first)), std::nullopt);
    const Strings done = actions();
    ASSERT_EQ(done.size(), 2u) << ::testing::PrintToString(done);
    unit = done[0].substr(std::string("start ").size());
    const auto digest = shared_unit_digest(unit);
    ASSERT_TRUE(digest) << unit;
    shared = kubelet::shared_directory(kubelet_dir, *digest);
  }

  // The shared directory of the unit that "start U" started.
  std::string shared_directory_of(const std::string& start) const {
    return kubelet::shared_directory(kubelet_dir,
                                     shared_unit_digest(start.substr(std::string("start ").size())).value_or("?"));
  }

  // Whether `t` is a mount of the program at the shared directory now.
  bool bound_to_program(const std::string& t) const {
    const auto at_shared = host->device_at(shared);
    return at_shared && host->device_at(t) == at_shared;
  }

  test_support::TempDir dir;
  const std::string kubelet_dir = dir / "kubelet";
  const std::string host_files = dir / "host";
  test_support::LogCapture logs;
  FakeHost* host = nullptr;
  std::unique_ptr<Mounter> mounter;
  std::string unit;    // the shared unit, once publish_first has run
  std::string shared;  // its directory
};

std::string text_of(const std::optional<MountError>& error) { return error ? to_string(*error) : "success"; }

// --- publish -------------------------------------------------------------------

TEST_F(SharedMountsTest, FirstPublishLaunchesAtTheSharedDirectoryAndLaterOnesOnlyBind) {
  const std::string first = target("pod-a");
  const std::string second = target("pod-b");
  publish_first(first);

  EXPECT_EQ(actions(), (Strings{"start " + unit, "bind " + shared + " " + first}));
  const auto launch = host->runs().front();
  EXPECT_EQ(launched_at(launch.argv), shared);
  // The credentials reach the program as they do unshared: through a file.
  EXPECT_NE(launch.environment_file.find(secret_key), std::string::npos);
  for (const auto& word : launch.argv) EXPECT_EQ(word.find(secret_key), std::string::npos) << word;
  EXPECT_TRUE(bound_to_program(first));

  ASSERT_EQ(mounter->mount(request(second)), std::nullopt);
  EXPECT_EQ(actions_since(2), Strings{"bind " + shared + " " + second});
  EXPECT_TRUE(bound_to_program(second));
  const auto events = host->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const test_support::Event& event) { return event.op == "write_private_file"; }),
            1);

  // A live bind is published already.
  ASSERT_EQ(mounter->mount(request(first)), std::nullopt);
  EXPECT_EQ(actions().size(), 3u);
}

// Alike in all but the pod: pod information never splits a shared mount.
TEST_F(SharedMountsTest, PodsOfDifferentServiceAccountsStillShare) {
  const std::string first = target("pod-a");
  publish_first(first);
  ASSERT_EQ(mounter->mount(request(target("pod-b"), {{"csi.storage.k8s.io/pod.name", "b"},
                                                     {"csi.storage.k8s.io/serviceAccount.name", "other"}})),
            std::nullopt);
  EXPECT_EQ(actions_since(2), Strings{"bind " + shared + " " + target("pod-b")});
}

// The shared program died: the first target to republish replaces it once,
// every other target only binds again.
TEST_F(SharedMountsTest, ADeadSharedProgramIsReplacedOnceThenEachTargetRebinds) {
  int replaced = 0;
  make(true, [&](Mounter::Options& options) { options.on_replaced = [&](ReplaceCause) { ++replaced; }; });
  const std::string first = target("pod-a");
  const std::string second = target("pod-b");
  publish_first(first);
  ASSERT_EQ(mounter->mount(request(second)), std::nullopt);
  for (const auto& path : {shared, first, second}) host->set_live(path, false);

  const std::size_t before = actions().size();
  ASSERT_EQ(mounter->mount(request(first)), std::nullopt);
  EXPECT_EQ(actions_since(before), (Strings{"umount -l " + first, "stop " + unit_name(first), "umount -l " + shared,
                                            "stop " + unit, "start " + unit, "bind " + shared + " " + first}));
  EXPECT_TRUE(bound_to_program(first));

  const std::size_t after_first = actions().size();
  ASSERT_EQ(mounter->mount(request(second)), std::nullopt);
  EXPECT_EQ(actions_since(after_first),
            (Strings{"umount -l " + second, "stop " + unit_name(second), "bind " + shared + " " + second}));
  EXPECT_TRUE(bound_to_program(second));
  EXPECT_EQ(replaced, 1);
}

// Mounts that must not share publish exactly as with the switch off: the
// same command lines, element for element.
TEST_F(SharedMountsTest, PublishesThatMustNotShareKeepTheirOwnProgram) {
  struct Case {
    std::string name;
    std::string target;
    std::map<std::string, std::string> context;
    bool share_mounts = true;
  };
  const std::vector<Case> cases = {
      {"the switch off", target("pod-a"), {}, false},
      {"a volume that says shareMount false", target("pod-a"), {{"shareMount", "false"}}},
      {"an inline ephemeral volume", target("pod-a"), {{"csi.storage.k8s.io/ephemeral", "true"}}},
      {"a target outside the kubelet directory", dir / "elsewhere/pods/pod-a/volumes/kubernetes.io~csi/pv/mount", {}},
      {"a target one level below the kubelet layout", target("pod-a") + "/inner", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    ASSERT_EQ(mounter->mount(request(c.target, c.context)), std::nullopt);
    const auto unshared = host->argvs();
    EXPECT_EQ(actions(), Strings{"start " + unit_name(c.target)});

    make(c.share_mounts);
    ASSERT_EQ(mounter->mount(request(c.target, c.context)), std::nullopt);
    EXPECT_EQ(host->argvs(), unshared);
    EXPECT_EQ(launched_at(host->argvs().front()), c.target);
  }
}

// --- unpublish -------------------------------------------------------------------

TEST_F(SharedMountsTest, TheProgramStaysWhileATargetIsBoundAndGoesWithTheLast) {
  const std::string first = target("pod-a");
  const std::string second = target("pod-b");
  publish_first(first);
  ASSERT_EQ(mounter->mount(request(second)), std::nullopt);
  const std::string staging = host_files + default_staging_directory(shared);
  host->add_directory(staging);
  host->add_directory(staging + "/cache");

  std::size_t before = actions().size();
  ASSERT_EQ(mounter->unmount("vol-1", first), std::nullopt);
  EXPECT_EQ(actions_since(before), Strings{"umount " + first});
  EXPECT_FALSE(host->has_directory(first));
  EXPECT_TRUE(bound_to_program(second));
  EXPECT_TRUE(host->has_directory(staging));

  before = actions().size();
  ASSERT_EQ(mounter->unmount("vol-1", second), std::nullopt);
  EXPECT_EQ(actions_since(before), (Strings{"umount " + second, "stop " + unit, "umount " + shared}));
  EXPECT_FALSE(host->device_at(shared));
  for (const auto& gone : {second, shared, staging, staging + "/cache"}) EXPECT_FALSE(host->has_directory(gone)) << gone;

  // Unpublished twice: nothing left to do.
  before = actions().size();
  ASSERT_EQ(mounter->unmount("vol-1", second), std::nullopt);
  EXPECT_EQ(actions_since(before), Strings{"stop " + unit_name(second)});
}

// The upgrade path both ways: a program of the target's own, left from before
// sharing, is unpublished as before with the switch on; a bind of a shared
// mount, left from before the switch went off, is unbound with it off.
TEST_F(SharedMountsTest, UnpublishAnswersWhatTheOtherSettingLeft) {
  const std::string own = target("pod-a");
  host->add_directory(own);
  host->add_mount(own);
  ASSERT_EQ(mounter->unmount("vol-1", own), std::nullopt);
  EXPECT_EQ(actions(), (Strings{"stop " + unit_name(own), "umount " + own}));
  EXPECT_FALSE(host->has_directory(own));

  const std::string bound = target("pod-b");
  make(true);
  publish_first(bound);
  make(false);
  host->add_directory(shared);
  host->add_directory(bound);
  const auto device = host->add_mount(shared);
  host->add_mount(bound, device);
  ASSERT_EQ(mounter->unmount("vol-1", bound), std::nullopt);
  EXPECT_EQ(actions(), (Strings{"umount " + bound, "stop " + unit, "umount " + shared}));
  EXPECT_FALSE(host->has_directory(shared));
}

// --- the call's time -------------------------------------------------------------

TEST_F(SharedMountsTest, ACallersDeadlineBoundsTheSharedSteps) {
  const std::string first = target("pod-a");
  host->on_run("systemd-run", [this](const Strings& argv) {
    std::this_thread::sleep_for(60ms);
    host->add_mount(launched_at(argv));
  });
  // Killed at what was left of the call's time, as the runner kills it.
  host->on_run("mount", [](const Strings&) { std::this_thread::sleep_for(100ms); });
  host->time_out("mount");

  const auto error = mounter->mount(request(first), Mounter::Call{{}, std::chrono::steady_clock::now() + 150ms});

  ASSERT_TRUE(error && std::holds_alternative<OutOfTime>(*error)) << text_of(error);
  EXPECT_TRUE(to_string(*error).starts_with("the call's time ran out while binding the shared mount: "))
      << to_string(*error);
  const Strings done = actions();
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(done[1], "bind " + shared_directory_of(done[0]) + " " + first);
  const auto runs = host->runs();
  EXPECT_LE(runs[0].bound, 150ms);
  EXPECT_LE(runs[1].bound, 90ms);
  EXPECT_FALSE(host->device_at(first));
}

TEST_F(SharedMountsTest, ACallQueuedBehindItsSharedMountEndsAtItsDeadline) {
  Gate launching;
  Gate release;
  host->on_run("systemd-run", [&](const Strings& argv) {
    launching.open();
    release.wait();
    host->add_mount(launched_at(argv));
  });
  std::thread first([&] { EXPECT_EQ(mounter->mount(request(target("pod-a"))), std::nullopt); });
  launching.wait();

  const auto error = mounter->mount(request(target("pod-b")), Mounter::Call{{}, std::chrono::steady_clock::now() + 50ms});
  release.open();
  first.join();

  ASSERT_TRUE(error && std::holds_alternative<OutOfTime>(*error)) << text_of(error);
  EXPECT_EQ(to_string(*error), "the call's time ran out while waiting for the shared mount");
  EXPECT_EQ(actions().size(), 2u);  // the first call's start and bind
}

// --- a publish racing the last unpublish ------------------------------------------

// The unpublish of the last target holds the shared mount while it stops it:
// the publish then launches a program of its own rather than bind a stopped one.
TEST_F(SharedMountsTest, APublishQueuedBehindTheLastUnpublishLaunchesAgain) {
  const std::string leaving = target("pod-a");
  const std::string coming = target("pod-b");
  publish_first(leaving);
  Gate unpublishing;
  Gate coming_looked;
  std::atomic<std::thread::id> publisher;
  host->on_run("umount", [&](const Strings& argv) {
    if (argv.back() == leaving) {
      unpublishing.open();
      coming_looked.wait();
    }
    host->remove_mount(argv.back());
  });
  // The publish's first look at its target: next it queues for the shared mount.
  host->on_mounted_at_from(1, [&] {
    if (std::this_thread::get_id() == publisher.load()) coming_looked.open();
  });
  const std::size_t before = actions().size();

  std::thread unpublish([&] { EXPECT_EQ(mounter->unmount("vol-1", leaving), std::nullopt); });
  unpublishing.wait();
  std::thread publish([&] {
    publisher = std::this_thread::get_id();
    EXPECT_EQ(mounter->mount(request(coming)), std::nullopt);
  });
  unpublish.join();
  publish.join();

  EXPECT_EQ(actions_since(before), (Strings{"umount " + leaving, "stop " + unit, "umount " + shared, "start " + unit,
                                            "bind " + shared + " " + coming}));
  EXPECT_TRUE(bound_to_program(coming));
}

// The publish binds first: the unpublish then finds a target still bound and
// leaves the program.
TEST_F(SharedMountsTest, AnUnpublishQueuedBehindABindLeavesTheProgram) {
  const std::string leaving = target("pod-a");
  const std::string coming = target("pod-b");
  publish_first(leaving);
  Gate unpublish_looked;
  std::atomic<std::thread::id> unpublisher;
  host->on_run("mount", [&](const Strings& argv) {
    unpublish_looked.wait();
    bind(argv);
  });
  const std::size_t before = actions().size();

  std::thread publish([&] { EXPECT_EQ(mounter->mount(request(coming)), std::nullopt); });
  // Once the bind is under way, the unpublish finds out which shared mount
  // its target is of, and queues for it.
  while (actions().size() == before) std::this_thread::yield();
  std::thread unpublish([&] {
    unpublisher = std::this_thread::get_id();
    EXPECT_EQ(mounter->unmount("vol-1", leaving), std::nullopt);
  });
  const auto unpublish_looked_up = [&] {
    const auto events = host->events();
    return std::any_of(events.begin(), events.end(), [&](const test_support::Event& event) {
      return event.op == "list_directory" && event.thread == unpublisher.load();
    });
  };
  while (!unpublish_looked_up()) std::this_thread::yield();
  unpublish_looked.open();
  publish.join();
  unpublish.join();

  EXPECT_EQ(actions_since(before), (Strings{"bind " + shared + " " + coming, "umount " + leaving}));
  EXPECT_TRUE(bound_to_program(coming));
}

// Whatever the threads do, a publish that meets the last unpublish of its
// shared mount ends bound to a running program.
TEST_F(SharedMountsTest, APublishRacingTheLastUnpublishNeverEndsOnAStoppedProgram) {
  std::string leaving = target("pod-a");
  std::string coming = target("pod-b");
  publish_first(leaving);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::thread unpublish([&] { EXPECT_EQ(mounter->unmount("vol-1", leaving), std::nullopt); });
    std::thread publish([&] { EXPECT_EQ(mounter->mount(request(coming)), std::nullopt); });
    unpublish.join();
    publish.join();
    ASSERT_TRUE(bound_to_program(coming));
    ASSERT_FALSE(host->device_at(leaving));
    std::swap(leaving, coming);
  }
}

// --- faults found, left disabled until mounter_shared.cpp is fixed ---------------

// A first publish whose bind fails has launched a program that no target
// uses; if the pod goes, no unpublish ever finds it (the target is no bind),
// and the unit runs on. It should be stopped under the digest's lock when no
// other target is bound to it, as the last unpublish would.
TEST_F(SharedMountsTest, AFailedFirstBindLeavesNoProgramWithoutTargets) {
  const std::string first = target("pod-a");
  host->fail("mount", "mount exited with exit status: 32: mount: permission denied");

  const auto error = mounter->mount(request(first));

  ASSERT_TRUE(error && std::holds_alternative<HostCommand>(*error)) << text_of(error);
  const Strings done = actions();
  ASSERT_GE(done.size(), 2u);
  const std::string u = done[0].substr(std::string("start ").size());
  const std::string s = shared_directory_of(done[0]);
  EXPECT_EQ(done, (Strings{"start " + u, "bind " + s + " " + first, "stop " + u, "umount " + s}));
  EXPECT_FALSE(host->device_at(s));
}

// The unpublish of a dead bind learns its shared mount's device, then queues
// for the digest while another target's republish replaces the program: the
// replacement has a new device, no target is on the old one, and the
// unpublish stops the new program under the target just bound to it. The
// unpublish must decide on the device at the shared directory once it holds
// the digest's lock.
TEST_F(SharedMountsTest, AnUnpublishOfAnOldBindLeavesTheReplacementRunning) {
  const std::string leaving = target("pod-a");
  const std::string healing = target("pod-b");
  publish_first(leaving);
  ASSERT_EQ(mounter->mount(request(healing)), std::nullopt);
  for (const auto& path : {shared, leaving, healing}) host->set_live(path, false);
  Gate replacing;
  Gate unpublish_looked;
  host->on_probe([&](const std::string& path) {
    if (path != shared) return;
    replacing.open();
    unpublish_looked.wait();
  });
  const std::size_t before = actions().size();

  // The republish holds the digest's lock, about to replace its dead program.
  std::thread heal([&] { EXPECT_EQ(mounter->mount(request(healing)), std::nullopt); });
  replacing.wait();
  std::thread unpublish([&] { EXPECT_EQ(mounter->unmount("vol-1", leaving), std::nullopt); });
  const auto asked_of_shared = [&] {
    const auto asked = host->device_questions();
    return std::find(asked.begin(), asked.end(), Strings{shared}) != asked.end();
  };
  while (!asked_of_shared()) std::this_thread::yield();
  unpublish_looked.open();
  heal.join();
  unpublish.join();

  EXPECT_EQ(actions_since(before), (Strings{"umount -l " + healing, "stop " + unit_name(healing), "umount -l " + shared,
                                            "stop " + unit, "start " + unit, "bind " + shared + " " + healing,
                                            "umount " + leaving}));
  EXPECT_TRUE(bound_to_program(healing));
}

}  // namespace
}  // namespace orvex::mounter
