#include "diagnose/cli.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "mounter/unit_name.h"
#include "util/options.h"
#include "util/utf8.h"

namespace orvex::diagnose {
namespace {

using options::Spec;

// The driver's variables, so that `kubectl exec` into its container finds
// the same settings the driver runs with.
constexpr Spec option_specs[] = {
    {"--endpoint", "ENDPOINT", "CSI_ENDPOINT", "unix:///csi/csi.sock",
     "The driver's CSI gRPC endpoint, asked for Probe by check. Only unix:// (Unix domain socket) is supported"},
    {"--orvex-path", "ORVEX_PATH", "ORVEX_HOST_PATH", "/opt/orvex/bin/orvex",
     "Path to the orvex binary on the host (made available by the init container)"},
    {"--use-nsenter", "USE_NSENTER", "ORVEX_USE_NSENTER", "true",
     "Enter the host namespaces (PID 1) via nsenter before running host commands (systemctl, journalctl, "
     "stat, cat), as the driver does"},
    {"--kubelet-dir", "KUBELET_DIR", "ORVEX_KUBELET_DIR", "/var/lib/kubelet",
     "The kubelet's root directory on the host, whose mounts check compares"},
};
constexpr std::size_t option_count = std::size(option_specs);
constexpr std::size_t endpoint = options::index_of(option_specs, "--endpoint");
constexpr std::size_t orvex_path = options::index_of(option_specs, "--orvex-path");
constexpr std::size_t use_nsenter = options::index_of(option_specs, "--use-nsenter");
constexpr std::size_t kubelet_dir = options::index_of(option_specs, "--kubelet-dir");

constexpr options::Flag json_flag = {"--json", "Print JSON instead of aligned text"};

std::string usage_line(const std::string& program) { return options::usage_line(program, "<COMMAND>"); }

CliExit usage_error(const std::string& program, std::string_view message) {
  return options::usage_error(usage_line(program), message);
}

std::string help_text(const std::string& program) {
  return "Orvex CSI node inspector: the node's Orvex mounts, their health and why one failed. Changes nothing on "
         "the node.\n\n" +
         usage_line(program) +
         "\nCommands:\n"
         "  status                           One line per Orvex mount and unit on the node; flags stale mounts,\n"
         "                                   mounts without a unit and units without a mount\n"
         "  why <TARGET_PATH|UNIT|POD_UID>   A unit's state, result, exit status and last 20 journal entries\n"
         "  check                            The node's fitness for the driver, one verdict and fix per check\n" +
         options::options_section(option_specs, {&json_flag, 1}) +
         "\nExit status:\n"
         "  0  status: nothing flagged; why: the subject was found; check: every check passed\n"
         "  1  status: an entry is flagged; why: nothing on the node knows the subject; check: a check failed\n"
         "  2  usage error\n"
         "  3  the node could not be inspected (mount table unreadable, systemctl failed)\n"
         "\nColour only on a terminal, and never when NO_COLOR is set.\n";
}

}  // namespace

std::variant<CliArgs, CliExit> parse_cli(const std::vector<std::string>& argv) {
  const std::string program = options::program_name(argv, "orvex-csi-inspect");
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!utf8::valid(argv[i])) return usage_error(program, options::invalid_utf8_arguments);
  }

  CLI::App app{"Orvex CSI node inspector", program};
  app.set_help_flag("-h,--help");
  std::array<CLI::Option*, option_count> cli_options{};
  for (std::size_t i = 0; i < option_count; ++i) {
    cli_options[i] = app.add_option(option_specs[i].name, option_specs[i].help)->expected(1);
  }
  bool json = false;
  app.add_flag(json_flag.name, json, json_flag.help);
  // The options may also follow the command; subcommands inherit this.
  app.fallthrough();
  CLI::App* status = app.add_subcommand("status");
  CLI::App* why = app.add_subcommand("why");
  CLI::App* check = app.add_subcommand("check");
  std::string subject;
  why->add_option("subject", subject)->required();
  for (CLI::App* sub : {status, why, check}) sub->set_help_flag("-h,--help");
  app.require_subcommand(1);

  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  if (!reversed.empty()) reversed.pop_back();
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CliExit{exit_ok, help_text(program), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }

  std::array<std::string, option_count> values;
  for (std::size_t i = 0; i < option_count; ++i) {
    const Spec& spec = option_specs[i];
    if (!cli_options[i]->results().empty()) {
      values[i] = cli_options[i]->results().front();
    } else if (const char* env = std::getenv(spec.env)) {
      if (!utf8::valid(env)) return usage_error(program, "invalid UTF-8 was detected in " + std::string(spec.env));
      values[i] = env;
    } else {
      values[i] = spec.default_value;
    }
  }
  if (values[use_nsenter] != "true" && values[use_nsenter] != "false") {
    return usage_error(program, options::not_a_boolean(option_specs[use_nsenter], values[use_nsenter]));
  }
  for (const std::size_t i : {orvex_path, kubelet_dir}) {
    if (values[i].empty()) return usage_error(program, options::value_required(option_specs[i]));
  }

  CliArgs args;
  args.command = why->parsed() ? Command::why : check->parsed() ? Command::check : Command::status;
  args.subject = subject;
  args.endpoint = values[endpoint];
  args.orvex_path = values[orvex_path];
  args.use_nsenter = values[use_nsenter] == "true";
  args.kubelet_dir = values[kubelet_dir];
  args.json = json;
  if (args.command == Command::why) {
    if (args.subject.empty()) return usage_error(program, "why needs a target path, a unit or a pod UID");
    if (args.subject.starts_with(mounter::unit_prefix) && !mounter::has_unit_name_characters(args.subject)) {
      return usage_error(program, "'" + args.subject + "' is not an Orvex unit name");
    }
  }
  return args;
}

}  // namespace orvex::diagnose
