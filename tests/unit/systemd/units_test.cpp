#include "systemd/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"

namespace orvex::systemd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using test_support::FakeHost;

const Strings nsenter = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};

Strings prefixed(const Strings& argv) {
  Strings out = nsenter;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST(ParseUnitList, TakesOrvexServicesFromAnyColumn) {
  const std::string output =
      "orvex-mnt-a-0123456789abcdef.service loaded active running /opt/orvex/bin/orvex a /mnt/a\n"
      "\xE2\x97\x8F orvex-mnt-b-0123456789abcdef.service loaded failed failed /opt/orvex/bin/orvex b\n"
      "orvex-mnt-c-0123456789abcdef.service not-found inactive dead orvex-mnt-c-0123456789abcdef.service\n"
      "orvex-mnt-a-0123456789abcdef.service loaded active running again\n"
      "orvex-helper.socket loaded active listening\n"
      "other.service loaded active running mentions orvex-x.service\n"
      "\n";
  EXPECT_THAT(parse_unit_list(output, "orvex-"), ElementsAre("orvex-mnt-a-0123456789abcdef", "orvex-mnt-b-0123456789abcdef",
                                                   "orvex-mnt-c-0123456789abcdef"));
  EXPECT_THAT(parse_unit_list("", "orvex-"), IsEmpty());
}

TEST(ParseShow, ReadsBlocksInOrderKeepingEveryEqualsSignOfAValue) {
  const auto blocks = parse_show("Id=a.service\nEnvironment=X=y=z\nnot a property\n\n\nId=b.service\nMainPID=0");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(property(blocks[0], "Environment"), "X=y=z");
  EXPECT_EQ(property(blocks[0], "MainPID"), "");
  EXPECT_EQ(property(blocks[1], "Id"), "b.service");
  EXPECT_EQ(property(blocks[1], "MainPID"), "0");
  EXPECT_THAT(parse_show(""), IsEmpty());
}

// Every command runs under the one bound, through namespace entry, and what
// came of it reaches the caller typed.
TEST(Units, EveryCommandRunsUnderTheBoundAndAnswersTyped) {
  FakeHost host;
  Units units(host, true, 7s);
  host.fail("systemctl stop", "nsenter exited with exit status: 5: not loaded");
  host.time_out("umount");

  EXPECT_TRUE(units.kill("u").done());
  const Outcome stopped = units.stop("u");
  EXPECT_EQ(stopped.kind, Outcome::Kind::failed);
  EXPECT_EQ(stopped.text, "nsenter exited with exit status: 5: not loaded");
  const Outcome unmounted = units.unmount("/t", Units::Lazy::yes);
  EXPECT_TRUE(unmounted.timed_out());
  EXPECT_EQ(unmounted.text, "nsenter did not finish within 7s and was killed");
  EXPECT_TRUE(units.run_on_host({"true"}).done());
  EXPECT_TRUE(units.bind("/k/shared/d", "-/t x").done());
  EXPECT_TRUE(units.unmount("/t", Units::Lazy::no).timed_out());

  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0].argv, prefixed({"systemctl", "kill", "--signal=SIGKILL", "u.service"}));
  EXPECT_EQ(runs[1].argv, prefixed({"systemctl", "stop", "u.service"}));
  EXPECT_EQ(runs[2].argv, prefixed({"umount", "-l", "/t"}));
  EXPECT_EQ(runs[3].argv, prefixed({"true"}));
  EXPECT_EQ(runs[4].argv, prefixed({"mount", "--bind", "--", "/k/shared/d", "-/t x"}));
  EXPECT_EQ(runs[5].argv, prefixed({"umount", "/t"}));
  for (const auto& run : runs) EXPECT_EQ(run.bound, 7s);
}

// A call with a time of its own runs each command under what is left of it
// when that is less than the bound, and runs none once it is over.
TEST(Units, UntilADeadlineEveryCommandGetsWhatIsLeftOfIt) {
  FakeHost host;
  const Units units(host, false, 30s);
  EXPECT_TRUE(units.until(std::chrono::steady_clock::now() + 1h).stop("u").done());
  EXPECT_TRUE(units.until(std::chrono::steady_clock::now() + 5s).until(std::chrono::steady_clock::now() + 1h).stop("u").done());
  const Outcome over = units.until(std::chrono::steady_clock::now() - 1ms).kill("u");
  EXPECT_TRUE(over.timed_out());
  EXPECT_EQ(over.text, "systemctl was not run: the call's time had run out");
  const auto runs = host.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].bound, 30s);
  EXPECT_GT(runs[1].bound, 4s);
  EXPECT_LE(runs[1].bound, 5s);
}

