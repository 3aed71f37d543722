#include "mounter/mounter.h"
#include "mounter/unit_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fake_host.h"
#include "test_support.h"

namespace orvex::mounter {
namespace {

using namespace std::chrono_literals;
using test_support::FakeHost;
using test_support::Gate;
using Strings = std::vector<std::string>;

const std::string program = "/opt/orvex/bin/orvex";
const Strings nsenter = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};
const std::string access_key = "test-access-key-not-real";
const std::string secret_key = "test-secret-key-not-real";

Strings prefixed(const Strings& argv) {
  Strings out = nsenter;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Strings main_pid_query(const std::string& unit) {
  return prefixed({"systemctl", "show", "-p", "MainPID", "--value", unit + ".service"});
}

std::string info(const std::string& rest) { return "INFO orvex_csi_driver::mounter: " + rest; }
std::string warn(const std::string& rest) { return "WARN orvex_csi_driver::mounter: " + rest; }

// The target of a systemd-run line: the mount program's second argument.
std::string launched_target(const Strings& argv) {
  const auto at = std::find(argv.begin(), argv.end(), program);
  return at + 2 < argv.end() ? *(at + 2) : std::string();
}

// Spins until `done` holds. Only for state that nothing can signal, such as
// the reference count of a per-target lock that shows a request has queued.
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

class MounterTest : public ::testing::Test {
 protected:
  void SetUp() override { make(false); }

  static Mounter::Options options(bool use_nsenter, std::chrono::nanoseconds ready_timeout = 10s) {
    return {.orvex_path = program, .use_nsenter = use_nsenter, .ready_timeout = ready_timeout};
  }

  void make(bool use_nsenter, std::chrono::nanoseconds ready_timeout = 10s) {
    mounter.reset();
    auto fake = std::make_unique<FakeHost>();
    host = fake.get();
    auto events = fake->table_events();
    mounter = std::make_unique<Mounter>(std::move(fake), std::move(events), options(use_nsenter, ready_timeout));
  }

  // A Mounter made with the test's defaults as `change` changes them.
  void remake(const std::function<void(Mounter::Options&)>& change) {
    mounter.reset();
    auto fake = std::make_unique<FakeHost>();
    host = fake.get();
    auto events = fake->table_events();
    Mounter::Options changed = options(false);
    change(changed);
    mounter = std::make_unique<Mounter>(std::move(fake), std::move(events), std::move(changed));
  }

  // The mount shows up as soon as its unit has been launched.
  void mount_on_launch(std::function<void(const std::string&)> before = {}) {
    host->on_run("systemd-run", [this, before](const Strings& argv) {
      const std::string t = launched_target(argv);
      if (before) before(t);
      host->add_mount(t);
    });
  }

  static PublishParams request(std::string target, std::map<std::string, std::string> context = {{"bucketName", "b"}}) {
    return PublishParams{"vol-1", std::move(target), std::move(context), {}, false};
  }

  std::vector<std::string> runs_of(const std::string& command) const {
    std::vector<std::string> targets;
    for (const auto& run : host->runs()) {
      if (FakeHost::command_of(run.argv) == command) targets.push_back(run.argv.back());
    }
    return targets;
  }

  // What the Mounter asked of the node, a few words per command, in unit
  // terms: "start U", "stop U", "kill U", "umount T", "umount -l T". The
  // lines themselves are the systemd layer's to build and test.
  Strings actions() const {
    Strings out;
    for (const auto& argv : host->argvs()) {
      const std::size_t at = argv.size() > 9 && argv[0] == "nsenter" ? 9 : 0;
      const Strings words(argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end());
      if (words[0] == "systemd-run") {
        out.push_back("start " + words[1].substr(std::string("--unit=").size()));
      } else if (words[0] == "systemctl" && (words[1] == "stop" || words[1] == "kill")) {
        out.push_back(words[1] + " " + words.back().substr(0, words.back().size() - std::string(".service").size()));
      } else if (words[0] == "umount") {
        out.push_back(words.size() == 3 ? "umount -l " + words[2] : "umount " + words[1]);
      } else {
        out.push_back(words[0] + " " + words[1]);
      }
    }
    return out;
  }

  // The mount program's command line as the launch gave it to systemd: the
  // elements after the program path.
  Strings program_args() const {
    for (const auto& argv : host->argvs()) {
      const auto at = std::find(argv.begin(), argv.end(), program);
      if (at != argv.end()) return Strings(at + 1, argv.end());
    }
    return {};
  }

  // How often the Mounter asked whether its target is mounted.
  int questions() const { return static_cast<int>(host->questions().size()); }

  test_support::TempDir dir;
  test_support::LogCapture logs;
  FakeHost* host = nullptr;
  std::unique_ptr<Mounter> mounter;
};

std::string text_of(const std::optional<MountError>& error) { return error ? to_string(*error) : "success"; }

// --- publish ---------------------------------------------------------------

TEST_F(MounterTest, AlreadyMountedAndLiveDoesNothing) {
  const std::string target = dir / "pods/p1/mount";
  host->add_mount(target);

  EXPECT_EQ(mounter->mount(request(target, {{"bucketName", "other"}, {"region", "x"}})), std::nullopt);

  EXPECT_TRUE(host->runs().empty());
  EXPECT_FALSE(host->has_directory(target));
  EXPECT_EQ(logs.lines(), Strings{info("already mounted; nothing to do target=" + target)});
}

TEST_F(MounterTest, StaleMountIsDetachedAndRelaunchedEvenIfLazyUmountFails) {
  make(true);
  const std::string target = dir / "new parents/p 1/mount";
  const std::string unit = unit_name(target);
  const std::string umount_error = "nsenter exited with exit status: 32: umount: not mounted";
  host->add_mount(target);
  host->set_live(target, false);
  host->fail("umount", umount_error);
  // A unit that is gone already is the usual case; nothing to report.
  host->fail("systemctl", "nsenter exited with exit status: 5: Unit " + unit + ".service not loaded.");
  mount_on_launch();

  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);

  // The stale unit is stopped after the detach: a hung mount program would
  // otherwise keep the unit name the relaunch needs.
  EXPECT_EQ(actions(), (Strings{"umount -l " + target, "stop " + unit, "start " + unit}));
  for (const auto& argv : host->argvs()) EXPECT_EQ(argv.front(), "nsenter");
  EXPECT_EQ(logs.lines(), (Strings{
                              warn("stale mount present; detaching before remount target=" + target + " unit=" +
                                   unit + " error=Transport endpoint is not connected (os error 107)"),
                              warn("lazy umount of stale mount failed target=" + target + " error=" + umount_error),
                              info("launching orvex mount volume=vol-1 bucket=b target=" + target + " unit=" + unit),
                              info("mount is ready target=" + target),
                          }));

  EXPECT_TRUE(host->has_directory(target));
}

TEST_F(MounterTest, LaunchPassesCredentialsOnlyThroughAnEnvironmentFileOfOurOwn) {
  const std::string target = dir / "mnt/data";
  const std::string unit = unit_name(target);
  mount_on_launch();
  PublishParams params = request(target, {{"bucketName", "data"}, {"prefix", "team"}, {"endpointUrl", "https://e"}});
  params.secrets = {{"accessKeyID", access_key}, {"secretAccessKey", secret_key}, {"sessionToken", ""}};

  EXPECT_EQ(mounter->mount(params), std::nullopt);

  const auto runs = host->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(actions(), Strings{"start " + unit});
  // The endpoint is no secret: systemd shows it with the unit. The keys go
  // only through a file of our own.
  EXPECT_THAT(runs[0].argv, ::testing::Contains("--setenv=ORVEX_ENDPOINT=https://e"));
  EXPECT_EQ(program_args(), (Strings{"data/team/", target, "-f", "--local", "/var/lib/orvex/staging/" + unit,
                                     "--endpoint-url", "https://e"}));
  const auto file_arg = std::find_if(runs[0].argv.begin(), runs[0].argv.end(), [](const std::string& arg) {
    return arg.starts_with("--property=EnvironmentFile=");
  });
  ASSERT_NE(file_arg, runs[0].argv.end());
  // A private file, named to systemd by its host path, and gone once the
  // publish is over.
  const std::string file = file_arg->substr(std::string("--property=EnvironmentFile=").size());
  EXPECT_EQ(runs[0].environment_file,
            "ORVEX_ACCESS_KEY=\"" + access_key + "\"\nORVEX_SECRET_KEY=\"" + secret_key + "\"\n");
  EXPECT_FALSE(host->has_private_file(file));
  for (const auto& element : runs[0].argv) {
    EXPECT_EQ(element.find(access_key), std::string::npos);
    EXPECT_EQ(element.find(secret_key), std::string::npos);
  }
  EXPECT_EQ(logs.text().find(access_key), std::string::npos);
  EXPECT_EQ(logs.text().find(secret_key), std::string::npos);
  EXPECT_EQ(logs.lines().front(),
            info("launching orvex mount volume=vol-1 bucket=data target=" + target + " unit=" + unit));
}

TEST_F(MounterTest, TheOperatorsBoundsLaunchWithEachOneAVolumeSetsInItsPlace) {
  remake([](Mounter::Options& options) {
    options.unit_limits = {.memory_max = "1G", .cpu_quota = "100%", .slice = "orvex.slice"};
  });
  mount_on_launch();
  const std::string target = dir / "mnt/data";
  const std::string unit = unit_name(target);

  EXPECT_EQ(mounter->mount(request(target, {{"bucketName", "b"}, {"memoryMax", "256M"}, {"tasksMax", "64"}})),
            std::nullopt);

  EXPECT_EQ(actions(), Strings{"start " + unit});
  const Strings launch = host->argvs().front();
  for (const std::string bound : {"--slice=orvex.slice", "--property=MemoryMax=256M", "--property=CPUQuota=100%",
                                  "--property=TasksMax=64"}) {
    EXPECT_THAT(launch, ::testing::Contains(bound));
  }
  EXPECT_THAT(launch, ::testing::Not(::testing::Contains("--property=MemoryMax=1G")));
}

// The operator's switch confines every unit; a volume's hardenUnit decides
// for its own.
TEST_F(MounterTest, TheOperatorsConfinementLaunchesUnlessTheVolumeTurnsItOff) {
  remake([](Mounter::Options& options) { options.confined = true; });
  mount_on_launch();
  const std::string confined = dir / "mnt/confined";
  const std::string free = dir / "mnt/free";

  EXPECT_EQ(mounter->mount(request(confined, {{"bucketName", "b"}})), std::nullopt);
  EXPECT_EQ(mounter->mount(request(free, {{"bucketName", "b"}, {"hardenUnit", "false"}})), std::nullopt);

  EXPECT_EQ(actions(), (Strings{"start " + unit_name(confined), "start " + unit_name(free)}));
  const std::vector<Strings> argvs = host->argvs();
  for (const auto& property : systemd::confinement_properties()) {
    EXPECT_THAT(argvs[0], ::testing::Contains("--property=" + property));
    EXPECT_THAT(argvs[1], ::testing::Not(::testing::Contains("--property=" + property)));
  }
}

TEST_F(MounterTest, UnanswerableMountQuestionFailsBeforeAnythingChanges) {
  const std::string target = dir / "t";
  host->fail_mounted_at_call(1, io_error_from_errno(EACCES));

  const auto error = mounter->mount(request(target));

  EXPECT_EQ(text_of(error), to_string(io_error_from_errno(EACCES)));
  EXPECT_TRUE(error && std::holds_alternative<Io>(*error));
  EXPECT_TRUE(host->runs().empty());
  EXPECT_FALSE(host->has_directory(target));
}

TEST_F(MounterTest, DirectoryThatCannotBeCreatedIsIo) {
  host->fail_make_directories(io_error_from_errno(ENOTDIR));
  const auto error = mounter->mount(request(dir / "file/t"));
  ASSERT_TRUE(error && std::holds_alternative<Io>(*error)) << text_of(error);
  EXPECT_EQ(std::get<Io>(*error).error.code, ENOTDIR);
  EXPECT_TRUE(host->runs().empty());
}

TEST_F(MounterTest, FailedLaunchIsHostCommandWithoutStop) {
  const std::string target = dir / "t";
  const std::string failure = "systemd-run exited with exit status: 1: Failed to start transient service unit.";
  host->fail("systemd-run", failure);

  const auto error = mounter->mount(request(target));

  ASSERT_TRUE(error && std::holds_alternative<HostCommand>(*error)) << text_of(error);
  EXPECT_EQ(std::get<HostCommand>(*error).message, failure);
  EXPECT_EQ(runs_of("systemd-run").size(), 1u);
  EXPECT_TRUE(runs_of("systemctl").empty());
  EXPECT_TRUE(host->has_directory(target));
}

TEST_F(MounterTest, MountThatNeverAppearsIsNotReadyAfterOneStop) {
  make(true, 20ms);
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->fail("systemctl", "nsenter exited with exit status: 5: ");  // its outcome changes nothing

  const auto error = mounter->mount(request(target));

  ASSERT_TRUE(error && std::holds_alternative<NotReady>(*error)) << text_of(error);
  EXPECT_EQ(std::get<NotReady>(*error).unit, unit);
  EXPECT_EQ(std::get<NotReady>(*error).timeout, 20ms);
  EXPECT_EQ(to_string(*error), "mount " + unit + " did not become ready within 20ms; inspect `journalctl -u " + unit +
                                   ".service` on the node");
  // Too short a limit to ask about the mount program: the one stop alone.
  ASSERT_EQ(host->argvs().size(), 2u);
  EXPECT_EQ(FakeHost::command_of(host->argvs().front()), "systemd-run");
  EXPECT_EQ(host->argvs()[1], prefixed({"systemctl", "stop", unit + ".service"}));
  // The table did not change, so the host was asked only before the launch
  // and at the wait's first check: no polling.
  EXPECT_EQ(questions(), 2);
  EXPECT_EQ(logs.lines().size(), 1u);  // only the launch; the stop is not logged
}

TEST_F(MounterTest, UnanswerableQuestionWhileWaitingIsIoAfterOneStop) {
  const std::string target = dir / "t";
  host->fail_mounted_at_call(2, io_error_from_errno(EIO));

  const auto error = mounter->mount(request(target));

  ASSERT_TRUE(error && std::holds_alternative<Io>(*error)) << text_of(error);
  EXPECT_EQ(std::get<Io>(*error).error.code, EIO);
  EXPECT_EQ(host->argvs().back(), (Strings{"systemctl", "stop", unit_name(target) + ".service"}));
  EXPECT_EQ(host->argvs().size(), 2u);
}

// --- healing ---------------------------------------------------------------

TEST_F(MounterTest, RepublishOfALiveMountIsReportedOncePerChange) {
  const std::string target = dir / "t";
  host->add_mount(target);
  for (int sync = 0; sync < 3; ++sync) EXPECT_EQ(mounter->mount(request(target)), std::nullopt);
  EXPECT_EQ(logs.lines(), Strings{info("already mounted; nothing to do target=" + target)});

  // Replaced since: the next live answer is news again.
  host->set_live(target, false);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });
  mount_on_launch();
  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);
  host->set_live(target, true);
  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);
  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);
  const Strings lines = logs.lines();
  EXPECT_EQ(lines.back(), info("already mounted; nothing to do target=" + target));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), info("already mounted; nothing to do target=" + target)), 2);
  EXPECT_TRUE(runs_of("systemctl").size() == 1 && runs_of("systemd-run").size() == 1);
}

