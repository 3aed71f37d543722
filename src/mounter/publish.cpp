/*
 * Checks a publish request's volume attributes and secrets and turns them into the mount program's
 * argument vector and environment. build_orvex_args runs its checks in a fixed order: target,
 * bucket, deprecated attributes, prefix, localDir, limits, confinement, shareMount, tlsCaFile. The
 * first refusal is returned as a MountError, and arguments are assembled only once every check has
 * passed. Each value bound for a command line is gathered as a CarriedValue and checked once near
 * the end for control characters and length. build_env collects credentials and the endpoint, and
 * split_secrets sorts them by secret_variables.
 */
#include "mounter/publish.h"

#include <algorithm>
#include <array>
#include <utility>

#include "mounter/limits.h"
#include "mounter/unit_name.h"
#include "systemd/commands.h"
#include "util/utf8.h"

namespace orvex::mounter {
namespace {

using Attributes = std::map<std::string, std::string>;

// Read through truthy, so "True" or "1" marks an inline ephemeral volume, while an absent or empty
// value does not.
constexpr std::string_view ephemeral_key = "csi.storage.k8s.io/ephemeral";
// The default staging path is this root joined with the target's unit name, so each target gets
// its own directory.
constexpr std::string_view staging_root = "/var/lib/orvex/staging/";

struct Deprecated {
  std::string_view attribute;
  std::string_view reason;
};
// Any of these attributes with a non-blank value refuses the request with its reason; a blank or
// whitespace-only value counts as absent.
constexpr std::array<Deprecated, 5> deprecated = {{
    {"uid", "orvex no longer accepts --uid; the mount runs as the node's orvex user"},
    {"gid", "orvex no longer accepts --gid; the mount runs as the node's orvex group"},
    {"allowOther", "orvex no longer accepts --allow-other"},
    {"allowRoot", "orvex no longer accepts --allow-root"},
    {"virtualHostStyle", "orvex no longer accepts --virtual-host-style; use endpointUrl"},
}};

struct Option {
  std::string_view flag;
  std::string_view attribute;
};
// The order here is the order the flags take in the argument vector, and also the order their
// values are checked as carried.
constexpr std::array<Option, 5> options = {{
    {"--endpoint-url", "endpointUrl"},
    {"--region", "region"},
    {"--agent", "agent"},
    {"--metadata-ttl", "metadataTtl"},
    {"--tls-ca-file", "tlsCaFile"},
}};

// The returned view points into the map's own string, so it is valid only while the map is
// unchanged.
std::optional<std::string_view> lookup(const Attributes& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Present with a non-empty value.
std::optional<std::string_view> given(const Attributes& map, std::string_view key) {
  auto value = lookup(map, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Present with a value that is not blank, trimmed.
std::optional<std::string_view> given_trimmed(const Attributes& map, std::string_view key) {
  auto value = lookup(map, key);
  if (!value) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Removes every repeated `c`, not just one: "b//" becomes "b".
std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

// Only C0 bytes and DEL count; bytes of 0x80 and above pass, so multi-byte UTF-8 values are
// accepted.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A value on its way to the mount program's command line: named as the
// request names it, and as it will stand there.
struct CarriedValue {
  std::string_view name;
  std::string_view value;
  // Set only for endpointUrl, whose value is also carried in a longer `--setenv` element.
  std::size_t extra = 0;  // bytes of another element that also carries it
};

// Nothing that reaches a command line may hold a control character (systemd
// and every log or unit file on the way read a newline as the end of a
// line), nor be longer than one argument can be: the kernel would refuse the
// launch only after all checks had passed.
std::optional<MountError> check_carried(const CarriedValue& carried) {
  if (has_control_character(carried.value)) {
    return InvalidArgument{std::string(carried.name) + " must not contain a control character, got " +
                           quoted_form(carried.value)};
  }
  // The larger of the escaped argument and the raw value with its extra prefix is measured. For a
  // 100-byte endpoint, extra is 9 + 14 + 1 = 24, giving 124.
  const std::size_t size = std::max(systemd::exec_argument(carried.value).size(), carried.extra + carried.value.size());
  if (size > systemd::max_argument_bytes) {
    return InvalidArgument{std::string(carried.name) + " is too long: " + std::to_string(carried.value.size()) +
                           " bytes, more than one command-line argument holds"};
  }
  return std::nullopt;
}

// Matches ".." only as a whole piece between slashes: "/a/.." and "../b" match, but "/a/..b" does
// not.
bool has_dot_dot_piece(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// Lowers ASCII letters only, so any non-ASCII byte makes the value false.
bool truthy(std::optional<std::string_view> value) {
  if (!value || value->empty()) return false;
  std::string lower(*value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "yes" || lower == "true";
}

std::optional<MountError> check_target(const std::string& target) {
  if (target.empty()) return MissingField{"target_path"};
  // The operating system would read the path only up to the NUL: we would
  // act on another directory than the one the kubelet named.
  if (target.find('\0') != std::string::npos) {
    return InvalidArgument{"target_path must not contain a NUL byte, got " + quoted_form(target)};
  }
  // umount and the mount program receive the target as an argument, so a leading '-' would be read
  // as an option.
  if (target.starts_with('-')) {
    return InvalidArgument{"target_path must not begin with '-', got " + quoted_form(target)};
  }
  // A relative path would resolve against our working directory here and
  // against the host's root in the mount program.
  if (!target.starts_with('/')) {
    return InvalidArgument{"target_path must be an absolute path, got " + quoted_form(target)};
  }
  return std::nullopt;
}

// The same test build_orvex_args applies, exposed so the shared-mount path can refuse to share an
// ephemeral volume.
bool inline_ephemeral(const PublishParams& params) { return truthy(lookup(params.volume_context, ephemeral_key)); }

std::string default_staging_directory(std::string_view target) {
  return std::string(staging_root) + unit_name(target);
}

std::variant<OrvexArgs, MountError> build_orvex_args(const PublishParams& params) {
  const Attributes& context = params.volume_context;
  const std::string& target = params.target_path;
  if (auto refused = check_target(target)) return std::move(*refused);

  const bool ephemeral = truthy(lookup(context, ephemeral_key));
  std::string bucket;
  std::string_view bucket_from = "bucketName";
  // An empty bucketName counts as absent. A persistent volume then falls back to its volume id,
  // and bucket_from names that source in later error messages.
  if (const auto name = given(context, "bucketName")) {
    bucket = *name;
  } else if (ephemeral) {
    return MissingField{
        "bucketName (required on an inline ephemeral volume: its volume handle is generated by kubelet, not a "
        "bucket)"};
  } else if (!params.volume_id.empty()) {
    bucket = params.volume_id;
    bucket_from = "volume_id";
  } else {
    return MissingField{"bucketName"};
  }
  // The bucket is the mount program's first argument; a leading "-" would
  // make it an option.
  if (bucket.starts_with('-')) {
    return InvalidArgument{"bucket must not begin with '-', got " + quoted_form(bucket)};
  }

  for (const auto& [attribute, reason] : deprecated) {
    if (given_trimmed(context, attribute)) {
      return InvalidArgument{"volume attribute " + std::string(attribute) +
                             " is no longer supported: " + std::string(reason)};
    }
  }

  // The target and bucket are always carried; other values join only when present.
  std::vector<CarriedValue> carried = {{"target_path", target}, {bucket_from, bucket}};
  std::string source = bucket;
  // The source becomes "bucket/prefix/" with duplicated edge slashes collapsed: bucket "b/" with
  // prefix "/x/y//" gives "b/x/y/".
  if (const auto prefix = given_trimmed(context, "prefix")) {
    carried.push_back({"prefix", *prefix});
    source = strip_trailing(bucket, '/');
    source += '/';
    source += strip_leading(strip_trailing(*prefix, '/'), '/');
    source += '/';
  }

  std::string staging;
  // A blank localDir falls through to the per-target default staging directory.
  if (const auto local_dir = given_trimmed(context, "localDir")) {
    if (ephemeral) {
      return InvalidArgument{
          "localDir cannot be set on an inline ephemeral volume: its attributes come from the pod, and this one "
          "selects a host path for the mount's staging directory. Use a PersistentVolume, whose attributes an "
          "administrator owns."};
    }
    if (!local_dir->starts_with('/')) {
      return InvalidArgument{"localDir must be an absolute host path, got " + quoted_form(*local_dir)};
    }
    if (has_dot_dot_piece(*local_dir)) {
      return InvalidArgument{"localDir must not contain `..`, got " + quoted_form(*local_dir)};
    }
    staging = *local_dir;
    carried.push_back({"localDir", *local_dir});
  } else {
    // Derived from the target alone, so the driver can find and remove it again from the target
    // path.
    staging = default_staging_directory(target);
  }

  auto limits = volume_limits(context, ephemeral);
  if (auto* refused = std::get_if<MountError>(&limits)) return std::move(*refused);
  auto confined = volume_confinement(context, ephemeral);
  if (auto* refused = std::get_if<MountError>(&confined)) return std::move(*refused);
  // Unlike most attributes, shareMount is read raw, not trimmed, so a present but empty or padded
  // value is refused below.
  std::optional<bool> share;
  if (const auto value = lookup(context, share_mount_attribute)) {
    const std::string name(share_mount_attribute);
    if (ephemeral) {
      return InvalidArgument{name +
                             " cannot be set on an inline ephemeral volume: its volume id is made for one pod, so "
                             "there is no mount to share. Use a PersistentVolume, whose attributes an administrator "
                             "owns."};
    }
    // Only exact lowercase spellings count; "True" or " true" is refused, not quietly read as
    // false.
    if (*value != "true" && *value != "false") {
      return InvalidArgument{name + " must be true or false, in lower case, got " + quoted_form(*value)};
    }
    share = *value == "true";
  }

  // Like localDir, a host path: the root-run mount program would read any
  // file of the node that the pod author names.
  if (ephemeral && given(context, "tlsCaFile")) {
    return InvalidArgument{
        "tlsCaFile cannot be set on an inline ephemeral volume: its attributes come from the pod, and this one "
        "selects a host file for the mount program to read. Use a PersistentVolume, whose attributes an "
        "administrator owns."};
  }

  for (const auto& [flag, attribute] : options) {
    if (const auto value = given(context, attribute)) {
      // The endpoint also travels as --setenv=ORVEX_ENDPOINT=<value>.
      const std::size_t extra =
          attribute == "endpointUrl" ? std::string_view("--setenv=").size() + endpoint_variable.size() + 1 : 0;
      carried.push_back({attribute, *value, extra});
    }
  }
  // These run only after every attribute check above, so a request with a bad attribute and an
  // over-long value reports the attribute.
  for (const auto& value : carried) {
    if (auto refused = check_carried(value)) return std::move(*refused);
  }
  // The bucket alone was already checked as carried. The joined source is rechecked only when a
  // prefix changed its length.
  if (source.size() != bucket.size()) {
    if (auto refused = check_carried({"bucketName with prefix", source})) return std::move(*refused);
  }

  // The source must come first, as the mount program's positional bucket argument. The target
  // follows, then foreground mode and the staging directory.
  std::vector<std::string> args = {std::move(source), target, "-f", "--local", std::move(staging)};
  for (const auto& [flag, attribute] : options) {
    if (const auto value = given(context, attribute)) {
      args.emplace_back(flag);
      args.emplace_back(*value);
    }
  }
  // The request's readonly flag or the readOnly attribute is enough to add the flag.
  if (params.readonly || truthy(lookup(context, "readOnly"))) args.emplace_back("--read-only");
  return OrvexArgs{std::move(bucket), std::move(args), std::move(std::get<UnitLimits>(limits)),
                   std::get<std::optional<bool>>(confined), share};
}

// Empty values are skipped through given, so an empty secret yields no variable at all rather than
// an empty one.
EnvEntries build_env(const PublishParams& params) {
  struct Source {
    std::string_view variable;
    const Attributes* map;
    std::string_view key;
  };
  const std::array<Source, 4> sources = {{
      {access_key_variable, &params.secrets, "accessKeyID"},
      {secret_key_variable, &params.secrets, "secretAccessKey"},
      {session_token_variable, &params.secrets, "sessionToken"},
      {endpoint_variable, &params.volume_context, "endpointUrl"},
  }};
  EnvEntries env;
  for (const auto& source : sources) {
    if (const auto value = given(*source.map, source.key)) env.emplace_back(source.variable, *value);
  }
  return env;
}

bool is_secret(std::string_view name) {
  return std::find(secret_variables.begin(), secret_variables.end(), name) != secret_variables.end();
}

SplitEnv split_secrets(const EnvEntries& env) {
  SplitEnv split;
  // The ternary picks which list receives the entry, so both lists keep the input order.
  for (const auto& entry : env) (is_secret(entry.first) ? split.secret : split.visible).push_back(entry);
  return split;
}

}  // namespace orvex::mounter
