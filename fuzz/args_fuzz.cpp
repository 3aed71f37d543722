// The option engine on any argv and environment, as both programs use it:
// each either gives a configuration or ends in one of the documented forms:
// help on standard output with status 0, or a usage error on standard error
// with status 2.
//
// Input: NUL-separated records; "ENV:NAME=value" sets one of the parser's
// variables, every other record is an argument.
#include <stdlib.h>

#include <array>
#include <chrono>

#include "diagnose/cli.h"
#include "main/args.h"
#include "records.h"

namespace {

using orvex::fuzz::check;

void check_exit(const orvex::options::Exit& exit, const std::string& help_start, const std::string& usage) {
  if (exit.status == 0) {
    check(exit.err.empty(), "help with something on standard error");
    check(exit.out.starts_with(help_start), "help in another form");
    return;
  }
  check(exit.status == 2, "an exit status other than 0 and 2");
  check(exit.out.empty(), "a usage error with something on standard output");
  check(exit.err.starts_with("error: "), "a usage error without \"error: \"");
  check(exit.err.ends_with("\n\n" + usage + "\nFor more information, try '--help'.\n"),
        "a usage error without the usage block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::array<const char*, 16> variables = {
      "CSI_ENDPOINT",          "CSI_NODE_ID",         "CSI_DRIVER_NAME",  "ORVEX_HOST_PATH",   "ORVEX_USE_NSENTER",
      "ORVEX_PROBE_TIMEOUT",   "ORVEX_HOST_COMMAND_TIMEOUT", "ORVEX_METRICS_ADDRESS", "ORVEX_MEMORY_MAX",
      "ORVEX_MEMORY_HIGH",     "ORVEX_CPU_QUOTA",     "ORVEX_TASKS_MAX",  "ORVEX_SLICE", "ORVEX_HARDEN_UNITS",
      "ORVEX_SHARE_MOUNTS",    "ORVEX_KUBELET_DIR"};
  for (const char* name : variables) ::unsetenv(name);
  std::vector<std::string> argv = {"orvex-csi-driver"};
  for (const std::string& record : orvex::fuzz::records(data, size)) {
    const std::size_t eq = record.find('=');
    if (record.starts_with("ENV:") && eq != std::string::npos) {
      const std::string name = record.substr(4, eq - 4);
      for (const char* known : variables) {
        if (name == known) ::setenv(known, record.c_str() + eq + 1, 1);
      }
    } else {
      argv.push_back(record);
    }
  }

  const auto inspect = orvex::diagnose::parse_cli(argv);
  if (const auto* args = std::get_if<orvex::diagnose::CliArgs>(&inspect)) {
    check(args->kubelet_dir.starts_with('/'), "a kubelet directory that is no absolute path");
  } else {
    check_exit(std::get<orvex::diagnose::CliExit>(inspect), "Orvex CSI node inspector: ",
               "Usage: orvex-csi-driver [OPTIONS] <COMMAND>\n");
  }

  const auto outcome = orvex::parse_args(argv);
  if (const auto* args = std::get_if<orvex::Args>(&outcome)) {
    using std::chrono::nanoseconds;
    // The grammar's finest unit is the millisecond, and a product of at most
    // nine digits and a unit that wrapped around 64 bits is never a whole
    // number of them.
    for (const nanoseconds timeout : {args->probe_timeout, args->host_command_timeout}) {
      check(timeout > nanoseconds(0) && timeout % std::chrono::milliseconds(1) == nanoseconds(0) &&
                timeout <= nanoseconds::max() / 2,
            "a timeout outside the grammar");
    }
    check(args->kubelet_dir.starts_with('/'), "a kubelet directory that is no absolute path");
    return 0;
  }
  check_exit(std::get<orvex::ParseExit>(outcome),
             "Orvex CSI node driver\n\nUsage: orvex-csi-driver [OPTIONS] --node-id <NODE_ID>\n",
             "Usage: orvex-csi-driver [OPTIONS] --node-id <NODE_ID>\n");
  return 0;
}