TEST_F(MounterTest, HungMountIsKilledOutrightThenDetachedAndReplaced) {
  std::vector<ReplaceCause> causes;
  remake([&](Mounter::Options& options) {
    options.use_nsenter = true;
    options.on_replaced = [&](ReplaceCause cause) { causes.push_back(cause); };
  });
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->add_mount(target);
  host->set_hung(target);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });
  mount_on_launch();

  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);

  EXPECT_EQ(actions(), (Strings{"kill " + unit, "umount -l " + target, "stop " + unit, "start " + unit}));
  EXPECT_EQ(logs.lines().front(),
            warn("mount did not answer in time; killing its program before remount target=" + target + " unit=" + unit +
                 " timeout=10s"));
  EXPECT_EQ(causes, std::vector<ReplaceCause>{ReplaceCause::hung});
  EXPECT_EQ(host->probe_bounds(), std::vector<std::chrono::nanoseconds>{Mounter::default_probe_timeout});
}

TEST_F(MounterTest, AReplacementCountsOnlyOnceItsMountHasAppeared) {
  std::vector<ReplaceCause> causes;
  remake([&](Mounter::Options& options) {
    options.ready_timeout = 20ms;
    options.on_replaced = [&](ReplaceCause cause) { causes.push_back(cause); };
  });
  const std::string target = dir / "t";
  host->add_mount(target);
  host->set_live(target, false);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });

  EXPECT_TRUE(mounter->mount(request(target)).has_value());  // the new mount never comes
  EXPECT_TRUE(causes.empty());

  mount_on_launch();
  host->add_mount(target);
  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);
  EXPECT_EQ(causes, std::vector<ReplaceCause>{ReplaceCause::dead});
}

