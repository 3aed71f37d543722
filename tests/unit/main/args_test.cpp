/*
 * Checks parse_args, which resolves command-line options and environment variables into Args, or
 * into a ParseExit carrying an exit status and the stdout and stderr text. ArgsTest isolates the
 * process environment: SetUp saves and unsets every watched variable, each table row clears them
 * again before setting its own, and TearDown restores the saved values. Accepted rows compare each
 * resolved field. Refused rows require status 2, empty stdout and an exact "error: " message
 * followed by the usage block. Help rows require status 0 and inspect the help text. The systemd
 * unit bounds are driven from systemd::bounds, and both timeouts come with worked overflow limits.
 */
#include "main/args.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "systemd/unit_limits.h"

namespace orvex {
namespace {

// Every variable the parser could read, plus ORVEX_PATH, which it must not.
const std::vector<std::string> watched_env = {
    "CSI_ENDPOINT",        "CSI_NODE_ID",     "CSI_DRIVER_NAME",       "ORVEX_HOST_PATH",
    "ORVEX_USE_NSENTER",   "ORVEX_PATH",      "ORVEX_PROBE_TIMEOUT",   "ORVEX_HOST_COMMAND_TIMEOUT",
    "ORVEX_METRICS_ADDRESS", "ORVEX_MEMORY_MAX", "ORVEX_MEMORY_HIGH",  "ORVEX_CPU_QUOTA",
    "ORVEX_TASKS_MAX",     "ORVEX_SLICE",     "ORVEX_HARDEN_UNITS",    "ORVEX_SHARE_MOUNTS",
    "ORVEX_KUBELET_DIR"};

using Env = std::vector<std::pair<std::string, std::string>>;

// Each case starts from an environment in which none of the watched
// variables is set, and the caller's environment comes back afterwards.
class ArgsTest : public ::testing::Test {
 protected:
  // Saves each watched variable, or nullopt when it is unset, then unsets it so every test starts
  // from none of them.
  void SetUp() override {
    for (const std::string& name : watched_env) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name.c_str());
    }
  }
  // A variable that was unset before the test is unset again rather than left empty.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Sets only the listed variables; all others keep whatever the last clear_env or SetUp left.
  static void set_env(const Env& env) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Called at the top of each table row, because set_env from the previous row would otherwise
  // leak into the next.
  static void clear_env() {
    for (const std::string& name : watched_env) ::unsetenv(name.c_str());
  }
  // parse_args takes a whole argv, so the program name goes in front, as main would pass it.
  static std::variant<Args, ParseExit> parse(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"orvex-csi-driver"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return parse_args(argv);
  }

