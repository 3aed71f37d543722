// build_orvex_args, and the systemd-run command line around its result:
// every refusal is one of the known texts, and an accepted request gives each
// value as one element of its own, unchanged, in its place, and each bound as
// one word of letters, digits and % before the program path.
//
// Input: NUL-separated records: volume id, target, a flags record (its first
// byte's low bit: readonly), then "attribute=value" records.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "mounter/publish.h"
#include "mounter/unit_name.h"
#include "records.h"
#include "systemd/commands.h"
#include "systemd/unit_limits.h"

namespace {

using orvex::fuzz::check;
using orvex::fuzz::fail;
namespace mounter = orvex::mounter;

// Every refusal text, by its fixed beginning; extend this list with each new
// check in build_orvex_args.
const std::vector<std::string> known_refusals = [] {
  std::vector<std::string> texts = {
      "missing required field: target_path",
      "missing required field: bucketName",
      "invalid argument: target_path must not contain a NUL byte, got \"",
      "invalid argument: target_path must not begin with '-', got \"",
      "invalid argument: target_path must be an absolute path, got \"",
      "invalid argument: bucket must not begin with '-', got \"",
      "invalid argument: volume attribute ",
      "invalid argument: localDir cannot be set on an inline ephemeral volume",
      "invalid argument: localDir must be an absolute host path, got \"",
      "invalid argument: localDir must not contain `..`, got \"",
      "invalid argument: tlsCaFile cannot be set on an inline ephemeral volume",
      "invalid argument: bucketName with prefix is too long: ",
      "invalid argument: hardenUnit cannot be set on an inline ephemeral volume",
      "invalid argument: hardenUnit must be true or false, in lower case, got \"",
      "invalid argument: shareMount cannot be set on an inline ephemeral volume",
      "invalid argument: shareMount must be true or false, in lower case, got \"",
  };
  // What reaches the command line: no control character, nothing longer
  // than one argument can be.
  for (const char* name : {"target_path", "bucketName", "volume_id", "prefix", "localDir", "endpointUrl", "region",
                           "agent", "metadataTtl", "tlsCaFile"}) {
    texts.push_back("invalid argument: " + std::string(name) + " must not contain a control character, got \"");
    texts.push_back("invalid argument: " + std::string(name) + " is too long: ");
  }
  for (const orvex::systemd::Bound& bound : orvex::systemd::bounds) {
    if (bound.attribute.empty()) continue;
    const std::string name(bound.attribute);
    texts.push_back("invalid argument: " + name + " cannot be set on an inline ephemeral volume");
    texts.push_back("invalid argument: " + name + " must be ");
  }
  return texts;
}();

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> options = {{
    {"--endpoint-url", "endpointUrl"},
    {"--region", "region"},
    {"--agent", "agent"},
    {"--metadata-ttl", "metadataTtl"},
    {"--tls-ca-file", "tlsCaFile"},
}};

// A value as systemd's "$$" expansion gives it back, or a failure when a "$"
// stands alone.
std::string undouble(std::string_view element) {
  std::string out;
  for (std::size_t i = 0; i < element.size(); ++i) {
    out += element[i];
    if (element[i] == '$') {
      check(i + 1 < element.size() && element[i + 1] == '$', "a lone $ reaches the command line");
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = orvex::fuzz::records(data, size);
  parts.resize(std::max<std::size_t>(parts.size(), 3));
  mounter::PublishParams params;
  params.volume_id = parts[0];
  params.target_path = parts[1];
  params.readonly = !parts[2].empty() && (parts[2][0] & 1);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos) continue;
    params.volume_context.insert_or_assign(parts[i].substr(0, eq), parts[i].substr(eq + 1));
  }

  auto built = mounter::build_orvex_args(params);
  if (const auto* error = std::get_if<mounter::MountError>(&built)) {
    check(std::holds_alternative<mounter::MissingField>(*error) ||
              std::holds_alternative<mounter::InvalidArgument>(*error),
          "a refusal that is neither MissingField nor InvalidArgument");
    const std::string text = mounter::to_string(*error);
    check(std::any_of(known_refusals.begin(), known_refusals.end(),
                      [&text](const std::string& known) { return text.starts_with(known); }),
          "an unknown refusal text");
    return 0;
  }
  const auto& result = std::get<mounter::OrvexArgs>(built);
  const std::vector<std::string>& args = result.args;
  check(args.size() >= 5, "fewer than five arguments");
  std::string_view bucket = result.bucket;
  while (bucket.ends_with('/')) bucket.remove_suffix(1);
  check(!args[0].starts_with('-') && args[0].starts_with(bucket), "the source does not begin with the bucket");
  check(args[1] == params.target_path, "the target is not the second argument, unchanged");
  check(args[2] == "-f" && args[3] == "--local", "the fixed flags moved");
  // Then flag-value pairs in the table's order, each value unchanged.
  std::size_t at = 5;
  for (const auto& [flag, attribute] : options) {
    const auto it = params.volume_context.find(std::string(attribute));
    if (it == params.volume_context.end() || it->second.empty()) continue;
    check(at < args.size() && args[at] == flag, "a flag is missing or out of place");
    check(at + 1 < args.size() && args[at + 1] == it->second, "a value was split, merged or changed");
    at += 2;
  }
  if (at < args.size()) {
    check(args[at] == "--read-only" && at + 1 == args.size(), "an unexpected trailing argument");
  }

  const auto argv = orvex::systemd::systemd_run_argv(mounter::unit_name(params.target_path), "/run/secrets", {},
                                                     "/opt/orvex/bin/orvex", args, result.limits);
  const auto program = std::find(argv.begin(), argv.end(), "/opt/orvex/bin/orvex");
  // A bound is a word of systemd's grammar for its property, as the volume
  // gave it: nothing systemd or a unit file could read as more.
  for (const orvex::systemd::Bound& bound : orvex::systemd::bounds) {
    if (bound.attribute.empty()) continue;
    const auto it = params.volume_context.find(std::string(bound.attribute));
    const std::string element = bound.run_option.empty() ? "--property=" + std::string(bound.property) + "="
                                                         : std::string(bound.run_option) + "=";
    const auto found =
        std::find_if(argv.begin(), program, [&](const std::string& e) { return e.starts_with(element); });
    check((found != program) == (it != params.volume_context.end()), "a bound given and not set, or set and not given");
    if (found == program) continue;
    check(found->substr(element.size()) == it->second, "a bound that is not the value given");
    check(std::all_of(it->second.begin(), it->second.end(),
                      [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%';
                      }),
          "a bound with more than letters, digits and %");
  }
  check(program != argv.end() && std::size_t(argv.end() - program - 1) == args.size(),
        "the arguments do not follow the program path one for one");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& element = program[1 + static_cast<std::ptrdiff_t>(i)];
    // systemd expands "$" in these: each is written "$$" so that the value
    // arrives as given.
    for (const char c : element) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control character reaches the command line");
    }
    check(element.size() <= orvex::systemd::max_argument_bytes, "an argument longer than the kernel takes");
    check(undouble(element) == args[i], "systemd's expansion would not give the value back");
  }
  return 0;
}
