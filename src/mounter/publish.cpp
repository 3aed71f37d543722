#include "mounter/publish.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "systemd/commands.h"
#include "util/utf8.h"

namespace orvex::mounter {
namespace {

using Attributes = std::map<std::string, std::string>;

constexpr std::string_view ephemeral_key = "csi.storage.k8s.io/ephemeral";
constexpr std::string_view staging_root = "/var/lib/orvex/staging/";

struct Deprecated {
  std::string_view attribute;
  std::string_view reason;
};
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
constexpr std::array<Option, 5> options = {{
    {"--endpoint-url", "endpointUrl"},
    {"--region", "region"},
    {"--agent", "agent"},
    {"--metadata-ttl", "metadataTtl"},
    {"--tls-ca-file", "tlsCaFile"},
}};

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

std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view strip_leading(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return text;
}

bool has_dot_dot_piece(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// Controls, format characters, separators other than the space, private use
// and noncharacters: what would be invisible or misleading in an error text.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  switch (c) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if ((c >= 0x600 && c <= 0x605) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) ||
      (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE || c >= 0xF0000) {
    return false;
  }
  return true;
}

}  // namespace

bool truthy(std::optional<std::string_view> value) {
  if (!value || value->empty()) return false;
  std::string lower(*value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "yes" || lower == "true";
}

namespace {
// 255, less "orvex-", "-", 16 hex digits and ".service".
constexpr std::size_t max_readable_length = 255 - 6 - 1 - 16 - 8;
}  // namespace

std::string unit_name(std::string_view target) {
  std::string readable;
  readable.reserve(target.size());
  for (std::size_t pos = 0; pos < target.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(target, pos, len);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    readable += keep ? static_cast<char>(c) : '-';
    pos += len;
  }
  std::string_view trimmed = strip_leading(strip_trailing(readable, '-'), '-');
  // systemd refuses unit names longer than 255 characters with ".service";
  // the hash over the whole target keeps shortened names apart.
  if (trimmed.size() > max_readable_length) trimmed = strip_trailing(trimmed.substr(0, max_readable_length), '-');

  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : target) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));

  std::string name = "orvex-";
  name += trimmed;
  name += '-';
  name += digits;
  return name;
}

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const char32_t c = utf8::decode(text, pos, len);
    pos += len;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (printable(c)) {
      utf8::append(out, c);  // an invalid sequence comes out as U+FFFD
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    }
  }
  out += '"';
  return out;
}

std::optional<MountError> check_target(const std::string& target) {
  if (target.empty()) return MissingField{"target_path"};
  if (target.starts_with('-'))
    return InvalidArgument{"target_path must not begin with '-', got " + quoted_form(target)};
  return std::nullopt;
}

std::variant<OrvexArgs, MountError> build_orvex_args(const PublishParams& params) {
  const Attributes& context = params.volume_context;
  const std::string& target = params.target_path;
  if (auto refused = check_target(target)) return std::move(*refused);

  const bool ephemeral = truthy(lookup(context, ephemeral_key));
  std::string bucket;
  if (const auto name = given(context, "bucketName")) {
    bucket = *name;
  } else if (ephemeral) {
    return MissingField{
        "bucketName (required on an inline ephemeral volume: its volume handle is generated by kubelet, not a "
        "bucket)"};
  } else if (!params.volume_id.empty()) {
    bucket = params.volume_id;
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

  std::string source = bucket;
  if (const auto prefix = given_trimmed(context, "prefix")) {
    source = strip_trailing(bucket, '/');
    source += '/';
    source += strip_leading(strip_trailing(*prefix, '/'), '/');
    source += '/';
  }

  std::string staging;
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
  } else {
    staging = std::string(staging_root) + unit_name(target);
  }

  std::vector<std::string> args = {std::move(source), target, "-f", "--local", std::move(staging)};
  for (const auto& [flag, attribute] : options) {
    if (const auto value = given(context, attribute)) {
      args.emplace_back(flag);
      args.emplace_back(*value);
    }
  }
  if (params.readonly || truthy(lookup(context, "readOnly"))) args.emplace_back("--read-only");
  return OrvexArgs{std::move(bucket), std::move(args)};
}

EnvEntries build_env(const PublishParams& params) {
  struct Source {
    std::string_view variable;
    const Attributes* map;
    std::string_view key;
  };
  const std::array<Source, 4> sources = {{
      {systemd::access_key_variable, &params.secrets, "accessKeyID"},
      {systemd::secret_key_variable, &params.secrets, "secretAccessKey"},
      {systemd::session_token_variable, &params.secrets, "sessionToken"},
      {systemd::endpoint_variable, &params.volume_context, "endpointUrl"},
  }};
  EnvEntries env;
  for (const auto& source : sources) {
    if (const auto value = given(*source.map, source.key)) env.emplace_back(source.variable, *value);
  }
  return env;
}

}  // namespace orvex::mounter