 private:
  // Names with their prior values, in watched_env order.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Failure messages must stay printable when a case holds invalid bytes.
std::string printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    // Only bytes 0x20 to 0x7e are copied as they are. Every other byte, DEL and all bytes from
    // 0x80 up included, becomes \x and two lowercase hex digits, so 0xff gives \xff from hex[0xf]
    // twice.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

// Appended after the message in every usage error checked below.
const std::string usage_block =
    "\n\nUsage: orvex-csi-driver [OPTIONS] --node-id <NODE_ID>\n\nFor more information, try '--help'.\n";

// The defaults here are what parse_args must give when neither an option nor a variable sets a
// field. An empty metrics_address means no metrics are served.
struct Expected {
  std::string endpoint = "unix:///csi/csi.sock";
  std::string node_id;
  std::string driver_name = "csi.orvex.io";
  std::string orvex_path = "/opt/orvex/bin/orvex";
  bool use_nsenter = true;
  std::string metrics_address;
  bool harden_units = false;
  std::string kubelet_dir = "/var/lib/kubelet";
  bool share_mounts = false;
};

struct AcceptCase {
  const char* name;
  Env env;
  std::vector<std::string> argv;
  Expected expected;
};

// Precedence is command line, then variable, then default, field by field.
TEST_F(ArgsTest, AcceptedInputsResolveEveryField) {
  // Five variables set at once, so the command-line row can show each one overridden.
  const Env all_env = {{"CSI_ENDPOINT", "unix:///env.sock"}, {"CSI_NODE_ID", "env-node"},
                       {"CSI_DRIVER_NAME", "env.example.com"}, {"ORVEX_HOST_PATH", "/env/orvex"},
                       {"ORVEX_USE_NSENTER", "false"}};
  // Positional initialisers fill Expected in member order (endpoint, node_id, driver_name,
  // orvex_path, use_nsenter) and leave the rest at their defaults. The rows show that the path's
  // variable is ORVEX_HOST_PATH while ORVEX_PATH is ignored, and that node id, endpoint and driver
  // name accept empty text. A value can come from "=" or from the next argument, and only the
  // first "=" splits, so unix:/p=q.sock is kept whole.
  const std::vector<AcceptCase> cases = {
      {"node id from env, rest defaults", {{"CSI_NODE_ID", "node-a"}}, {}, {.node_id = "node-a"}},
      {"env over defaults",
       all_env,
       {},
       {"unix:///env.sock", "env-node", "env.example.com", "/env/orvex", false}},
      {"command line over env",
       all_env,
       {"--endpoint", "unix:///cli.sock", "--node-id", "cli-node", "--driver-name", "cli.example.com",
        "--orvex-path", "/cli/orvex", "--use-nsenter", "true"},
       {"unix:///cli.sock", "cli-node", "cli.example.com", "/cli/orvex", true}},
      {"equals form",
       {},
       {"--node-id=a", "--endpoint=unix:/p=q.sock", "--use-nsenter=false"},
       {.endpoint = "unix:/p=q.sock", .node_id = "a", .use_nsenter = false}},
      {"separate false", {}, {"--node-id", "a", "--use-nsenter", "false"}, {.node_id = "a", .use_nsenter = false}},
      {"env false", {{"CSI_NODE_ID", "a"}, {"ORVEX_USE_NSENTER", "false"}}, {}, {.node_id = "a", .use_nsenter = false}},
      {"ORVEX_PATH is only a value name",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_PATH", "/x"}},
       {},
       {.node_id = "a"}},
      {"ORVEX_HOST_PATH sets the path",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_HOST_PATH", "/x"}},
       {},
       {.node_id = "a", .orvex_path = "/x"}},
      {"empty CSI_NODE_ID is a value", {{"CSI_NODE_ID", ""}}, {}, {.node_id = ""}},
      {"empty values as separate arguments",
       {},
       {"--node-id", "", "--endpoint", ""},
       {.endpoint = "", .node_id = ""}},
      {"empty values joined with equals",
       {},
       {"--node-id=", "--driver-name=", "--endpoint="},
       {.endpoint = "", .node_id = "", .driver_name = ""}},
      {"empty text values in env",
       {{"CSI_NODE_ID", "a"}, {"CSI_ENDPOINT", ""}, {"CSI_DRIVER_NAME", ""}},
       {},
       {.endpoint = "", .node_id = "a", .driver_name = ""}},
      {"any endpoint text passes parsing",
       {{"CSI_NODE_ID", "a"}, {"CSI_ENDPOINT", "tcp://0.0.0.0:9000"}},
       {},
       {.endpoint = "tcp://0.0.0.0:9000", .node_id = "a"}},
      {"metrics address from env",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_METRICS_ADDRESS", "0.0.0.0:9810"}},
       {},
       {.node_id = "a", .metrics_address = "0.0.0.0:9810"}},
      {"metrics address on the command line over env",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_METRICS_ADDRESS", "0.0.0.0:9810"}},
       {"--metrics-address=localhost:0"},
       {.node_id = "a", .metrics_address = "localhost:0"}},
      {"empty metrics address: no metrics",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_METRICS_ADDRESS", "0.0.0.0:9810"}},
       {"--metrics-address", ""},
       {.node_id = "a"}},
      {"units confined from env", {{"CSI_NODE_ID", "a"}, {"ORVEX_HARDEN_UNITS", "true"}}, {},
       {.node_id = "a", .harden_units = true}},
      {"units not confined on the command line over env",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_HARDEN_UNITS", "true"}},
       {"--harden-units=false"},
       {.node_id = "a"}},
      {"mounts shared from env", {{"CSI_NODE_ID", "a"}, {"ORVEX_SHARE_MOUNTS", "true"}}, {},
       {.node_id = "a", .share_mounts = true}},
      {"mounts not shared on the command line over env",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_SHARE_MOUNTS", "true"}},
       {"--share-mounts", "false"},
       {.node_id = "a"}},
      {"kubelet directory from env", {{"CSI_NODE_ID", "a"}, {"ORVEX_KUBELET_DIR", "/srv/kubelet"}}, {},
       {.node_id = "a", .kubelet_dir = "/srv/kubelet"}},
      {"kubelet directory on the command line over env",
       {{"CSI_NODE_ID", "a"}, {"ORVEX_KUBELET_DIR", "/srv/kubelet"}},
       {"--kubelet-dir=/"},
       {.node_id = "a", .kubelet_dir = "/"}},
      {"valid multibyte UTF-8", {}, {"--node-id", "n\xc3\xb6" "de-\xe2\x82\xac"}, {.node_id = "n\xc3\xb6" "de-\xe2\x82\xac"}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    const auto outcome = parse(c.argv);
    const Args* args = std::get_if<Args>(&outcome);
    if (args == nullptr) {
      // ADD_FAILURE with continue, rather than an ASSERT, lets the remaining rows still run.
      ADD_FAILURE() << "rejected with: " << std::get<ParseExit>(outcome).err;
      continue;
    }
    EXPECT_EQ(args->endpoint, c.expected.endpoint);
    EXPECT_EQ(args->node_id, c.expected.node_id);
    EXPECT_EQ(args->driver_name, c.expected.driver_name);
    EXPECT_EQ(args->orvex_path, c.expected.orvex_path);
    EXPECT_EQ(args->use_nsenter, c.expected.use_nsenter);
    EXPECT_EQ(args->metrics_address, c.expected.metrics_address);
    EXPECT_EQ(args->harden_units, c.expected.harden_units);
    EXPECT_EQ(args->kubelet_dir, c.expected.kubelet_dir);
    EXPECT_EQ(args->share_mounts, c.expected.share_mounts);
  }
}

// --version is not an option. The whole stderr text is spelled out once here, while the table
// below builds it from prefix, message and usage_block.
TEST_F(ArgsTest, UsageErrorHasTheFullForm) {
  const auto outcome = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  const auto& exit = std::get<ParseExit>(outcome);
  // Usage errors exit with status 2 and write only to err.
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err,
            "error: unexpected argument '--version' found\n"
            "\n"
            "Usage: orvex-csi-driver [OPTIONS] --node-id <NODE_ID>\n"
            "\n"
            "For more information, try '--help'.\n");
}

struct RejectCase {
  const char* name;
  Env env;
  std::vector<std::string> argv;
  std::string message;
};

TEST_F(ArgsTest, RejectedInputsAreUsageErrors) {
  // Only the exact lowercase words true and false are taken, so 0, FALSE, True, yes and the empty
  // string are all refused with this suffix.
  const std::string bool_choices = "\n  [possible values: true, false]";
  // Only IPv4 or host name with one port is taken, so a missing port, a bracketed IPv6 form and a
  // list of two are refused.
  const std::string address_form = "\n  [an IPv4 address or host name and a port, such as 0.0.0.0:9810]";
  // An option followed by another option lacks its value, since a value is never taken from the
  // next option. --orvex-path and --kubelet-dir refuse the empty value that node id accepts. An
  // option given twice is refused even with the same value. The first unknown or positional
  // argument is the one named, and it wins over --help on either side. Invalid UTF-8 in any
  // argument or variable gives one message that quotes nothing.
  const std::vector<RejectCase> cases = {
      {"missing node id",
       {},
       {},
       "the following required arguments were not provided:\n  --node-id <NODE_ID>"},
      {"missing node id even with other options",
       {{"ORVEX_PATH", "/x"}},
       {"--endpoint", "unix:///a.sock"},
       "the following required arguments were not provided:\n  --node-id <NODE_ID>"},
      {"env 0", {{"CSI_NODE_ID", "a"}, {"ORVEX_USE_NSENTER", "0"}}, {},
       "invalid value '0' for '--use-nsenter <USE_NSENTER>'" + bool_choices},
      {"env FALSE", {{"CSI_NODE_ID", "a"}, {"ORVEX_USE_NSENTER", "FALSE"}}, {},
       "invalid value 'FALSE' for '--use-nsenter <USE_NSENTER>'" + bool_choices},
      {"env empty bool", {{"CSI_NODE_ID", "a"}, {"ORVEX_USE_NSENTER", ""}}, {},
       "invalid value '' for '--use-nsenter <USE_NSENTER>'" + bool_choices},
      {"command line yes", {}, {"--node-id", "a", "--use-nsenter", "yes"},
       "invalid value 'yes' for '--use-nsenter <USE_NSENTER>'" + bool_choices},
      {"command line True", {}, {"--node-id", "a", "--use-nsenter=True"},
       "invalid value 'True' for '--use-nsenter <USE_NSENTER>'" + bool_choices},
      {"harden-units yes", {}, {"--node-id", "a", "--harden-units", "yes"},
       "invalid value 'yes' for '--harden-units <HARDEN_UNITS>'" + bool_choices},
      {"harden-units empty in env", {{"CSI_NODE_ID", "a"}, {"ORVEX_HARDEN_UNITS", ""}}, {},
       "invalid value '' for '--harden-units <HARDEN_UNITS>'" + bool_choices},
      {"share-mounts 1 in env", {{"CSI_NODE_ID", "a"}, {"ORVEX_SHARE_MOUNTS", "1"}}, {},
       "invalid value '1' for '--share-mounts <SHARE_MOUNTS>'" + bool_choices},
      {"empty kubelet directory", {{"CSI_NODE_ID", "a"}}, {"--kubelet-dir="},
       "a value is required for '--kubelet-dir <KUBELET_DIR>' but none was supplied"},
      {"relative kubelet directory in env", {{"CSI_NODE_ID", "a"}, {"ORVEX_KUBELET_DIR", "var/lib/kubelet"}}, {},
       "invalid value 'var/lib/kubelet' for '--kubelet-dir <KUBELET_DIR>'\n  [an absolute path, such as "
       "/var/lib/kubelet]"},
      {"invalid UTF-8 in the kubelet directory", {{"CSI_NODE_ID", "a"}}, {"--kubelet-dir", "/k\xff"},
       "invalid UTF-8 was detected in one or more arguments"},
      {"metrics address without a port", {{"CSI_NODE_ID", "a"}}, {"--metrics-address", "0.0.0.0"},
       "invalid value '0.0.0.0' for '--metrics-address <METRICS_ADDRESS>'" + address_form},
      {"metrics address in IPv6 form", {{"CSI_NODE_ID", "a"}, {"ORVEX_METRICS_ADDRESS", "[::1]:9810"}}, {},
       "invalid value '[::1]:9810' for '--metrics-address <METRICS_ADDRESS>'" + address_form},
      {"metrics address with two ports", {{"CSI_NODE_ID", "a"}}, {"--metrics-address=0.0.0.0:1,0.0.0.0:2"},
       "invalid value '0.0.0.0:1,0.0.0.0:2' for '--metrics-address <METRICS_ADDRESS>'" + address_form},
      {"use-nsenter last without value", {{"CSI_NODE_ID", "a"}}, {"--use-nsenter"},
       "a value is required for '--use-nsenter <USE_NSENTER>' but none was supplied"},
      {"use-nsenter followed by another option", {}, {"--use-nsenter", "--node-id", "a"},
       "a value is required for '--use-nsenter <USE_NSENTER>' but none was supplied"},
      {"node-id last without value", {}, {"--node-id"},
       "a value is required for '--node-id <NODE_ID>' but none was supplied"},
      {"value never taken from the next option", {}, {"--node-id", "a", "--driver-name", "--use-nsenter=false"},
       "a value is required for '--driver-name <DRIVER_NAME>' but none was supplied"},
      {"empty orvex path in env", {{"CSI_NODE_ID", "a"}, {"ORVEX_HOST_PATH", ""}}, {},
       "a value is required for '--orvex-path <ORVEX_PATH>' but none was supplied"},
      {"empty orvex path with equals", {{"CSI_NODE_ID", "a"}}, {"--orvex-path="},
       "a value is required for '--orvex-path <ORVEX_PATH>' but none was supplied"},
      {"empty orvex path as next argument", {{"CSI_NODE_ID", "a"}}, {"--orvex-path", ""},
       "a value is required for '--orvex-path <ORVEX_PATH>' but none was supplied"},
      {"node id twice", {}, {"--node-id", "a", "--node-id", "b"},
       "the argument '--node-id <NODE_ID>' cannot be used multiple times"},
      {"use-nsenter twice, same value", {}, {"--node-id", "a", "--use-nsenter=true", "--use-nsenter", "true"},
       "the argument '--use-nsenter <USE_NSENTER>' cannot be used multiple times"},
      {"positional argument", {{"CSI_NODE_ID", "a"}}, {"serve"}, "unexpected argument 'serve' found"},
      {"first unknown argument is named", {}, {"--node-id", "a", "x", "--bogus"}, "unexpected argument 'x' found"},
      {"help flag with a letter attached", {}, {"-hx"}, "unexpected argument '-hx' found"},
      {"help flag with a value", {}, {"--help=x"}, "unexpected argument '--help=x' found"},
      {"help flag with an empty value", {}, {"--help="}, "unexpected argument '--help=' found"},
      {"unknown argument before help", {}, {"x", "-h"}, "unexpected argument 'x' found"},
      {"unknown argument after help", {}, {"--help", "--bogus"}, "unexpected argument '--bogus' found"},
      {"version is unknown even with node id", {{"CSI_NODE_ID", "a"}}, {"--version"},
       "unexpected argument '--version' found"},
      {"a probe timeout that does not fit, from the variable",
       {{"CSI_NODE_ID", ""}, {"ORVEX_PROBE_TIMEOUT", "999999999m"}},
       {},
       "invalid value '999999999m' for '--probe-timeout <PROBE_TIMEOUT>'\n  [a duration above 0 in ms, s or m, such as "
       "10s]"},
      {"invalid UTF-8 in a value", {}, {"--node-id", "a\xff"},
       "invalid UTF-8 was detected in one or more arguments"},
      {"invalid UTF-8 in an unknown argument", {{"CSI_NODE_ID", "a"}}, {"\xc3("},
       "invalid UTF-8 was detected in one or more arguments"},
      {"invalid UTF-8 in CSI_NODE_ID", {{"CSI_NODE_ID", "a\xff"}}, {},
       "invalid UTF-8 was detected in one or more arguments"},
      {"invalid UTF-8 in CSI_DRIVER_NAME", {{"CSI_NODE_ID", "a"}, {"CSI_DRIVER_NAME", "\xe2\x82"}}, {},
       "invalid UTF-8 was detected in one or more arguments"},
  };
  // Same shape as the accepted loop: clear, set, parse.
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    const auto outcome = parse(c.argv);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    if (exit == nullptr) {
      const Args& args = std::get<Args>(outcome);
      // printable keeps the failure readable when the accepted values hold invalid bytes fed in by
      // the row.
      ADD_FAILURE() << "accepted: node_id '" << printable(args.node_id) << "', driver_name '"
                    << printable(args.driver_name) << "'";
      continue;
    }
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->out, "");
    // Expected stderr is the "error: " prefix, the row's message and the usage block.
    EXPECT_EQ(exit->err, "error: " + c.message + usage_block);
  }
}

