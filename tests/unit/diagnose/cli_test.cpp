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
  void SetUp() override {
    for (const char* name : variables) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : variables) ::unsetenv(name);
  }
  static constexpr const char* variables[] = {"CSI_ENDPOINT", "ORVEX_HOST_PATH", "ORVEX_USE_NSENTER",
                                              "ORVEX_KUBELET_DIR"};
};

CliArgs parsed(const std::vector<std::string>& argv) {
  auto outcome = parse_cli(argv);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<CliArgs>(outcome);
}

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
  EXPECT_EQ(exited({"orvex-csi-inspect", "why", "--help"}).status, 0);
}

TEST_F(Cli, UsageErrorsExitTwoWithAHint) {
  const std::vector<std::vector<std::string>> cases = {
      {"orvex-csi-inspect"},
      {"orvex-csi-inspect", "bogus"},
      {"orvex-csi-inspect", "why"},
      {"orvex-csi-inspect", "status", "extra"},
      {"orvex-csi-inspect", "--use-nsenter", "yes", "status"},
      {"orvex-csi-inspect", "--orvex-path", "", "status"},
      {"orvex-csi-inspect", "why", "orvex-*"},
      {"orvex-csi-inspect", "why", "/mnt/\xFF"},
      {"orvex-csi-inspect", "--version"},
  };
  for (const auto& argv : cases) {
    const CliExit exit = exited(argv);
    EXPECT_EQ(exit.status, 2) << argv.back();
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, StartsWith("error: ")) << argv.back();
    EXPECT_THAT(exit.err, HasSubstr("\n\nUsage: orvex-csi-inspect [OPTIONS] <COMMAND>\n\nFor more information, try "
                                    "'--help'.\n"));
  }
  ::setenv("ORVEX_USE_NSENTER", "FALSE", 1);
  EXPECT_THAT(exited({"orvex-csi-inspect", "status"}).err,
              HasSubstr("invalid value 'FALSE' for '--use-nsenter <USE_NSENTER>'"));
}

}  // namespace
}  // namespace orvex::diagnose
