/*
 * Turns orvex-csi-inspect's argv into a CliArgs or a ready-made exit. The shared parser in
 * util/options reads the option table, the --json flag and the operands. It yields either an Exit,
 * for help or a usage error, or a Parsed result whose values line up with option_specs by
 * position. read_command then checks the operands against the three commands, and parse_cli copies
 * each value out through an index computed at compile time from its flag name.
 */
#include "diagnose/cli.h"

#include <algorithm>
#include <iterator>

#include "mounter/unit_name.h"
#include "util/options.h"

namespace orvex::diagnose {
namespace {

using options::Spec;

// The driver's variables, so that `kubectl exec` into its container finds
// the same settings the driver runs with.
constexpr Spec option_specs[] = {
    {"--endpoint", "ENDPOINT", "CSI_ENDPOINT", "unix:///csi/csi.sock",
     "The driver's CSI gRPC endpoint, asked for Probe by check. Only unix:// (Unix domain socket) is supported"},
    {"--orvex-path", "ORVEX_PATH", "ORVEX_HOST_PATH", "/opt/orvex/bin/orvex",
     "Path to the orvex binary on the host (made available by the init container)", options::Kind::host_path},
    {"--use-nsenter", "USE_NSENTER", "ORVEX_USE_NSENTER", "true",
     "Enter the host namespaces (PID 1) via nsenter before running host commands (systemctl, journalctl, "
     "stat, cat), as the driver does",
     options::Kind::boolean},
    {"--kubelet-dir", "KUBELET_DIR", "ORVEX_KUBELET_DIR", "/var/lib/kubelet",
     "The kubelet's root directory on the host: check compares the mounts under its pods directory and its shared "
     "mounts' directory",
     options::Kind::directory},
};
// These are positions in option_specs, found by flag name at compile time, so reordering the table
// keeps them right; parse_cli reads Parsed::values through them.
constexpr std::size_t endpoint = options::index_of(option_specs, "--endpoint");
constexpr std::size_t orvex_path = options::index_of(option_specs, "--orvex-path");
constexpr std::size_t use_nsenter = options::index_of(option_specs, "--use-nsenter");
constexpr std::size_t kubelet_dir = options::index_of(option_specs, "--kubelet-dir");

// --json takes no value, and its index selects from Parsed::flags in the same way.
constexpr options::Flag flags[] = {{"--json", "Print JSON instead of aligned text"}};
constexpr std::size_t json = options::index_of(flags, "--json");

struct CommandName {
  std::string_view name;
  Command command;
};
// Matched exactly, and case-sensitively, against the first operand in read_command.
constexpr CommandName commands[] = {{"status", Command::status}, {"why", Command::why}, {"check", Command::check}};
constexpr std::string_view why_operand = "<TARGET_PATH|UNIT|POD_UID>";

std::string help_text(std::string_view usage_line) {
  return "Orvex CSI node inspector: the node's Orvex mounts, their health and why one failed. Changes nothing on "
         "the node.\n\n" +
         std::string(usage_line) +
         "\nCommands:\n"
         "  status                           One line per Orvex mount and unit on the node; flags stale mounts,\n"
         "                                   mounts without a unit and units without a mount\n"
         "  why <TARGET_PATH|UNIT|POD_UID>   A unit's state, result, exit status and last 20 journal entries\n"
         "  check                            The node's fitness for the driver, one verdict and fix per check\n" +
         options::options_section(option_specs, flags) +
         "\nExit status:\n"
         "  0  status: nothing flagged; why: the subject was found; check: every check passed\n"
         "  1  status: an entry is flagged; why: nothing on the node knows the subject; check: a check failed\n"
         "  2  usage error\n"
         "  3  the node could not be inspected (mount table unreadable, systemctl failed)\n"
         "\nColour only on a terminal, and never when NO_COLOR is set.\n";
}

// The options may come before or after the command and why's subject.
constexpr options::CommandLine command_line = {.program = "orvex-csi-inspect",
                                               .specs = option_specs,
                                               .flags = flags,
                                               .operands = 2,
                                               .operands_name = "<COMMAND>",
                                               .help = help_text};

// The command and its subject from the operands; the usage error's message
// when they are not one of the commands as it is used.
std::optional<std::string> read_command(const std::vector<std::string>& operands, CliArgs& args) {
  // A missing command is reported like any missing required operand, under the <COMMAND> name the
  // usage line shows.
  if (operands.empty()) return options::required_not_provided("<COMMAND>");
  const auto known = std::find_if(std::begin(commands), std::end(commands),
                                  [&](const CommandName& c) { return c.name == operands.front(); });
  if (known == std::end(commands)) return "unrecognized subcommand '" + operands.front() + "'";
  args.command = known->command;
  // Only why takes a subject, so status or check followed by a second operand is refused with that
  // operand named.
  if (args.command != Command::why) {
    if (operands.size() > 1) return options::unexpected_argument(operands[1]);
    return std::nullopt;
  }
  if (operands.size() < 2) return options::required_not_provided(why_operand);
  args.subject = operands[1];
  // An empty subject, such as from why "", is a usage error with status 2 rather than a lookup.
  if (args.subject.empty()) return "why needs a target path, a unit or a pod UID";
  // An argument that begins like a unit name must be a unit name in full, so a malformed one is
  // refused here and never looked up.
  if (args.subject.starts_with(mounter::unit_prefix) && !mounter::has_unit_name_characters(args.subject)) {
    return "'" + args.subject + "' is not an Orvex unit name";
  }
  return std::nullopt;
}

}  // namespace

std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& argv) {
  // Help and the parser's own usage errors return here, before any operand is looked at.
  auto outcome = options::parse(argv, command_line);
  if (auto* exit = std::get_if<options::Exit>(&outcome)) return std::move(*exit);
  const options::Parsed& parsed = std::get<options::Parsed>(outcome);

  CliArgs args;
  // Refusals from read_command take the same usage-error path as the parser's, with the program
  // name from argv[0].
  if (auto refused = read_command(parsed.operands, args)) {
    return options::usage_error(command_line, parsed.program, *refused);
  }
  // Dereferenced without a check, since every spec in option_specs carries a default.
  args.endpoint = *parsed.values[endpoint];
  args.orvex_path = *parsed.values[orvex_path];
  // Any value other than exactly "true" turns nsenter off.
  args.use_nsenter = *parsed.values[use_nsenter] == "true";
  args.kubelet_dir = *parsed.values[kubelet_dir];
  args.json = parsed.flags[json];
  return args;
}

}  // namespace orvex::diagnose