// The bounds of every mount's unit follow the grammar that the volume
// attributes follow (mounter/limits.h); here, that the options reach it and
// that a refusal is a usage error naming the option.
TEST_F(ArgsTest, UnitBoundsAreUnsetByDefaultAndCheckedWhenGiven) {
  // expected is a whole UnitLimits compared with ==, so a value in the wrong member fails the
  // check.
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> argv;
    systemd::UnitLimits expected;
  };
  // An empty UnitLimits is the unset default. The last row shows --tasks-max 64 beating
  // ORVEX_TASKS_MAX=infinity, while the other two variables fill their own fields.
  const std::vector<Case> accepted = {
      {"none", {}, {}, {}},
      {"every one",
       {},
       {"--memory-max", "1G", "--memory-high=768M", "--cpu-quota", "150%", "--tasks-max", "256", "--slice",
        "orvex-mounts.slice"},
       {.memory_max = "1G", .memory_high = "768M", .cpu_quota = "150%", .tasks_max = "256",
        .slice = "orvex-mounts.slice"}},
      {"from the environment, the command line first",
       {{"ORVEX_MEMORY_MAX", "50%"}, {"ORVEX_TASKS_MAX", "infinity"}, {"ORVEX_SLICE", "orvex.slice"}},
       {"--tasks-max", "64"},
       {.memory_max = "50%", .tasks_max = "64", .slice = "orvex.slice"}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    // A node id goes first in every row, so any refusal comes from the bound under test.
    std::vector<std::string> argv = {"--node-id", "a"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto outcome = parse(argv);
    const Args* args = std::get_if<Args>(&outcome);
    ASSERT_NE(args, nullptr) << std::get<ParseExit>(outcome).err;
    EXPECT_EQ(args->unit_limits, c.expected);
  }

  // Shared by --memory-max and --memory-high, which take one grammar.
  const std::string memory = "\n  [a size in bytes above 0 with an optional K, M, G or T suffix (powers of 1024), a "
                             "whole percentage of the node's memory from 1% to 100%, or infinity, such as 512M]";
  // The slice grammar text is read from the table through bound_of, so the expected message
  // follows any change to it. 4194305 is one above the 4194304 ceiling the tasks message names.
  const std::vector<RejectCase> refused = {
      {"a size systemd reads otherwise", {}, {"--memory-max", "1G 512M"},
       "invalid value '1G 512M' for '--memory-max <MEMORY_MAX>'" + memory},
      {"empty in the environment", {{"ORVEX_MEMORY_HIGH", ""}}, {},
       "invalid value '' for '--memory-high <MEMORY_HIGH>'" + memory},
      {"no CPU", {}, {"--cpu-quota=0%"},
       "invalid value '0%' for '--cpu-quota <CPU_QUOTA>'\n  [a whole percentage of one CPU from 1% to 1000000%, such "
       "as 50% or 200% (two CPUs)]"},
      {"more tasks than the kernel takes", {{"ORVEX_TASKS_MAX", "4194305"}}, {},
       "invalid value '4194305' for '--tasks-max <TASKS_MAX>'\n  [a whole number of tasks from 1 to 4194304, or "
       "infinity, such as 256]"},
      {"the root slice", {}, {"--slice=-.slice"},
       "invalid value '-.slice' for '--slice <SLICE>'\n  [" +
           std::string(systemd::bound_of(&systemd::UnitLimits::slice).grammar) + "]"},
      {"a slice named with a $", {{"ORVEX_SLICE", "$X.slice"}}, {},
       "invalid value '$X.slice' for '--slice <SLICE>'\n  [" +
           std::string(systemd::bound_of(&systemd::UnitLimits::slice).grammar) + "]"},
  };
  for (const RejectCase& c : refused) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    std::vector<std::string> argv = {"--node-id", "a"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto outcome = parse(argv);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    // ASSERT stops the test on acceptance, since exit would be null below.
    ASSERT_NE(exit, nullptr) << "accepted";
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->err, "error: " + c.message + usage_block);
  }
}