TEST(Units, StartRunsTheSpecsSystemdRunLine) {
  FakeHost host;
  Units units(host, true, 30s);
  UnitSpec spec{.unit = "u",
                .environment_file_path = "/proc/7/root/f",
                .setenv = {{"ORVEX_ENDPOINT", "http://e"}},
                .program = "/p",
                .args = {"a$b"},
                .limits = {.tasks_max = "64"}};
  EXPECT_TRUE(units.start(spec).done());
  spec.confined = true;
  EXPECT_TRUE(units.start(spec).done());

  const auto argvs = host.argvs();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_EQ(argvs[0], prefixed({"systemd-run", "--unit=u", "--description=Orvex mount u", "--collect", "--quiet",
                                "--property=TasksMax=64", "--property=EnvironmentFile=/proc/7/root/f",
                                "--setenv=ORVEX_ENDPOINT=http://e", "/p", "a$$b"}));
  EXPECT_EQ(argvs[1].at(nsenter.size() + 6), "--property=NoNewPrivileges=yes");
}

TEST(Units, MainPidIsANumberOrAFailure) {
  struct Case {
    std::string printed;
    bool done;
    pid_t pid;
  };
  const std::vector<Case> cases = {
      {"1234\n", true, 1234}, {"0\n", true, 0}, {"", false, 0}, {"12ab\n", false, 0}, {"-1\n", false, 0},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.set_output("systemctl show", c.printed);
    const auto pid = Units(host, false, 1s).main_pid("u");
    EXPECT_EQ(pid.done(), c.done) << c.printed;
    if (c.done) {
      EXPECT_EQ(pid.value, c.pid) << c.printed;
    }
  }
  FakeHost host;
  host.time_out("systemctl show");
  EXPECT_TRUE(Units(host, false, 1s).main_pid("u").outcome.timed_out());
}

TEST(Units, MainExitAndPropertiesAreReadFromShow) {
  FakeHost host;
  Units units(host, false, 1s);
  host.set_output("systemctl show -p ExecMainCode", "ExecMainCode=2\nExecMainStatus=9\n");
  host.set_output("systemctl show -p Version", "252.38\n");
  host.set_output("systemctl show -p Id,ActiveState",
                  "Id=orvex-a.service\nActiveState=active\n\nId=orvex-b.service\nActiveState=failed\n");
  EXPECT_EQ(units.main_exit("u").value, "signal 9 (SIGKILL)");
  EXPECT_EQ(units.property("Version", "").value, "252.38");
  const auto shown = units.show({"orvex-a", "orvex-b"}, "Id,ActiveState");
  ASSERT_TRUE(shown.done());
  EXPECT_EQ(property(shown.value.at("orvex-b"), "ActiveState"), "failed");
  EXPECT_TRUE(units.show({}, "Id").value.empty());
}

TEST(Units, JournalTailTellsTheProgramsLinesFromSystemdsRecordOfTheEnd) {
  FakeHost host;
  const std::string entries =
      "_SYSTEMD_UNIT=u.service\nMESSAGE=mount failed: bad key\n\n"
      "_SYSTEMD_UNIT=init.scope\nUNIT=u.service\nMESSAGE=u.service: Main process exited\nEXIT_CODE=exited\n"
      "EXIT_STATUS=1\n\n"
      "_SYSTEMD_UNIT=other.service\nMESSAGE=not ours\n\n";
  host.set_output("journalctl", entries);
  const auto tail = Units(host, false, 1s).journal_tail("u", 30);
  ASSERT_TRUE(tail.done());
  EXPECT_EQ(tail.value.how, "exit status 1");
  EXPECT_THAT(tail.value.lines, ElementsAre("mount failed: bad key"));
}

}  // namespace
}  // namespace orvex::systemd