TEST_F(MounterTest, UnpublishOfAHungMountKillsItsProgramBeforeTheStop) {
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->add_directory(target);
  host->add_mount(target);
  host->set_hung(target);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });

  EXPECT_EQ(mounter->unmount("vol-1", target), std::nullopt);

  EXPECT_EQ(host->argvs(), (std::vector<Strings>{{"systemctl", "kill", "--signal=SIGKILL", unit + ".service"},
                                                 {"systemctl", "stop", unit + ".service"},
                                                 {"umount", target}}));
  EXPECT_FALSE(host->has_directory(target));
}

// --- host commands past their bound ------------------------------------------

TEST_F(MounterTest, EveryHostCommandCarriesTheOperatorsBound) {
  remake([](Mounter::Options& options) { options.host_command_timeout = 7s; });
  const std::string target = dir / "t";
  host->add_mount(target);
  host->set_hung(target);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });
  mount_on_launch();
  ASSERT_EQ(mounter->mount(request(target)), std::nullopt);
  ASSERT_EQ(mounter->unmount("vol-1", target), std::nullopt);

  ASSERT_FALSE(host->runs().empty());
  for (const auto& run : host->runs()) EXPECT_EQ(run.bound, 7s) << run.argv.front();
}

TEST_F(MounterTest, ALaunchKilledAtItsBoundStopsItsUnitAndLeavesTheTargetFree) {
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->time_out("systemd-run");
  PublishParams params = request(target);
  params.secrets = {{"accessKeyID", access_key}, {"secretAccessKey", secret_key}};

  const auto error = mounter->mount(params);

  ASSERT_TRUE(error && std::holds_alternative<HostCommand>(*error)) << text_of(error);
  EXPECT_TRUE(std::get<HostCommand>(*error).timed_out);
  EXPECT_EQ(to_string(*error), "host command failed: systemd-run did not finish within 30s and was killed");
  // The unit that systemd may have made is stopped, and the credentials file
  // is gone with the publish.
  EXPECT_EQ(host->argvs().back(), (Strings{"systemctl", "stop", unit + ".service"}));
  const auto launch = host->runs().front().argv;
  const auto file = std::find_if(launch.begin(), launch.end(),
                                 [](const std::string& arg) { return arg.starts_with("--property=EnvironmentFile="); });
  ASSERT_NE(file, launch.end());
  EXPECT_FALSE(host->has_private_file(file->substr(std::string("--property=EnvironmentFile=").size())));
  EXPECT_EQ(logs.lines().back(), warn("launch did not finish in time; stopping the unit it may have started target=" +
                                      target + " unit=" + unit +
                                      " error=systemd-run did not finish within 30s and was killed"));
}