// Every row of the bounds table is an option, also read from its variable,
// listed in --help and held in its own member.
TEST_F(ArgsTest, EveryBoundOfTheTableIsAnOptionAndAVariable) {
  // A set variable is shown with its value in help, as "[env: ORVEX_TASKS_MAX=64]" below proves.
  set_env({{"ORVEX_TASKS_MAX", "64"}});
  // --help needs no node id and returns its text in out.
  const auto help = std::get<ParseExit>(parse({"--help"})).out;
  EXPECT_TRUE(help.ends_with(
      "      --memory-max <MEMORY_MAX>\n"
      "          Memory limit of each mount program's unit (systemd MemoryMax=), beyond which the program is killed: "
      "a size with K, M, G or T, a percentage of the node's memory, or infinity. A PersistentVolume's memoryMax "
      "overrides it. Unset: no limit\n"
      "          [env: ORVEX_MEMORY_MAX=]\n"
      "      --memory-high <MEMORY_HIGH>\n"
      "          Memory pressure point of each mount program's unit (systemd MemoryHigh=), beyond which its memory is "
      "reclaimed and it is slowed down; same forms as --memory-max. A PersistentVolume's memoryHigh overrides it\n"
      "          [env: ORVEX_MEMORY_HIGH=]\n"
      "      --cpu-quota <CPU_QUOTA>\n"
      "          CPU time of each mount program's unit (systemd CPUQuota=), a percentage of one CPU such as 50% or "
      "200%. A PersistentVolume's cpuQuota overrides it\n"
      "          [env: ORVEX_CPU_QUOTA=]\n"
      "      --tasks-max <TASKS_MAX>\n"
      "          Processes and threads of each mount program's unit (systemd TasksMax=), a number or infinity. A "
      "PersistentVolume's tasksMax overrides it\n"
      "          [env: ORVEX_TASKS_MAX=64]\n"
      "      --slice <SLICE>\n"
      "          The slice that holds every mount program's unit (systemd-run --slice=), such as orvex.slice, to "
      "bound all mounts of the node together. Unset: system.slice\n"
      "          [env: ORVEX_SLICE=]\n"
      "  -h, --help\n"
      "          Print help\n"))
      << help;
  // For each row of systemd::bounds, a value the row accepts must reach its own member and no
  // other, both through the option and through its variable.
  for (const systemd::Bound& bound : systemd::bounds) {
    SCOPED_TRACE(bound.name);
    std::string value;
    // Of the three candidates, the last one the bound accepts is kept.
    for (const char* candidate : {"64", "50%", "orvex.slice"}) {
      if (bound.accepted(candidate)) value = candidate;
    }
    systemd::UnitLimits expected;
    // Through the pointer to member only that field of expected is set; the others stay empty, so
    // a value landing in another member breaks the equality.
    expected.*bound.member = value;
    // Each bound is tried once as --name=value and once through its variable alone.
    for (const bool from_env : {false, true}) {
      clear_env();
      if (from_env) set_env({{bound.option.env, value}});
      const auto outcome =
          parse(from_env ? std::vector<std::string>{"--node-id", "a"}
                         : std::vector<std::string>{"--node-id", "a", std::string(bound.option.name) + "=" + value});
      const Args* args = std::get_if<Args>(&outcome);
      ASSERT_NE(args, nullptr) << std::get<ParseExit>(outcome).err;
      EXPECT_EQ(args->unit_limits, expected);
    }
  }
}

