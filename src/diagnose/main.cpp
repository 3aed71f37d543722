// orvex-csi-inspect: what an operator asks about a node's Orvex mounts, from
// the driver's container (kubectl exec) or on the node itself.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "diagnose/cli.h"
#include "diagnose/queries.h"
#include "diagnose/probe.h"
#include "diagnose/render.h"
#include "diagnose/text.h"
#include "host/system_host.h"

namespace {

using namespace orvex::diagnose;

// Output goes to stdout whatever the status, so exit-1 findings are still printed for a pipe or
// script to read.
int print(const std::string& text, int status) {
  std::fputs(text.c_str(), stdout);
  return status;
}

// With --json the failure is itself JSON on stdout, so a consumer still gets a document. As text
// it goes to stderr through printable, and either way the status is 3.
int fail(const CliArgs& args, const std::string& message) {
  if (args.json) return print(error_json(message), exit_inspect_failed);
  std::fputs(("error: " + printable(message) + "\n").c_str(), stderr);
  return exit_inspect_failed;
}

// Colour needs stdout to be a terminal and NO_COLOR unset or empty; an empty NO_COLOR still allows
// it.
bool use_color() {
  const char* no_color = std::getenv("NO_COLOR");
  return (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so that a reader that closes early, such as head, makes writes fail instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_cli(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const CliArgs& args = std::get<CliArgs>(parsed);
  const Settings settings{args.use_nsenter, args.orvex_path, args.kubelet_dir};
  const bool color = !args.json && use_color();
  orvex::host::SystemHost host;

  switch (args.command) {
    case Command::status: {
      auto rows = collect_status(host, settings);
      if (auto* error = std::get_if<std::string>(&rows)) return fail(args, *error);
      const auto& list = std::get<std::vector<StatusRow>>(rows);
      bool flagged = false;
      for (const auto& row : list) flagged = flagged || !row.flags.empty();
      return print(args.json ? status_json(list) : status_text(list, color), flagged ? exit_findings : exit_ok);
    }
    case Command::why: {
      auto units = collect_why(host, settings, args.subject);
      if (auto* error = std::get_if<std::string>(&units)) return fail(args, *error);
      auto& list = std::get<std::vector<WhyUnit>>(units);
      bool known = false;
      // The subject is known if any unit still exists, is mounted or left journal lines. Otherwise
      // the list is emptied so the output reports nothing found, with status 1.
      for (const auto& why : list) {
        known = known || why.state != "gone" || why.mount != MountState::not_mounted || why.journal == Journal::lines;
      }
      if (!known) list.clear();
      return print(args.json ? why_json(args.subject, list) : why_text(args.subject, list, color),
                   known ? exit_ok : exit_findings);
    }
    case Command::check: {
      // The probe, with its three-second timeout, is passed as a callable, so run_checks decides
      // whether and when the endpoint is asked.
      const auto checks =
          run_checks(host, settings, [&args] { return probe_driver(args.endpoint, std::chrono::seconds(3)); });
      bool all = true;
      for (const auto& check : checks) all = all && check.passed;
      return print(args.json ? checks_json(checks) : checks_text(checks, color), all ? exit_ok : exit_findings);
    }
  }
  // Reached only for a value outside the three commands.
  return exit_ok;
}