TEST_F(MounterTest, ALaunchKilledAtItsBoundLetsTheNextPublishOfTheTargetLaunch) {
  const std::string target = dir / "t";
  int launches = 0;
  host->on_run("systemd-run", [&](const Strings&) { ++launches; });
  host->time_out("systemd-run");
  EXPECT_TRUE(mounter->mount(request(target)).has_value());
  // Killed again (the fake scripts every launch alike), but launched: the
  // first publish held nothing back.
  EXPECT_TRUE(mounter->mount(request(target)).has_value());
  EXPECT_EQ(launches, 2);
}

// A program that ignores SIGTERM holds `systemctl stop` until systemd's own
// stop timeout: past our bound it is killed outright and the mount goes.
TEST_F(MounterTest, AStopPastItsBoundIsFollowedByAKillAndTheUmount) {
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->add_directory(target);
  host->add_mount(target);
  host->time_out("systemctl stop");
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });

  EXPECT_EQ(mounter->unmount("vol-1", target), std::nullopt);

  EXPECT_EQ(host->argvs(), (std::vector<Strings>{{"systemctl", "stop", unit + ".service"},
                                                 {"systemctl", "kill", "--signal=SIGKILL", unit + ".service"},
                                                 {"umount", target}}));
  EXPECT_EQ(logs.lines().front(), warn("systemctl stop failed (continuing) unit=" + unit +
                                       " error=systemctl did not finish within 30s and was killed"));
  EXPECT_FALSE(host->has_directory(target));
}

// A launch killed at its bound, and then a stop that overruns its own: the
// program may ignore SIGTERM, and is killed as unpublish kills it.
TEST_F(MounterTest, AStopPastItsBoundAfterAFailedLaunchOrWaitIsFollowedByAKill) {
  remake([](Mounter::Options& options) { options.ready_timeout = 20ms; });
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->time_out("systemctl stop");
  host->time_out("systemd-run");
  ASSERT_TRUE(mounter->mount(request(target)).has_value());
  EXPECT_EQ(actions(), (Strings{"start " + unit, "stop " + unit, "kill " + unit}));

  remake([](Mounter::Options& options) { options.ready_timeout = 20ms; });
  host->time_out("systemctl stop");
  const auto error = mounter->mount(request(target));  // launched; its mount never comes
  ASSERT_TRUE(error && std::holds_alternative<NotReady>(*error)) << text_of(error);
  EXPECT_EQ(actions(), (Strings{"start " + unit, "stop " + unit, "kill " + unit}));
}

// --- the call's time -----------------------------------------------------------