// Both timeouts follow one grammar: a whole number above 0 with ms, s or m.
TEST_F(ArgsTest, TimeoutsAreDurationsAboveZero) {
  using namespace std::chrono_literals;
  // Both timeouts are compared as nanoseconds, so 2m must equal std::chrono::minutes(2) exactly.
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> argv;
    std::chrono::nanoseconds probe;
    std::chrono::nanoseconds host_command;
  };
  // The defaults are 10s and 30s. 76861433m is 4,611,685,980 s, about 4.61e18 ns, roughly half of
  // what signed 64-bit nanoseconds hold. 999999999s uses all nine digits allowed.
  const std::vector<Case> accepted = {
      {"defaults", {}, {}, 10s, 30s},
      {"each unit", {}, {"--probe-timeout", "500ms", "--host-command-timeout=2m"}, 500ms, 2min},
      {"from the environment, the command line first",
       {{"ORVEX_PROBE_TIMEOUT", "7s"}, {"ORVEX_HOST_COMMAND_TIMEOUT", "45s"}},
       {"--host-command-timeout", "1m"},
       7s,
       1min},
      {"the longest that leaves room for a deadline", {}, {"--probe-timeout=76861433m"}, 76861433min, 30s},
      {"nine digits of seconds", {}, {"--host-command-timeout", "999999999s"}, 10s, 999999999s},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    std::vector<std::string> argv = {"--node-id", "a"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto outcome = parse(argv);
    const Args* args = std::get_if<Args>(&outcome);
    ASSERT_NE(args, nullptr) << std::get<ParseExit>(outcome).err;
    EXPECT_EQ(args->probe_timeout, c.probe);
    EXPECT_EQ(args->host_command_timeout, c.host_command);
  }

  // Each tail begins with the value's closing quote, so a row reads "invalid value '" + value +
  // tail, and an empty value shows as ''.
  const std::string probe = "' for '--probe-timeout <PROBE_TIMEOUT>'\n  [a duration above 0 in ms, s or m, such as 10s]";
  const std::string host_command =
      "' for '--host-command-timeout <HOST_COMMAND_TIMEOUT>'\n  [a duration above 0 in ms, s or m, such as 30s]";
  // Only ms, s and m are taken, with no sign, space, fraction or missing unit. The nine-digit
  // limit counts leading zeros, so 0000000001s is refused. Worked number for the wrap: 153722868m
  // is 9,223,372,080 s, past the about 9,223,372,036 s that signed 64-bit nanoseconds hold.
  const std::vector<RejectCase> refused = {
      {"zero", {}, {"--host-command-timeout", "0s"}, "invalid value '0s" + host_command},
      {"zero in the environment", {{"ORVEX_HOST_COMMAND_TIMEOUT", "0ms"}}, {}, "invalid value '0ms" + host_command},
      {"empty in the environment", {{"ORVEX_HOST_COMMAND_TIMEOUT", ""}}, {}, "invalid value '" + host_command},
      {"no unit", {}, {"--host-command-timeout=30"}, "invalid value '30" + host_command},
      {"a unit not taken", {}, {"--probe-timeout", "1h"}, "invalid value '1h" + probe},
      {"a fraction", {{"ORVEX_PROBE_TIMEOUT", "1.5s"}}, {}, "invalid value '1.5s" + probe},
      {"a sign", {}, {"--probe-timeout=+5s"}, "invalid value '+5s" + probe},
      {"space before", {}, {"--probe-timeout", " 5s"}, "invalid value ' 5s" + probe},
      {"more than nine digits", {}, {"--probe-timeout", "0000000001s"}, "invalid value '0000000001s" + probe},
      // Beyond the longest. In 64-bit nanoseconds the first fits but leaves
      // no room for the clock's now, the second wraps negative and the third
      // to an arbitrary positive bound.
      {"just over the longest", {}, {"--probe-timeout", "76861434m"}, "invalid value '76861434m" + probe},
      {"wraps negative", {}, {"--host-command-timeout=153722868m"}, "invalid value '153722868m" + host_command},
      {"wraps positive", {{"ORVEX_HOST_COMMAND_TIMEOUT", "999999999m"}}, {}, "invalid value '999999999m" + host_command},
  };
  for (const RejectCase& c : refused) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    std::vector<std::string> argv = {"--node-id", "a"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto outcome = parse(argv);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr) << "accepted";
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->err, "error: " + c.message + usage_block);
  }
}

