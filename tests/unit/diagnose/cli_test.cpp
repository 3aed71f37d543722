// The command line: the driver's options and variables, help and usage errors.
#include "diagnose/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace orvex::diagnose {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Clears the variables the parser reads, for the test's duration.
class Cli : public ::testing::Test {
 protected:
  // Unsetting here as well as in TearDown makes the defaults in the first test the parser's own,
  // whatever environment the test binary was started in.
  void SetUp() override {
    for (const char* name : variables) ::unsetenv(name);
  }
  // The tests set these variables with setenv. Without clearing them here, one test's values would
  // reach the parse in the next test of the same process.
  void TearDown() override {
    for (const char* name : variables) ::unsetenv(name);
  }
  // Any variable a test sets has to be listed here, or it outlives the test.
  static constexpr const char* variables[] = {"CSI_ENDPOINT", "ORVEX_HOST_PATH", "ORVEX_USE_NSENTER",
                                              "ORVEX_KUBELET_DIR"};
};

// Returns the arguments of a parse that must succeed. A CliExit is reported as a failure with its
// status and error text, and a default CliArgs lets the test go on to its remaining checks.
CliArgs parsed(const std::vector<std::string>& argv) {
  auto outcome = parse_cli(argv);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<CliArgs>(outcome);
}