// A republish whose caller set a deadline shorter than the chain of commands
// that replacing a dead mount takes: each command runs under what is left,
// and the call answers OutOfTime (DEADLINE_EXCEEDED) with what it launched
// stopped under its full bound, its credentials file gone and the target free
// for the next call.
TEST_F(MounterTest, ACallerDeadlineShorterThanTheChainBoundsEveryStepAndFreesTheTarget) {
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  host->add_mount(target);
  host->set_live(target, false);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });
  host->on_run("systemctl", [](const Strings&) { std::this_thread::sleep_for(60ms); });
  // Killed at what was left of the call's time, as the runner kills it.
  host->on_run("systemd-run", [](const Strings&) { std::this_thread::sleep_for(100ms); });
  host->time_out("systemd-run");
  PublishParams params = request(target);
  params.secrets = {{"accessKeyID", access_key}, {"secretAccessKey", secret_key}};

  const auto started = std::chrono::steady_clock::now();
  const auto error = mounter->mount(params, Mounter::Call{{}, started + 150ms});

  ASSERT_TRUE(error && std::holds_alternative<OutOfTime>(*error)) << text_of(error);
  EXPECT_TRUE(to_string(*error).starts_with("the call's time ran out while starting the mount's unit: systemd-run "))
      << to_string(*error);
  EXPECT_EQ(actions(), (Strings{"umount -l " + target, "stop " + unit, "start " + unit, "stop " + unit}));
  const auto runs = host->runs();
  // Each step within what was left of the 150 ms, and less each time; the
  // stop of what it launched under its full bound.
  EXPECT_LE(runs[0].bound, 150ms);
  EXPECT_LE(runs[2].bound, 90ms);
  EXPECT_LT(runs[2].bound, runs[1].bound);
  EXPECT_EQ(runs.back().bound, 30s);
  const auto launch = runs[2].argv;
  const auto file = std::find_if(launch.begin(), launch.end(),
                                 [](const std::string& arg) { return arg.starts_with("--property=EnvironmentFile="); });
  ASSERT_NE(file, launch.end());
  EXPECT_FALSE(host->has_private_file(file->substr(std::string("--property=EnvironmentFile=").size())));

  // Nothing held: the next call (with time enough) launches.
  host->on_run("systemd-run", {});
  remake([](Mounter::Options&) {});
  mount_on_launch();
  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);
}

// A probe cut short by the call's time proves nothing about the mount: no kill.
TEST_F(MounterTest, AProbeCutShortByTheCallersDeadlineKillsNothing) {
  const std::string target = dir / "t";
  host->add_directory(target);
  host->add_mount(target);
  host->set_hung(target);
  const auto soon = std::chrono::steady_clock::now() + 30ms;

  for (const auto& error : {mounter->mount(request(target), Mounter::Call{{}, soon}),
                            mounter->unmount("vol-1", target, Mounter::Call{{}, soon})}) {
    ASSERT_TRUE(error && std::holds_alternative<OutOfTime>(*error)) << text_of(error);
    EXPECT_EQ(to_string(*error), "the call's time ran out while probing the mount at the target");
  }
  EXPECT_TRUE(host->argvs().empty());
  for (const auto bound : host->probe_bounds()) EXPECT_LE(bound, 30ms);
}

TEST_F(MounterTest, WithoutADeadlineACallHasEveryBoundItMayWaitOut) {
  remake([](Mounter::Options& options) {
    options.probe_timeout = 1s;
    options.host_command_timeout = 10s;
    options.ready_timeout = 100s;
  });
  EXPECT_EQ(mounter->publish_allowance(), 162s);
  EXPECT_EQ(mounter->unpublish_allowance(), 41s);
  // The check of the target directory is bounded as a probe is.
  mount_on_launch();
  ASSERT_EQ(mounter->mount(request(dir / "t")), std::nullopt);
  EXPECT_EQ(host->make_directories_bounds(), std::vector<std::chrono::nanoseconds>{1s});
}

TEST_F(MounterTest, AnUmountPastItsBoundFailsTheUnpublishWithItsText) {
  const std::string target = dir / "t";
  host->add_directory(target);
  host->add_mount(target);
  host->time_out("umount");

  const auto error = mounter->unmount("vol-1", target);

  ASSERT_TRUE(error && std::holds_alternative<HostCommand>(*error)) << text_of(error);
  EXPECT_TRUE(std::get<HostCommand>(*error).timed_out);
  EXPECT_EQ(to_string(*error), "host command failed: umount did not finish within 30s and was killed");
  EXPECT_TRUE(host->has_directory(target));
}

TEST_F(MounterTest, CallerThatGivesUpWhileQueuedFreesItsWorkerAndIsNotServed) {
  const std::string target = dir / "t";
  const auto busy = mounter->TEST_lock_for(target);
  busy->lock();  // a hung publish of the same target holds it
  std::atomic<bool> gone = false;
  std::thread caller([&] {
    EXPECT_EQ(mounter->mount(request(target), [&] { return gone.load(); }), std::nullopt);
    EXPECT_EQ(mounter->unmount("vol-1", target, [&] { return gone.load(); }), std::nullopt);
  });
  // Queued: the caller's hold on the lock joins the table's and ours.
  wait_until([&] { return busy.use_count() > 2; });
  gone = true;
  caller.join();  // returns although the lock is still held
  busy->unlock();
  EXPECT_TRUE(host->events().empty());
}

TEST_F(MounterTest, PublishWhoseCallerWentDuringASlowStepLaunchesNothing) {
  const std::string target = dir / "t";
  host->add_mount(target);
  host->set_hung(target);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });
  int asked = 0;
  // Still there once the lock is held; gone once the probe has waited.
  EXPECT_EQ(mounter->mount(request(target), [&] { return ++asked > 1; }), std::nullopt);
  EXPECT_TRUE(runs_of("systemd-run").empty());
}

TEST_F(MounterTest, LeftoverCredentialsOlderThanAnyPublishCanNeedAreRemoved) {
  host->add_old_private_file(std::chrono::hours(1));
  host->add_old_private_file(std::chrono::seconds(30));  // a publish of another driver may still need it
  mounter->remove_leftover_credentials();
  EXPECT_EQ(host->old_private_files(), 1);
  EXPECT_EQ(logs.lines(), Strings{info("removed credentials files left by an earlier run count=1")});
}

// --- waiting for the mount -------------------------------------------------