// Asserts that `parts` occur in `text` in this order, without overlap.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  // at moves past the end of each match, so each part must start after the previous one and two
  // parts never match the same text.
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const std::size_t found = text.find(part, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "missing, or out of order: \"" << part << "\"\nin:\n" << text;
      // Stops at the first missing part, so one failure is reported together with the full text.
      return;
    }
    at = found + part.size();
  }
}

TEST_F(ArgsTest, HelpListsEveryOptionWithItsEnvAndDefault) {
  // The node id is absent altogether: help must not need it.
  set_env({{"ORVEX_HOST_PATH", "/host/orvex"}});
  const auto outcome = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  const auto& exit = std::get<ParseExit>(outcome);
  // Help exits 0 and writes only to out.
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  const std::string& help = exit.out;
  EXPECT_TRUE(help.starts_with("Orvex CSI node driver\n")) << help;
  // Each option is followed by its description, its variable with the current value, and its
  // default when it has one. ORVEX_HOST_PATH, set above to /host/orvex, is the variable behind
  // --orvex-path.
  expect_in_order(help, {
      "Usage: orvex-csi-driver [OPTIONS] --node-id <NODE_ID>\n",
      "--endpoint <ENDPOINT>",
      "CSI gRPC endpoint. Only unix:// (Unix domain socket) is supported",
      "[env: CSI_ENDPOINT=]",
      "[default: unix:///csi/csi.sock]",
      "--node-id <NODE_ID>",
      "Kubernetes node name this driver instance runs on",
      "[env: CSI_NODE_ID=]",
      "--driver-name <DRIVER_NAME>",
      "CSI driver name. Must match the CSIDriver object and the registrar",
      "[env: CSI_DRIVER_NAME=]",
      "[default: csi.orvex.io]",
      "--orvex-path <ORVEX_PATH>",
      "Path to the orvex binary on the host (made available by the init container)",
      "[env: ORVEX_HOST_PATH=/host/orvex]",
      "[default: /opt/orvex/bin/orvex]",
      "--use-nsenter <USE_NSENTER>",
      "Enter the host namespaces (PID 1) via nsenter before launching the transient systemd unit, so the "
      "mount lands on the host and survives driver-pod restarts",
      "[env: ORVEX_USE_NSENTER=]",
      "[default: true]",
      "--kubelet-dir <KUBELET_DIR>",
      "The kubelet's root directory on the host: where the kubelet keeps pods, and where shared mounts live "
      "(<dir>/plugins/csi.orvex.io/shared)",
      "[env: ORVEX_KUBELET_DIR=]",
      "[default: /var/lib/kubelet]",
      "--probe-timeout <PROBE_TIMEOUT>",
      "[env: ORVEX_PROBE_TIMEOUT=]",
      "[default: 10s]",
      "--host-command-timeout <HOST_COMMAND_TIMEOUT>",
      "How long a command the driver runs on the node (systemd-run, systemctl, journalctl, umount) may take: past "
      "this bound it is killed, with its whole process group (ms, s or m)",
      "[env: ORVEX_HOST_COMMAND_TIMEOUT=]",
      "[default: 30s]",
      "--metrics-address <METRICS_ADDRESS>",
      "Serve Prometheus metrics at http://<host>:<port>/metrics",
      "[env: ORVEX_METRICS_ADDRESS=]",
      "--harden-units <HARDEN_UNITS>",
      "Confine each mount program's unit with systemd",
      "[env: ORVEX_HARDEN_UNITS=]",
      "[default: false]",
      "--share-mounts <SHARE_MOUNTS>",
      "Pods that publish the same volume with the same attributes and secrets share one mount program (bind "
      "mounts of one mount under the kubelet directory); a PersistentVolume's shareMount \"false\" keeps its own",
      "[env: ORVEX_SHARE_MOUNTS=]",
      "[default: false]",
      "-h, --help",
  });
  // Without the option there are no metrics: it has no default either.
  const std::size_t metrics_env = help.find("[env: ORVEX_METRICS_ADDRESS=]");
  ASSERT_NE(metrics_env, std::string::npos);
  // The window runs from the metrics variable to the next option, so any default shown for
  // --metrics-address would fall inside it.
  EXPECT_EQ(help.substr(metrics_env, help.find("--harden-units") - metrics_env).find("[default:"), std::string::npos);
  // The node id has no default, so none may be shown between its env and
  // the next option.
  const std::size_t node_env = help.find("[env: CSI_NODE_ID=]");
  const std::size_t next = help.find("--driver-name <DRIVER_NAME>");
  ASSERT_NE(node_env, std::string::npos);
  // The same window check for the node id, bounded by --driver-name.
  EXPECT_EQ(help.substr(node_env, next - node_env).find("[default:"), std::string::npos);
}

