/*
 * Checks the argument vectors built for host commands. It covers when the namespace-entry prefix
 * is added, how systemctl, journalctl, mount and umount lines are formed, and how a systemd-run
 * line is assembled from the unit name, environment file, variables, resource bounds, confinement
 * and program arguments. It also checks which environment values are refused before they reach
 * systemd, and how dollars and undecodable bytes are handled on the way.
 */
#include "systemd/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvex::systemd {
namespace {

using Strings = std::vector<std::string>;
// The expected prefix enters the mount, UTS, IPC, network and PID namespaces of process 1; -- ends
// nsenter's own options.
const Strings prefix = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};

// Builds the expected namespaced form of a plain argv.
Strings prefixed(const Strings& argv) {
  Strings out = prefix;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// With the flag false each builder yields the bare command, and with true the same words behind
// the prefix. Unit names gain .service, umount's last argument adds -l, and the bind mount puts --
// before its paths so a path cannot be read as an option.
TEST(HostArgv, PrefixOnlyWithNamespaceEntry) {
  EXPECT_EQ(host_argv(false, {"umount", "/t"}), (Strings{"umount", "/t"}));
  EXPECT_EQ(host_argv(true, {"umount", "/t"}), prefixed({"umount", "/t"}));
  EXPECT_EQ(systemctl_stop_argv(false, "orvex-u-1"), (Strings{"systemctl", "stop", "orvex-u-1.service"}));
  EXPECT_EQ(systemctl_stop_argv(true, "orvex-u-1"), prefixed({"systemctl", "stop", "orvex-u-1.service"}));
  EXPECT_EQ(systemctl_main_pid_argv(false, "orvex-u-1"),
            (Strings{"systemctl", "show", "-p", "MainPID", "--value", "orvex-u-1.service"}));
  EXPECT_EQ(systemctl_main_pid_argv(true, "orvex-u-1"),
            prefixed({"systemctl", "show", "-p", "MainPID", "--value", "orvex-u-1.service"}));
  EXPECT_EQ(umount_argv(false, "/t", true), (Strings{"umount", "-l", "/t"}));
  EXPECT_EQ(mount_bind_argv(false, "/k/shared/d", "/t"), (Strings{"mount", "--bind", "--", "/k/shared/d", "/t"}));
}

// The questions the inspect tool asks, each built here alone.
TEST(QuestionArgv, ShowListAndJournal) {
  // An empty unit leaves the unit word off, so the property is asked of the service manager
  // itself.
  EXPECT_EQ(systemctl_show_value_argv(false, "Version", ""), (Strings{"systemctl", "show", "-p", "Version", "--value"}));
  EXPECT_EQ(systemctl_show_value_argv(true, "ActiveState", "systemd-journald.service"),
            prefixed({"systemctl", "show", "-p", "ActiveState", "--value", "systemd-journald.service"}));
  // Several units follow one --, each with .service appended, and the property list passes through
  // as one word.
  EXPECT_EQ(systemctl_show_argv(false, "Id,MainPID", {"orvex-a", "orvex-b"}),
            (Strings{"systemctl", "show", "-p", "Id,MainPID", "--", "orvex-a.service", "orvex-b.service"}));
  // The glob pattern stays as written, with no .service appended.
  EXPECT_EQ(systemctl_list_units_argv(true, "orvex-*"),
            prefixed({"systemctl", "list-units", "--all", "--plain", "--no-legend", "--no-pager", "--full",
                      "--type=service", "orvex-*"}));
  // The line count becomes its own word after -n.
  EXPECT_EQ(journalctl_unit_argv(false, "orvex-a", 20),
            (Strings{"journalctl", "-u", "orvex-a.service", "-n", "20", "-o", "cat", "--no-pager", "-q"}));
  EXPECT_EQ(journalctl_field_argv(true, "_SYSTEMD_UNIT"),
            prefixed({"journalctl", "--field=_SYSTEMD_UNIT", "--no-pager"}));
  EXPECT_EQ(systemd_analyze_security_argv(true, "orvex-a"),
            prefixed({"systemd-analyze", "security", "--no-pager", "orvex-a.service"}));
}

// The environment file comes before each --setenv. A value holding further = signs is kept whole,
// and arguments without $ follow the program unchanged.
TEST(SystemdRunArgv, TheEnvironmentFileThenEveryVisibleVariableWithValue) {
  const Strings argv = systemd_run_argv("orvex-u-1", "/proc/7/fd/9", {{"ORVEX_ENDPOINT", "https://e/?a=b=c"}},
                                        "/opt/orvex/bin/orvex", {"b", "/t", "-f"});
  const Strings expected = {"systemd-run",
                            "--unit=orvex-u-1",
                            "--description=Orvex mount orvex-u-1",
                            "--collect",
                            "--quiet",
                            "--property=EnvironmentFile=/proc/7/fd/9",
                            "--setenv=ORVEX_ENDPOINT=https://e/?a=b=c",
                            "/opt/orvex/bin/orvex",
                            "b",
                            "/t",
                            "-f"};
  EXPECT_EQ(argv, expected);
}

// The bounds stand in one place, after --quiet and before the environment,
// each that is set as one element; without them the line is as before.
TEST(SystemdRunArgv, BoundsFollowQuietInTheirFixedOrder) {
  // Every bound is set here, yet the output order is slice, MemoryMax, MemoryHigh, CPUQuota,
  // TasksMax, whatever order the fields are given in.
  const UnitLimits all = {.memory_max = "256M",
                          .memory_high = "192M",
                          .cpu_quota = "50%",
                          .tasks_max = "64",
                          .slice = "orvex-mounts.slice"};
  EXPECT_EQ(systemd_run_argv("u", "/proc/7/fd/9", {{"ORVEX_ENDPOINT", "http://e"}}, "/p", {"a"}, all),
            (Strings{"systemd-run", "--unit=u", "--description=Orvex mount u", "--collect", "--quiet",
                     "--slice=orvex-mounts.slice", "--property=MemoryMax=256M", "--property=MemoryHigh=192M",
                     "--property=CPUQuota=50%", "--property=TasksMax=64", "--property=EnvironmentFile=/proc/7/fd/9",
                     "--setenv=ORVEX_ENDPOINT=http://e", "/p", "a"}));
  // Only the bound that is set appears, and an empty environment file path adds no EnvironmentFile
  // property.
  EXPECT_EQ(systemd_run_argv("u", "", {}, "/p", {"a"}, {.tasks_max = "infinity"}),
            (Strings{"systemd-run", "--unit=u", "--description=Orvex mount u", "--collect", "--quiet",
                     "--property=TasksMax=infinity", "/p", "a"}));
  // An empty UnitLimits builds the same line as passing none.
  EXPECT_EQ(systemd_run_argv("u", "", {}, "/p", {"a"}, {}), systemd_run_argv("u", "", {}, "/p", {"a"}));
}

// The confinement is fixed text that follows the bounds, before the
// environment; off, the line has no element more than before.
TEST(SystemdRunArgv, ConfinementFollowsTheBoundsAsFixedProperties) {
  const Strings expected = {"systemd-run",
                            "--unit=u",
                            "--description=Orvex mount u",
                            "--collect",
                            "--quiet",
                            "--property=MemoryMax=256M",
                            "--property=NoNewPrivileges=yes",
                            "--property=CapabilityBoundingSet=CAP_SYS_ADMIN",
                            "--property=RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                            "--property=RestrictNamespaces=yes",
                            "--property=LockPersonality=yes",
                            "--property=MemoryDenyWriteExecute=yes",
                            "--property=RestrictRealtime=yes",
                            "--property=RestrictSUIDSGID=yes",
                            "--property=ProtectClock=yes",
                            "--property=ProtectHostname=yes",
                            "--property=SystemCallArchitectures=native",
                            "--property=SystemCallFilter=@system-service @mount",
                            "--property=SystemCallErrorNumber=EPERM",
                            "--property=DevicePolicy=closed",
                            "--property=DeviceAllow=/dev/fuse rw",
                            "--property=UMask=0077",
                            "--property=EnvironmentFile=/proc/7/fd/9",
                            "--setenv=ORVEX_ENDPOINT=http://e",
                            "/p",
                            "a"};
  // The last argument turns confinement on; a single bound is enough to show that confinement
  // comes after the bounds.
  EXPECT_EQ(systemd_run_argv("u", "/proc/7/fd/9", {{"ORVEX_ENDPOINT", "http://e"}}, "/p", {"a"}, {.memory_max = "256M"},
                             true),
            expected);
  // With confinement off and no bounds, the line equals the shortest call.
  EXPECT_EQ(systemd_run_argv("u", "", {}, "/p", {"a"}, {}, false), systemd_run_argv("u", "", {}, "/p", {"a"}));
}

TEST(SystemdRunArgv, NoEnvironmentAndUndecodableProgramPath) {
  // An undecodable byte in the program path is replaced with the replacement sequence rather than
  // refused, and an argument holding a space stays one word.
  const Strings argv = systemd_run_argv("u", "", {}, "/opt/\xFForvex", {"a b"});
  EXPECT_EQ(argv, (Strings{"systemd-run", "--unit=u", "--description=Orvex mount u", "--collect", "--quiet",
                           "/opt/\xEF\xBF\xBDorvex", "a b"}));
}

TEST(SystemdRunArgv, EveryDollarOfAnArgumentIsDoubledTheProgramPathIsLiteral) {
  // systemd expands $X, ${X} and $$ in the arguments when it starts the
  // program (a lone $ vanishes); it takes the program path as written.
  const Strings argv = systemd_run_argv("u", "", {{"ORVEX_ENDPOINT", "http://e/$X"}}, "/opt/$X/orvex",
                                        {"$X", "${X}", "$$", "$", "a$", "a$b$$c", "%n"});
  // Each $ of an argument becomes $$; for example a$b$$c, with three dollars, becomes a$$b$$$$c
  // with six. % is left alone, and neither the --setenv value nor the program path is changed.
  EXPECT_EQ(argv, (Strings{"systemd-run", "--unit=u", "--description=Orvex mount u", "--collect", "--quiet",
                           "--setenv=ORVEX_ENDPOINT=http://e/$X", "/opt/$X/orvex", "$$X", "$${X}", "$$$$", "$$",
                           "a$$", "a$$b$$$$c", "%n"}));
}

// refused_value returns the refusal text for a value systemd could not carry, or nullopt. Control
// bytes and valid characters pass byte for byte.
TEST(RefusedValue, ExactlyWhatSystemdWouldNotCarry) {
  // limit is the longest value that still fits max_argument_bytes together with the 17-byte
  // ORVEX_SECRET_KEY= prefix. One byte more is refused, and the message reports that length.
  const std::string limit(max_argument_bytes - std::string("ORVEX_SECRET_KEY=").size(), 'k');
  struct Case {
    std::string value;
    std::optional<std::string> refusal;
  };
  const std::string invalid = "the value of ORVEX_SECRET_KEY is not text that systemd accepts: invalid UTF-8 or a "
                              "Unicode noncharacter";
  const std::vector<Case> cases = {
      {"plain", std::nullopt},
      {"tab\tnew\nline\rdel\x7f esc\x1b", std::nullopt},  // systemd carries these byte for byte
      {"c1 \xC2\x85 bom \xEF\xBB\xBF replacement \xEF\xBF\xBD", std::nullopt},
      {"U+10FFFD \xF4\x8F\xBF\xBD", std::nullopt},
      {std::string("a\0b", 3), "the value of ORVEX_SECRET_KEY contains a NUL byte"},
      {"\xEF\xBF\xBE", invalid},          // U+FFFE
      {"\xEF\xBF\xBF", invalid},          // U+FFFF
      {"\xEF\xB7\x90", invalid},          // U+FDD0
      {"\xEF\xB7\xAF", invalid},          // U+FDEF
      {"\xF0\x9F\xBF\xBE", invalid},      // U+1FFFE
      {"\xED\xA0\x80", invalid},          // a surrogate
      {"\xC0\x80", invalid},              // overlong
      {"\xFF", invalid},
      {limit, std::nullopt},
      {limit + "k", "the value of ORVEX_SECRET_KEY is too long: " + std::to_string(limit.size() + 1) +
                        " bytes, more than one environment string holds"},
  };
  // Only the value's size is streamed on failure, since the values themselves may not print
  // readably.
  for (const auto& c : cases) EXPECT_EQ(refused_value("ORVEX_SECRET_KEY", c.value), c.refusal) << c.value.size();
}

}  // namespace
}  // namespace orvex::systemd