TEST_F(MounterTest, MountThatAppearsAfterTheFirstCheckIsReadyAfterOneMoreQuestion) {
  const std::string target = dir / "t";
  host->on_run("systemctl", [&](const Strings&) { host->add_mount(target); });  // while we ask about the program

  EXPECT_EQ(mounter->mount(request(target)), std::nullopt);

  EXPECT_EQ(questions(), 3);  // before the launch, the first check, after the change
  EXPECT_EQ(runs_of("systemctl").size(), 1u);  // the question, no stop
  EXPECT_EQ(logs.lines().back(), info("mount is ready target=" + target));
}

// One journal entry in export form.
std::string entry(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = "__CURSOR=s=1\n";
  for (const auto& [name, value] : fields) text += name + "=" + value + "\n";
  return text + "\n";
}

TEST_F(MounterTest, MountProgramThatEndsWithoutItsMountIsNotReadyAtOnceAndSaysWhy) {
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  const std::string service = unit + ".service";
  host->set_output("systemctl", "4242\n");
  // Its own lines (a secret among them, one with a newline, so binary in the
  // export) and systemd's record of the end.
  std::string binary = "_SYSTEMD_UNIT=" + service + "\nMESSAGE\n";
  const std::string multi = "two\nlines";
  for (int i = 0; i < 8; ++i) binary += static_cast<char>(i == 0 ? multi.size() : 0);
  binary += multi + "\n\n";
  host->set_output("journalctl", entry({{"_SYSTEMD_UNIT", service}, {"MESSAGE", "starting"}}) +
                                     entry({{"_SYSTEMD_UNIT", service}, {"MESSAGE", "mounting b"}}) +
                                     entry({{"_SYSTEMD_UNIT", service},
                                            {"MESSAGE", "HTTP 403 InvalidAccessKeyId for " + secret_key}}) +
                                     binary +
                                     entry({{"_SYSTEMD_UNIT", "init.scope"},
                                            {"UNIT", service},
                                            {"MESSAGE", "Main process exited, code=exited, status=1/FAILURE"},
                                            {"EXIT_CODE", "exited"},
                                            {"EXIT_STATUS", "1"}}));
  std::thread ending([&] {
    wait_until([&] { return !host->watched().empty(); });
    host->end_process(4242);
  });

  PublishParams params = request(target);
  params.secrets = {{"secretAccessKey", secret_key}};
  const auto error = mounter->mount(params);
  ending.join();

  // Well before the deadline (10 s here), with how it ended and its last
  // three lines, escaped and without the secret.
  ASSERT_TRUE(error && std::holds_alternative<NotReady>(*error)) << text_of(error);
  EXPECT_EQ(to_string(*error), "mount " + unit +
                                   " failed: the mount program ended before the mount appeared (exit status 1); it "
                                   "wrote: \"mounting b\" \"HTTP 403 InvalidAccessKeyId for [redacted]\" "
                                   "\"two\\nlines\"; inspect `journalctl -u " +
                                   unit + ".service` on the node");
  EXPECT_EQ(host->watched(), std::vector<pid_t>{4242});
  const Strings journal = {"journalctl", "-u", service, "-n", "30", "-o", "export",
                           "--output-fields=MESSAGE,_SYSTEMD_UNIT,UNIT,EXIT_CODE,EXIT_STATUS", "--no-pager", "-q"};
  EXPECT_EQ(host->argvs(), (std::vector<Strings>{host->argvs().front(),
                                                 {"systemctl", "show", "-p", "MainPID", "--value", service},
                                                 journal,
                                                 {"systemctl", "stop", service}}));
  EXPECT_EQ(questions(), 3);  // the last one after the end
  EXPECT_EQ(logs.lines().back(), warn("mount program ended before its mount appeared; not waiting any longer target=" +
                                      target + " unit=" + unit));
}

// systemd answers 0 once the unit has no main process any more (or is gone).
TEST_F(MounterTest, ProgramAlreadyGoneIsDecidedByOneLastQuestion) {
  for (const bool mounted : {false, true}) {
    make(false);
    const std::string target = dir / (mounted ? "there" : "absent");
    host->set_output("systemctl", "0\n");
    if (mounted) host->on_run("systemctl", [&](const Strings&) { host->add_mount(target); });

    const auto error = mounter->mount(request(target));

    // Without a word in the journal or from systemd, it says only that it ended.
    EXPECT_EQ(text_of(error), mounted ? "success" : to_string(NotReady{unit_name(target), 10s, ProgramEnd{}}))
        << target;
    EXPECT_TRUE(host->watched().empty());
    EXPECT_EQ(questions(), 3) << target;
    EXPECT_EQ(runs_of("systemctl").size(), mounted ? 1u : 3u) << target;
  }
}

TEST_F(MounterTest, ProgramThatCannotBeWatchedLeavesTheWaitToTheDeadline) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"not visible from here", [this] { host->hide_process(4242); }},
      {"no answer", [this] { host->fail("systemctl", "systemctl exited with exit status: 1: "); }},
  };
  for (const auto& [why, setup] : cases) {
    make(true, 300ms);
    host->set_output("systemctl", "4242\n");
    setup();

    const auto error = mounter->mount(request(dir / "t"));

    EXPECT_TRUE(error && std::holds_alternative<NotReady>(*error)) << why << ": " << text_of(error);
    EXPECT_EQ(questions(), 2) << why;
    const auto argvs = host->argvs();
    ASSERT_EQ(argvs.size(), 3u) << why;
    EXPECT_EQ(argvs[1], main_pid_query(unit_name(dir / "t"))) << why;
  }
}

// --- unpublish -------------------------------------------------------------