// shown_env is text the help must contain: a variable with the value it holds for that row.
struct HelpCase {
  const char* name;
  Env env;
  std::vector<std::string> argv;
  std::string shown_env;
};

// Help succeeds whether the node id is missing or already given, and even when a variable holds a
// value parsing would refuse. That value, invalid or empty, is still displayed beside its
// variable. An unknown argument still wins over help, as the refused rows show.
TEST_F(ArgsTest, HelpWinsOverWhatWouldOtherwiseBeParsed) {
  const std::vector<HelpCase> cases = {
      {"short form", {}, {"-h"}, "[env: CSI_NODE_ID=]"},
      {"after valid options", {{"CSI_NODE_ID", "worker-7"}}, {"--node-id", "a", "--help"},
       "[env: CSI_NODE_ID=worker-7]"},
      {"invalid boolean in env", {{"ORVEX_USE_NSENTER", "bogus"}}, {"--help"}, "[env: ORVEX_USE_NSENTER=bogus]"},
      {"empty path in env", {{"ORVEX_HOST_PATH", ""}}, {"--help"}, "[env: ORVEX_HOST_PATH=]"},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_env();
    set_env(c.env);
    const auto outcome = parse(c.argv);
    const ParseExit* exit = std::get_if<ParseExit>(&outcome);
    if (exit == nullptr) {
      ADD_FAILURE() << "parsed instead of printing help";
      continue;
    }
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->err, "");
    EXPECT_TRUE(exit->out.starts_with("Orvex CSI node driver\n")) << exit->out;
    // The row's variable appears with its current value, proving help reads the environment
    // without validating it.
    EXPECT_NE(exit->out.find(c.shown_env), std::string::npos) << exit->out;
  }
}

}  // namespace
}  // namespace orvex
