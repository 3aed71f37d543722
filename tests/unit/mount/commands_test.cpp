/*
 * Tests the builders of host command lines. When asked, host_argv prepends an nsenter prefix that
 * enters PID 1's mount, UTS, IPC, network and PID namespaces, and the systemctl helpers build stop
 * and MainPID queries for a unit. systemd_run_argv starts a program as a transient unit. Secret
 * variables go only into the text produced by environment_file, and systemd-run reads that file by
 * path; all other variables are passed inline with --setenv.
 */
#include "systemd/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::systemd {
namespace {

using Strings = std::vector<std::string>;
// "--" ends nsenter's own options, so the host command follows exactly as given.
const Strings prefix = {"nsenter", "-t", "1", "-m", "-u", "-i", "-n", "-p", "--"};

Strings prefixed(const Strings& argv) {
  Strings out = prefix;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

TEST(HostArgv, PrefixOnlyWithNamespaceEntry) {
  EXPECT_EQ(host_argv(false, {"umount", "/t"}), (Strings{"umount", "/t"}));
  EXPECT_EQ(host_argv(true, {"umount", "/t"}), prefixed({"umount", "/t"}));
  // The helpers append ".service" to the bare unit name.
  EXPECT_EQ(systemctl_stop_argv(false, "orvex-u-1"), (Strings{"systemctl", "stop", "orvex-u-1.service"}));
  EXPECT_EQ(systemctl_stop_argv(true, "orvex-u-1"), prefixed({"systemctl", "stop", "orvex-u-1.service"}));
  EXPECT_EQ(systemctl_main_pid_argv(false, "orvex-u-1"),
            (Strings{"systemctl", "show", "-p", "MainPID", "--value", "orvex-u-1.service"}));
  EXPECT_EQ(systemctl_main_pid_argv(true, "orvex-u-1"),
            prefixed({"systemctl", "show", "-p", "MainPID", "--value", "orvex-u-1.service"}));
}

TEST(SystemdRunArgv, SecretsComeFromTheEnvironmentFileEverythingElseWithValue) {
  const EnvEntries env = {{"ORVEX_ACCESS_KEY", "test-access-not-real"},
                          {"ORVEX_SECRET_KEY", "test-secret-not-real"},
                          {"ORVEX_SESSION_TOKEN", "test-token-not-real"},
                          {"ORVEX_ENDPOINT", "https://e/?a=b=c"}};
  // The last argument is the path that systemd-run is told to read the environment file from.
  const Strings argv = systemd_run_argv("orvex-u-1", env, "/opt/orvex/bin/orvex", {"b", "/t", "-f"}, "/proc/7/fd/9");
  const Strings expected = {"systemd-run",
                            "--unit=orvex-u-1",
                            "--collect",
                            "--quiet",
                            "--property=EnvironmentFile=/proc/7/fd/9",
                            "--setenv=ORVEX_ENDPOINT=https://e/?a=b=c",
                            "/opt/orvex/bin/orvex",
                            "b",
                            "/t",
                            "-f"};
  // None of the three secret values appears in argv. Only the endpoint is passed with --setenv,
  // and the "=" characters inside its value are kept as they are.
  EXPECT_EQ(argv, expected);
  EXPECT_TRUE(has_secret(env));
  EXPECT_FALSE(has_secret({{"ORVEX_ENDPOINT", "https://e"}}));
}

TEST(EnvironmentFile, HoldsOnlySecretsEscapedForSystemd) {
  // systemd reads a double-quoted value byte for byte once ", \, ` and $ are
  // escaped; nothing else is interpreted inside the quotes.
  const EnvEntries env = {
      {"ORVEX_ENDPOINT", "https://e"}, {"ORVEX_ACCESS_KEY", "plain/+="}, {"ORVEX_SECRET_KEY", "a\"b\\c`d$e f#g'h\ni "}};
  EXPECT_EQ(environment_file(env),
            "ORVEX_ACCESS_KEY=\"plain/+=\"\n"
            "ORVEX_SECRET_KEY=\"a\\\"b\\\\c\\`d\\$e f#g'h\ni \"\n");
  // With no secret variable the file content is empty.
  EXPECT_EQ(environment_file({{"ORVEX_ENDPOINT", "https://e"}}), "");
}

TEST(SystemdRunArgv, NoEnvironmentAndUndecodableProgramPath) {
  // With no variables and an empty file path, both environment options are left out. An invalid
  // byte in the program path becomes U+FFFD, and "a b" stays a single argument.
  const Strings argv = systemd_run_argv("u", {}, "/opt/\xFForvex", {"a b"}, "");
  EXPECT_EQ(argv, (Strings{"systemd-run", "--unit=u", "--collect", "--quiet", "/opt/\xEF\xBF\xBDorvex", "a b"}));
}

TEST(Secrets, OnlyTheCredentialVariables) {
  EXPECT_TRUE(is_secret("ORVEX_ACCESS_KEY"));
  EXPECT_TRUE(is_secret("ORVEX_SECRET_KEY"));
  EXPECT_TRUE(is_secret("ORVEX_SESSION_TOKEN"));
  EXPECT_FALSE(is_secret("ORVEX_ENDPOINT"));
  // Names are matched case-sensitively, so the lower-case form is not treated as a secret.
  EXPECT_FALSE(is_secret("orvex_access_key"));
}

}  // namespace
}  // namespace orvex::systemd