TEST_F(MounterTest, UnpublishOfNeverPublishedTargetSucceedsAndForgetsItsLock) {
  const std::string target = dir / "t";
  const std::string unit = unit_name(target);
  const std::string stop_error = "systemctl exited with exit status: 5: Failed to stop " + unit + ".service: Unit " +
                                 unit + ".service not loaded.";
  host->add_directory(target);
  host->fail("systemctl", stop_error);
  const auto lock = mounter->TEST_lock_for(target);

  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(mounter->unmount("vol-1", target), std::nullopt) << attempt;
  }

  EXPECT_EQ(host->argvs(), (std::vector<Strings>(2, {"systemctl", "stop", unit + ".service"})));
  const Strings once = {warn("systemctl stop failed (continuing) unit=" + unit + " error=" + stop_error),
                        info("unpublished volume=vol-1 target=" + target)};
  Strings twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(logs.lines(), twice);
  EXPECT_FALSE(host->has_directory(target));
  EXPECT_NE(mounter->TEST_lock_for(target), lock);
}

TEST_F(MounterTest, UnpublishStopsAndUnmountsThroughNamespaceEntry) {
  make(true);
  const std::string target = dir / "pv a/mount";  // escaped in the table, plain in argv
  const std::string unit = unit_name(target);
  host->add_directory(target);
  host->add_mount(target);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });

  EXPECT_EQ(mounter->unmount("vol-1", target), std::nullopt);

  EXPECT_EQ(host->argvs(),
            (std::vector<Strings>{prefixed({"systemctl", "stop", unit + ".service"}), prefixed({"umount", target})}));
  EXPECT_FALSE(host->has_directory(target));
  EXPECT_EQ(logs.lines(), Strings{info("unpublished volume=vol-1 target=" + target)});
}

TEST_F(MounterTest, UnpublishRunsNoUmountWhenTheMountEndsWithItsUnit) {
  const std::string target = dir / "t";
  host->add_mount(target);
  host->on_run("systemctl", [&](const Strings&) { host->remove_mount(target); });

  EXPECT_EQ(mounter->unmount("vol-1", target), std::nullopt);

  EXPECT_TRUE(runs_of("umount").empty());
}

TEST_F(MounterTest, UnpublishFailsWhenTheTargetStaysMounted) {
  const std::string target = dir / "t";
  const std::string umount_error = "umount exited with exit status: 32: umount: target is busy.";
  host->add_directory(target);
  host->add_mount(target);
  host->fail("umount", umount_error);
  const auto lock = mounter->TEST_lock_for(target);

  const auto error = mounter->unmount("vol-1", target);

  ASSERT_TRUE(error && std::holds_alternative<HostCommand>(*error)) << text_of(error);
  EXPECT_EQ(to_string(*error), "host command failed: target " + target + " is still mounted after stop+umount");
  EXPECT_EQ(runs_of("umount"), Strings{target});
  EXPECT_EQ(logs.lines(), Strings{warn("umount failed target=" + target + " error=" + umount_error)});
  EXPECT_TRUE(host->has_directory(target));
  EXPECT_EQ(mounter->TEST_lock_for(target), lock);
}

TEST_F(MounterTest, UnpublishKeepsANonEmptyDirectory) {
  const std::string target = dir / "t";
  host->add_directory(target);
  host->add_directory(target, /*empty=*/false);

  EXPECT_EQ(mounter->unmount("vol-1", target), std::nullopt);

  EXPECT_TRUE(host->has_directory(target));
}

TEST_F(MounterTest, UnpublishStopsAtAnUnanswerableQuestion) {
  const std::string target = dir / "t";
  host->add_directory(target);
  host->add_mount(target);
  host->on_run("umount", [&](const Strings&) { host->remove_mount(target); });
  host->fail_mounted_at_call(2, io_error_from_errno(EIO));  // the question that verifies
  const auto lock = mounter->TEST_lock_for(target);

  const auto error = mounter->unmount("vol-1", target);

  ASSERT_TRUE(error && std::holds_alternative<Io>(*error)) << text_of(error);
  EXPECT_EQ(std::get<Io>(*error).error.code, EIO);
  EXPECT_EQ(runs_of("umount"), Strings{target});
  EXPECT_TRUE(host->has_directory(target));
  EXPECT_EQ(mounter->TEST_lock_for(target), lock);
}

TEST_F(MounterTest, SecretThatSystemdWouldNotCarryIsRefusedByNameBeforeTheHost) {
  PublishParams params = request(dir / "t");
  params.secrets = {{"secretAccessKey", std::string("a\0b", 3)}};
  EXPECT_EQ(text_of(mounter->mount(params)), "invalid argument: the value of ORVEX_SECRET_KEY contains a NUL byte");
  // A noncharacter makes systemd refuse the whole environment file.
  params.secrets = {{"accessKeyID", "ok"}, {"sessionToken", "tok\xEF\xBF\xBE" "en"}};
  EXPECT_EQ(text_of(mounter->mount(params)),
            "invalid argument: the value of ORVEX_SESSION_TOKEN is not text that systemd accepts: invalid UTF-8 or a "
            "Unicode noncharacter");
  EXPECT_TRUE(host->events().empty());
}