// The converse of parsed: a parse that yields arguments is a failure. A default CliExit comes back
// so the caller's expectations fail rather than crash.
CliExit exited(const std::vector<std::string>& argv) {
  auto outcome = parse_cli(argv);
  if (auto* exit = std::get_if<CliExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed";
  return {};
}

TEST_F(Cli, DefaultsAreTheDriversAndItsVariablesApply) {
  const CliArgs defaults = parsed({"orvex-csi-inspect", "status"});
  EXPECT_EQ(defaults.command, Command::status);
  EXPECT_EQ(defaults.endpoint, "unix:///csi/csi.sock");
  EXPECT_EQ(defaults.orvex_path, "/opt/orvex/bin/orvex");
  EXPECT_TRUE(defaults.use_nsenter);
  EXPECT_EQ(defaults.kubelet_dir, "/var/lib/kubelet");
  EXPECT_FALSE(defaults.json);

  ::setenv("CSI_ENDPOINT", "unix:///run/x.sock", 1);
  ::setenv("ORVEX_HOST_PATH", "/usr/bin/orvex", 1);
  ::setenv("ORVEX_USE_NSENTER", "false", 1);
  ::setenv("ORVEX_KUBELET_DIR", "/srv/kubelet", 1);
  const CliArgs from_env = parsed({"orvex-csi-inspect", "check"});
  EXPECT_EQ(from_env.command, Command::check);
  EXPECT_EQ(from_env.endpoint, "unix:///run/x.sock");
  EXPECT_EQ(from_env.orvex_path, "/usr/bin/orvex");
  EXPECT_FALSE(from_env.use_nsenter);
  EXPECT_EQ(from_env.kubelet_dir, "/srv/kubelet");

  // Options are accepted before and after the command and its subject, in both the spaced and the
  // = form. ORVEX_USE_NSENTER is still false from the block above, so true here can only have come
  // from the command line.
  const CliArgs given =
      parsed({"orvex-csi-inspect", "--use-nsenter", "true", "why", "/mnt/a", "--json", "--orvex-path=/opt/o"});
  EXPECT_EQ(given.command, Command::why);
  EXPECT_EQ(given.subject, "/mnt/a");
  EXPECT_TRUE(given.use_nsenter) << "the command line wins over the environment";
  EXPECT_EQ(given.orvex_path, "/opt/o");
  EXPECT_TRUE(given.json);
}

TEST_F(Cli, HelpListsCommandsOptionsVariablesAndExitStatuses) {
  ::setenv("ORVEX_HOST_PATH", "/usr/bin/orvex", 1);
  // ORVEX_HOST_PATH is set and CSI_ENDPOINT is not, so the help shows one variable's value and an
  // empty value for the other. Help goes to standard output with status 0 and nothing on standard
  // error. It names the program by its base name even though argv[0] carries a directory.
  for (const char* flag : {"-h", "--help"}) {
    const CliExit help = exited({"/usr/local/bin/orvex-csi-inspect", flag});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_THAT(help.out, HasSubstr("Usage: orvex-csi-inspect [OPTIONS] <COMMAND>\n"));
    for (const char* part : {"status", "why <TARGET_PATH|UNIT|POD_UID>", "check", "--endpoint <ENDPOINT>",
                             "[env: CSI_ENDPOINT=] [default: unix:///csi/csi.sock]", "--orvex-path <ORVEX_PATH>",
                             "[env: ORVEX_HOST_PATH=/usr/bin/orvex] [default: /opt/orvex/bin/orvex]",
                             "--use-nsenter <USE_NSENTER>", "--kubelet-dir <KUBELET_DIR>", "--json", "Exit status:"}) {
      EXPECT_THAT(help.out, HasSubstr(part));
    }
  }
  // Help is still honoured after a subcommand and after another option.
  EXPECT_EQ(exited({"orvex-csi-inspect", "why", "--help"}).status, 0);
  EXPECT_EQ(exited({"orvex-csi-inspect", "status", "--use-nsenter=false", "-h"}).status, 0);
}

// In the driver's words, from the one engine both programs share.
TEST_F(Cli, UsageErrorsExitTwoWithAHint) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // Each argv follows the program path, and each must fail with status 2, nothing on standard
  // output, and the message, usage line and hint on standard error. An empty value counts as none.
  // A relative kubelet directory is refused, and so is a repeated --endpoint in mixed forms.
  // --version is unknown, --json takes no value, and -h cannot be combined with other letters.
  const std::vector<Case> cases = {
      {{}, "the following required arguments were not provided:\n  <COMMAND>"},
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"why"}, "the following required arguments were not provided:\n  <TARGET_PATH|UNIT|POD_UID>"},
      {{"why", ""}, "why needs a target path, a unit or a pod UID"},
      {{"why", "/mnt/a", "/mnt/b"}, "unexpected argument '/mnt/b' found"},
      {{"status", "extra"}, "unexpected argument 'extra' found"},
      {{"--use-nsenter", "yes", "status"}, "invalid value 'yes' for '--use-nsenter <USE_NSENTER>'\n  [possible values: "
                                           "true, false]"},
      {{"--orvex-path", "", "status"}, "a value is required for '--orvex-path <ORVEX_PATH>' but none was supplied"},
      {{"status", "--kubelet-dir"}, "a value is required for '--kubelet-dir <KUBELET_DIR>' but none was supplied"},
      {{"check", "--kubelet-dir=kubelet"},
       "invalid value 'kubelet' for '--kubelet-dir <KUBELET_DIR>'\n  [an absolute path, such as /var/lib/kubelet]"},
      {{"--endpoint", "unix:///a", "--endpoint=unix:///b", "check"},
       "the argument '--endpoint <ENDPOINT>' cannot be used multiple times"},
      {{"why", "orvex-*"}, "'orvex-*' is not an Orvex unit name"},
      {{"why", "/mnt/\xFF"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"--version"}, "unexpected argument '--version' found"},
      {{"status", "--json=yes"}, "unexpected argument '--json=yes' found"},
      {{"-hx"}, "unexpected argument '-hx' found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/local/bin/orvex-csi-inspect"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const CliExit exit = exited(argv);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, "error: " + c.message +
                            "\n\nUsage: orvex-csi-inspect [OPTIONS] <COMMAND>\n\nFor more information, try "
                            "'--help'.\n");
  }
  ::setenv("ORVEX_USE_NSENTER", "FALSE", 1);
  // Values from the environment go through the same checks as options, and the message names the
  // option. Only lowercase true and false are accepted, so FALSE is refused.
  EXPECT_THAT(exited({"orvex-csi-inspect", "status"}).err,
              HasSubstr("invalid value 'FALSE' for '--use-nsenter <USE_NSENTER>'"));
  ::setenv("ORVEX_USE_NSENTER", "false", 1);
  ::setenv("ORVEX_KUBELET_DIR", "\xFF", 1);
  // ORVEX_USE_NSENTER is valid again, so the only fault left is the kubelet directory's byte that
  // is not UTF-8. It is reported as it would be for an argument.
  EXPECT_THAT(exited({"orvex-csi-inspect", "status"}).err,
              StartsWith("error: invalid UTF-8 was detected in one or more arguments\n"));
}

}  // namespace
}  // namespace orvex::diagnose