TEST_F(MounterTest, EmptyOrOptionLikeTargetIsRefusedBeforeTheHost) {
  EXPECT_EQ(text_of(mounter->mount(request(""))), "missing required field: target_path");
  EXPECT_EQ(text_of(mounter->unmount("vol-1", "")), "missing required field: target_path");
  // "umount -l -a" would detach every filesystem of the node.
  EXPECT_EQ(text_of(mounter->mount(request("-a"))),
            "invalid argument: target_path must not begin with '-', got \"-a\"");
  EXPECT_EQ(text_of(mounter->unmount("vol-1", "-a")),
            "invalid argument: target_path must not begin with '-', got \"-a\"");
  EXPECT_EQ(text_of(mounter->mount(request("mnt/data"))),
            "invalid argument: target_path must be an absolute path, got \"mnt/data\"");
  EXPECT_EQ(text_of(mounter->unmount("vol-1", "mnt/data")),
            "invalid argument: target_path must be an absolute path, got \"mnt/data\"");
  EXPECT_TRUE(host->events().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MounterTest, WorkWhoseCallerWentWhileItQueuedForTheTargetIsNotDone) {
  const std::string target = dir / "t";
  const auto gone = [] { return true; };
  EXPECT_EQ(mounter->mount(request(target), gone), std::nullopt);
  EXPECT_EQ(mounter->unmount("vol-1", target, gone), std::nullopt);
  EXPECT_FALSE(host->has_directory(target));
  EXPECT_TRUE(host->events().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MounterTest, TargetWithANulByteTouchesNothing) {
  // The system calls would stop at the NUL and act on <dir>/victim.
  const std::string victim = dir / "victim";
  host->add_directory(victim);
  const std::string target = victim + std::string("\0/other", 7);
  const std::string refusal =
      "invalid argument: target_path must not contain a NUL byte, got \"" + victim + "\\0/other\"";
  EXPECT_EQ(text_of(mounter->unmount("vol-1", target)), refusal);
  EXPECT_EQ(text_of(mounter->mount(request(target))), refusal);
  EXPECT_TRUE(host->has_directory(victim));
  EXPECT_TRUE(host->events().empty());
}

// --- concurrency -----------------------------------------------------------

TEST_F(MounterTest, OneTargetIsSerialisedWhileOthersRunInParallel) {
  const std::string x = dir / "x";
  const std::string y = dir / "y";
  Gate x_launching;
  Gate release_x;
  mount_on_launch([&](const std::string& t) {
    if (t != x) return;
    x_launching.open();
    release_x.wait();
  });

  std::optional<MountError> first;
  std::optional<MountError> second;
  std::thread first_thread([&] { first = mounter->mount(request(x)); });
  x_launching.wait();

  // Another target goes all the way while x's launch is still running.
  EXPECT_EQ(mounter->mount(request(y)), std::nullopt);
  // A request that fails its checks does not wait for x's lock.
  EXPECT_EQ(text_of(mounter->mount(request(x, {{"uid", "0"}}))).rfind("invalid argument: volume attribute uid", 0), 0u);

  std::thread second_thread([&] { second = mounter->mount(request(x)); });
  wait_until([&] { return mounter->TEST_lock_for(x).use_count() == 4; });  // table, both requests, this probe
  const auto before_release = host->events();
  release_x.open();
  first_thread.join();
  second_thread.join();

  EXPECT_EQ(text_of(first), "success");
  EXPECT_EQ(text_of(second), "success");
  EXPECT_EQ(runs_of("systemd-run").size(), 2u);  // x once, y once
  const auto second_id = second_thread.get_id();
  EXPECT_TRUE(
      std::none_of(before_release.begin(), before_release.end(), [&](const auto& e) { return e.thread == second_id; }));
  const Strings lines = logs.lines();
  EXPECT_EQ(lines.back(), info("already mounted; nothing to do target=" + x));
}

// A request that queued on a target's lock before an unpublish dropped it
// from the table must not run beside a request that arrives afterwards and
// gets a new lock.
TEST_F(MounterTest, RequestQueuedBehindUnpublishDoesNotOverlapALaterOne) {
  const std::string x = dir / "x";
  host->add_directory(x);
  Gate stop_running;
  Gate release_stop;
  host->on_run("systemctl", [&](const Strings&) {
    stop_running.open();
    release_stop.wait();
  });
  Gate release_questions;
  host->on_mounted_at_from(3, [&] { release_questions.wait(); });  // the unpublish asks twice, then every question waits
  mount_on_launch();

  std::optional<MountError> unpublished;
  std::optional<MountError> queued;
  std::optional<MountError> later;
  std::thread unpublish([&] { unpublished = mounter->unmount("vol-1", x); });
  stop_running.wait();
  std::thread queued_thread([&] { queued = mounter->mount(request(x)); });
  wait_until([&] { return mounter->TEST_lock_for(x).use_count() == 4; });  // table, unpublish, queued, this probe

  release_stop.open();
  unpublish.join();
  host->wait_in_flight([](int n) { return n >= 1; });  // the queued request holds a lock and asks

  std::thread later_thread([&] { later = mounter->mount(request(x)); });
  // Either the later request queues behind the first (table, both, probe) or
  // it reaches the host beside it.
  wait_until([&] { return host->in_flight() >= 2 || mounter->TEST_lock_for(x).use_count() == 4; });
  release_questions.open();
  queued_thread.join();
  later_thread.join();

  EXPECT_EQ(host->max_in_flight(), 1);
  EXPECT_EQ(text_of(unpublished), "success");
  EXPECT_EQ(text_of(queued), "success");
  EXPECT_EQ(text_of(later), "success");
  EXPECT_EQ(runs_of("systemd-run").size(), 1u);
}

TEST_F(MounterTest, UnexpectedExceptionPropagatesAndLeavesNoLockHeld) {
  const std::string x = dir / "x";
  const auto lock_is_free = [&] {
    const auto lock = mounter->TEST_lock_for(x);  // would deadlock if the table mutex were still held
    if (!lock->try_lock()) return false;
    lock->unlock();
    return true;
  };

  host->on_run("systemd-run", [](const Strings&) { throw std::runtime_error("injected fault"); });
  EXPECT_THROW(mounter->mount(request(x)), std::runtime_error);
  EXPECT_TRUE(lock_is_free());

  host->on_mounted_at_from(0, [] { throw std::runtime_error("injected fault"); });
  EXPECT_THROW(mounter->unmount("vol-1", x), std::runtime_error);
  EXPECT_TRUE(lock_is_free());

  host->on_mounted_at_from(0, {});
  mount_on_launch();
  EXPECT_EQ(mounter->mount(request(x)), std::nullopt);
}

}  // namespace
}  // namespace orvex::mounter
