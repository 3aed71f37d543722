/*
 * Unit tests for the publish step's helpers, which turn a volume publish request into the argument
 * vector, environment and launch line of the orvex mount program. A PublishParams built by
 * params() goes through build_orvex_args. That call either returns the MountError of the first
 * check that fails, or an OrvexArgs holding the bucket, the program arguments, the unit limits and
 * the optional confined and share flags. build_env maps the request's secrets and endpoint to
 * variables, and split_secrets sends the credentials to systemd::environment_file and keeps the
 * rest visible. The launch test joins all of these under systemd-run and nsenter.
 */
#include "mounter/publish.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mounter/unit_name.h"
#include "systemd/commands.h"

namespace orvex::mounter {
namespace {

using Strings = std::vector<std::string>;

// truthy compares the whole string against 1, yes or true in any case and does no trimming, so a
// leading space or a trailing newline makes a value false, as do on, y and other near words.
TEST(Truthy, AcceptsOnlyOneYesTrueInAnyCase) {
  for (const char* yes : {"1", "yes", "true", "TRUE", "Yes", "tRuE", "YES"}) {
    EXPECT_TRUE(truthy(std::string_view(yes))) << yes;
  }
  for (const char* no : {"", " true", "true ", "on", "y", "0", "false", "2", "truthy", "1\n"}) {
    EXPECT_FALSE(truthy(std::string_view(no))) << no;
  }
  // An attribute that is not set is passed as std::nullopt and counts as false, the same as an
  // empty string.
  EXPECT_FALSE(truthy(std::nullopt));
}

TEST(Quoted, EscapesWhatCannotBeReadSafely) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data/cache", "\"data/cache\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},  // C1 control
      {"a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},                                       // no-break space
      {"\xE2\x80\x8B\xE2\x80\xAE", "\"\\u{200b}\\u{202e}\""},  // zero-width space, bidi override
      {"\xC3\xA9\xE6\x97\xA5", "\"\xC3\xA9\xE6\x97\xA5\""},    // printable non-ASCII stays
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // invalid bytes are replaced
  };
  // A byte that is not valid UTF-8 becomes U+FFFD, written as its encoded bytes rather than
  // escaped, while printable non-ASCII text such as the accented letter passes through unchanged.
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quoted_form(input), expected);
  }
}

TEST(Quoted, InvisibleCharactersByTheirCategoryAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xF3\xA0\x80\x81\xF3\xA0\x81\x81", "\"\\u{e0001}\\u{e0041}\""},  // tag characters hide text
      {"a\xEF\xB8\x8F", "\"a\\u{fe0f}\""},                        // variation selector
      {"\xE1\x85\x9F", "\"\\u{115f}\""},                          // Hangul filler
      {"\xCD\x8F", "\"\\u{34f}\""},                                // combining grapheme joiner
      {"\xE2\x81\xA4", "\"\\u{2064}\""},                          // invisible plus
      {"\xF0\x9D\x85\xB3", "\"\\u{1d173}\""},                    // musical format character
      {"\xEE\x80\x80", "\"\\u{e000}\""},                          // private use
      {"\xF0\xB2\x8E\xB0", "\"\\u{323b0}\""},                    // unassigned here
      {"\xE3\x80\x80", "\"\\u{3000}\""},                          // ideographic space
      {"e\xCC\x81", "\"e\xCC\x81\""},                              // a combining accent shows
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quoted_form(input), expected);
  }
}

// The default cut is 256 bytes of input: 256 a's fit whole, while 257 a's keep the first 256,
// close the quote, then add an ellipsis and the full size in bytes.
TEST(Quoted, LongValuesAreCutAtACharacterWithTheirSize) {
  // A cut never splits a character. With 255 a's the two-byte character would end at byte 257, so
  // it is dropped and the size reads 257. With 254 a's it ends at exactly 256, so the value is
  // shown whole with no ellipsis.
  const std::string two = "\xC3\xA9";  // one character, two bytes
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(256, 'a'), "\"" + std::string(256, 'a') + "\""},
      {std::string(257, 'a'), "\"" + std::string(256, 'a') + "\"\u2026 (257 bytes)"},
      {std::string(255, 'a') + two, "\"" + std::string(255, 'a') + "\"\u2026 (257 bytes)"},
      {std::string(254, 'a') + two, "\"" + std::string(254, 'a') + two + "\""},
      {std::string(9000, '\n'), "\"" + [] {
         // The limit counts input bytes, not output: 256 newlines are kept and each prints as two
         // characters, so 512 characters stand before the ellipsis and the size still says 9000.
         std::string escaped;
         for (int i = 0; i < 256; ++i) escaped += "\\n";
         return escaped;
       }() + "\"\u2026 (9000 bytes)"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(quoted_form(input), expected) << input.size();
  }
  // The second argument replaces the 256-byte default: with 4, ten a's become four a's, the
  // ellipsis and (10 bytes).
  EXPECT_EQ(quoted_form(std::string(10, 'a'), 4), "\"aaaa\"\u2026 (10 bytes)");
}

// Fields go in PublishParams order: volume id, target path, volume context, secrets, read-only
// flag. Secrets start empty, so tests that need them assign p.secrets afterwards. The vol-1
// default acts as the bucket whenever bucketName is unset or empty.
PublishParams params(std::map<std::string, std::string> context, std::string target = "/mnt/data",
                     std::string volume_id = "vol-1", bool readonly = false) {
  return PublishParams{std::move(volume_id), std::move(target), std::move(context), {}, readonly};
}

// The expected --local directory when localDir is unset or blank and the target is /mnt/data. Its
// last segment is the same name unit_name gives that target in the launch test below.
const std::string default_staging = "/var/lib/orvex/staging/orvex-mnt-data-98c9bb081ee5e44c";

// A request build_orvex_args must refuse, with a label printed on failure, the MountError
// alternative it must produce and the exact text to_string gives for it.
struct Rejected {
  const char* why;
  PublishParams request;
  // 0 for a missing field and 1 for an invalid argument, as the constants in the test below name
  // them.
  std::size_t variant;  // index in MountError
  std::string text;
};

TEST(BuildOrvexArgs, ChecksInOrderFirstFailureDecides) {
  // An inline ephemeral volume is one whose csi.storage.k8s.io/ephemeral attribute is truthy, such
  // as true, TRUE or yes. It needs a non-empty bucketName, because the volume id does not stand in
  // for the bucket there.
  const std::string ephemeral_bucket =
      "missing required field: bucketName (required on an inline ephemeral volume: its volume handle is generated "
      "by kubelet, not a bucket)";
  // Reported for any localDir on an ephemeral volume, even a relative one, because this ban runs
  // before the absolute-path and `..` rules.
  const std::string ephemeral_local_dir =
      "invalid argument: localDir cannot be set on an inline ephemeral volume: its attributes come from the pod, and "
      "this one selects a host path for the mount's staging directory. Use a PersistentVolume, whose attributes an "
      "administrator owns.";
  // uid is reported ahead of virtualHostStyle. A uid holding only blanks is treated as unset, so
  // the gid beside it is what gets reported.
  const std::string uid =
      "invalid argument: volume attribute uid is no longer supported: orvex no longer accepts --uid; the mount runs "
      "as the node's orvex user";
  constexpr std::size_t missing = 0;
  // Control-character messages quote the value as it will be passed on. A prefix is trimmed first,
  // so its tab and trailing newline vanish while the inner escape byte is reported. bucketName is
  // checked before prefix, prefix before region, and region before agent.
  constexpr std::size_t invalid = 1;
  // Orders pinned here: the target's NUL check runs before its leading-dash check, which runs
  // before absoluteness. A leading dash on the bucket or volume id is caught before retired
  // attributes, which come before localDir. localDir's absoluteness precedes its `..` check and
  // the bounds' grammar. On ephemeral volumes the bans on bounds, hardenUnit, shareMount and
  // localDir all precede tlsCaFile. hardenUnit's grammar precedes shareMount's, and a bound's
  // grammar precedes control characters.
  const std::vector<Rejected> cases = {
      {"empty target before everything", params({{"uid", "1000"}, {"localDir", "cache"}}, ""), missing,
       "missing required field: target_path"},
      {"target that reads as an option", params({{"uid", "1"}}, "-a"), invalid,
       "invalid argument: target_path must not begin with '-', got \"-a\""},
      {"ephemeral without bucket", params({{"csi.storage.k8s.io/ephemeral", "true"}, {"uid", "1"}}), missing,
       ephemeral_bucket},
      {"ephemeral with empty bucket", params({{"csi.storage.k8s.io/ephemeral", "TRUE"}, {"bucketName", ""}}), missing,
       ephemeral_bucket},
      {"no bucket, no volume id", params({}, "/mnt/data", ""), missing, "missing required field: bucketName"},
      {"bucket that reads as an option, before deprecations", params({{"bucketName", "-o"}, {"uid", "1"}}), invalid,
       "invalid argument: bucket must not begin with '-', got \"-o\""},
      {"volume id that reads as an option", params({}, "/mnt/data", "--help"), invalid,
       "invalid argument: bucket must not begin with '-', got \"--help\""},
      {"option-like bucket is quoted", params({{"bucketName", "-x\n\"y"}}), invalid,
       "invalid argument: bucket must not begin with '-', got \"-x\\n\\\"y\""},
      {"uid", params({{"uid", "1000"}}), invalid, uid},
      {"uid and virtualHostStyle report uid", params({{"virtualHostStyle", "true"}, {"uid", "1000"}}), invalid, uid},
      {"blank uid is ignored", params({{"uid", " \t"}, {"gid", "0"}}), invalid,
       "invalid argument: volume attribute gid is no longer supported: orvex no longer accepts --gid; the mount runs "
       "as the node's orvex group"},
      {"allowOther", params({{"allowOther", "x"}}), invalid,
       "invalid argument: volume attribute allowOther is no longer supported: orvex no longer accepts --allow-other"},
      {"allowRoot", params({{"allowRoot", "x"}}), invalid,
       "invalid argument: volume attribute allowRoot is no longer supported: orvex no longer accepts --allow-root"},
      {"virtualHostStyle", params({{"virtualHostStyle", "x"}}), invalid,
       "invalid argument: volume attribute virtualHostStyle is no longer supported: orvex no longer accepts "
       "--virtual-host-style; use endpointUrl"},
      {"deprecation before localDir", params({{"uid", "1"}, {"localDir", "cache"}}), invalid, uid},
      {"localDir on ephemeral, even if invalid",
       params({{"csi.storage.k8s.io/ephemeral", "yes"}, {"bucketName", "b"}, {"localDir", "cache"}}), invalid,
       ephemeral_local_dir},
      {"relative localDir", params({{"localDir", " cache "}}), invalid,
       "invalid argument: localDir must be an absolute host path, got \"cache\""},
      {"absoluteness before ..", params({{"localDir", "../x"}}), invalid,
       "invalid argument: localDir must be an absolute host path, got \"../x\""},
      {".. inside", params({{"localDir", "/a/../b"}}), invalid,
       "invalid argument: localDir must not contain `..`, got \"/a/../b\""},
      {".. at the end", params({{"localDir", "/a/b/.."}}), invalid,
       "invalid argument: localDir must not contain `..`, got \"/a/b/..\""},
      {".. alone", params({{"localDir", "/.."}}), invalid,
       "invalid argument: localDir must not contain `..`, got \"/..\""},
      {"target with a NUL, before the option check", params({{"uid", "1"}}, std::string("-/a\0b", 5)), invalid,
       "invalid argument: target_path must not contain a NUL byte, got \"-/a\\0b\""},
      {"relative target, after the option check", params({{"uid", "1"}}, "mnt/data"), invalid,
       "invalid argument: target_path must be an absolute path, got \"mnt/data\""},
      {"tlsCaFile on ephemeral", params({{"csi.storage.k8s.io/ephemeral", "true"}, {"bucketName", "b"},
                                         {"tlsCaFile", "/etc/shadow"}}),
       invalid,
       "invalid argument: tlsCaFile cannot be set on an inline ephemeral volume: its attributes come from the pod, "
       "and this one selects a host file for the mount program to read. Use a PersistentVolume, whose attributes an "
       "administrator owns."},
      {"bounds after the localDir rules", params({{"localDir", "cache"}, {"memoryMax", "x"}}), invalid,
       "invalid argument: localDir must be an absolute host path, got \"cache\""},
      {"bounds on ephemeral before tlsCaFile",
       params({{"csi.storage.k8s.io/ephemeral", "true"}, {"bucketName", "b"}, {"tlsCaFile", "/y"}, {"cpuQuota", "50%"}}),
       invalid,
       "invalid argument: cpuQuota cannot be set on an inline ephemeral volume: its attributes come from the pod, and "
       "this one would change the bound the operator puts on the mount program. Use a PersistentVolume, whose "
       "attributes an administrator owns."},
      {"hardenUnit on ephemeral after the bounds, before tlsCaFile",
       params({{"csi.storage.k8s.io/ephemeral", "true"}, {"bucketName", "b"}, {"tlsCaFile", "/y"},
               {"hardenUnit", "false"}}),
       invalid,
       "invalid argument: hardenUnit cannot be set on an inline ephemeral volume: its attributes come from the pod, "
       "and this one would change the confinement the operator puts on the mount program. Use a PersistentVolume, "
       "whose attributes an administrator owns."},
      {"shareMount on ephemeral after hardenUnit's rules, before tlsCaFile",
       params({{"csi.storage.k8s.io/ephemeral", "true"}, {"bucketName", "b"}, {"tlsCaFile", "/y"},
               {"shareMount", "true"}}),
       invalid,
       "invalid argument: shareMount cannot be set on an inline ephemeral volume: its volume id is made for one pod, "
       "so there is no mount to share. Use a PersistentVolume, whose attributes an administrator owns."},
      {"hardenUnit's grammar before shareMount's", params({{"hardenUnit", "no"}, {"shareMount", "no"}}), invalid,
       "invalid argument: hardenUnit must be true or false, in lower case, got \"no\""},
      {"shareMount empty", params({{"shareMount", ""}}), invalid,
       "invalid argument: shareMount must be true or false, in lower case, got \"\""},
      {"shareMount in another case", params({{"shareMount", "True"}}), invalid,
       "invalid argument: shareMount must be true or false, in lower case, got \"True\""},
      {"shareMount with a newline", params({{"shareMount", "false\n"}}), invalid,
       "invalid argument: shareMount must be true or false, in lower case, got \"false\\n\""},
      {"a bound's grammar before the options' control characters",
       params({{"region", "eu\n"}, {"tasksMax", "1 2"}}), invalid,
       "invalid argument: tasksMax must be a whole number of tasks from 1 to 4194304, or infinity, such as 256, got "
       "\"1 2\""},
      {"localDir on ephemeral before tlsCaFile",
       params({{"csi.storage.k8s.io/ephemeral", "true"}, {"bucketName", "b"}, {"localDir", "/x"}, {"tlsCaFile", "/y"}}),
       invalid, ephemeral_local_dir},
      {"deprecation before control characters", params({{"bucketName", "a\nb"}, {"uid", "1"}}), invalid, uid},
      {"target with a control character", params({{"bucketName", "b"}}, "/mnt/a\nb"), invalid,
       "invalid argument: target_path must not contain a control character, got \"/mnt/a\\nb\""},
      {"unit-file injection through the bucket",
       params({{"bucketName", "data\n[Service]\nExecStopPost=/bin/sh -c \"id > /run/pwned\"\n#"}}), invalid,
       "invalid argument: bucketName must not contain a control character, got "
       "\"data\\n[Service]\\nExecStopPost=/bin/sh -c \\\"id > /run/pwned\\\"\\n#\""},
      {"volume id as the bucket", params({}, "/mnt/data", "vol\x7f"), invalid,
       "invalid argument: volume_id must not contain a control character, got \"vol\\u{7f}\""},
      {"bucket before prefix", params({{"bucketName", "b\r"}, {"prefix", "p\x1b"}}), invalid,
       "invalid argument: bucketName must not contain a control character, got \"b\\r\""},
      {"prefix as it is passed, trimmed", params({{"prefix", "\tp\x1bq\n"}, {"region", "\x01"}}), invalid,
       "invalid argument: prefix must not contain a control character, got \"p\\u{1b}q\""},
      {"localDir", params({{"localDir", "/a\x01" "b"}}), invalid,
       "invalid argument: localDir must not contain a control character, got \"/a\\u{1}b\""},
      {"options in their order", params({{"agent", "a\tb"}, {"region", "eu\n"}}), invalid,
       "invalid argument: region must not contain a control character, got \"eu\\n\""},
      {"tlsCaFile on a persistent volume", params({{"tlsCaFile", "/ca\x7f"}}), invalid,
       "invalid argument: tlsCaFile must not contain a control character, got \"/ca\\u{7f}\""},
      {"longer than one argument", params({{"metadataTtl", std::string(131072, '1')}}), invalid,
       "invalid argument: metadataTtl is too long: 131072 bytes, more than one command-line argument holds"},
      {"too long once every $ is doubled", params({{"agent", std::string(70000, '$')}}), invalid,
       "invalid argument: agent is too long: 70000 bytes, more than one command-line argument holds"},
      {"endpoint too long for its --setenv", params({{"endpointUrl", std::string(131048, 'e')}}), invalid,
       "invalid argument: endpointUrl is too long: 131048 bytes, more than one command-line argument holds"},
      {"bucket and prefix too long together",
       params({{"bucketName", std::string(70000, 'b')}, {"prefix", std::string(70000, 'p')}}), invalid,
       "invalid argument: bucketName with prefix is too long: 140002 bytes, more than one command-line argument "
       "holds"},
  };
  // One argument holds 131071 bytes, so 131072 fails and 131071 passes in the accepted test. 70000
  // dollar signs fail because each is doubled to 140000, though the message gives the input's
  // 70000. Bucket and prefix are measured joined: 70000 + 1 + 70000 + 1 = 140002 with both
  // slashes. The endpoint limit sits 24 bytes lower, at 131047, for what its --setenv argument
  // adds.
  for (const auto& c : cases) {
    const auto result = build_orvex_args(c.request);
    // ASSERT ends the test at a case that built arguments instead, since std::get on the error
    // alternative would then throw.
    ASSERT_TRUE(std::holds_alternative<MountError>(result)) << c.why;
    const auto& error = std::get<MountError>(result);
    EXPECT_EQ(error.index(), c.variant) << c.why;
    EXPECT_EQ(to_string(error), c.text) << c.why;
  }
}

// A request build_orvex_args must accept. bucket is the raw bucketName, or the volume id it falls
// back to, and args is the whole vector handed to the mount program.
struct Accepted {
  const char* why;
  PublishParams request;
  std::string bucket;
  Strings args;
};

// Every case shows the same layout: source, target, -f, --local and the staging directory, then
// each option that is set in a fixed order that is not the map's key order, and --read-only last.
TEST(BuildOrvexArgs, BuildsSourceStagingOptionsAndReadOnly) {
  // The source is the bucket with trailing slashes removed, then the trimmed prefix with slashes
  // stripped from both ends and a closing slash: data// with /x/ gives data/x/, and a blank prefix
  // leaves just b. The bucket field keeps the raw value, spaces and slashes included; ' -b '
  // passes because its first byte is a space.
  const std::vector<Accepted> cases = {
      {"worked example",
       params({{"bucketName", "data"}, {"prefix", "team"}, {"region", "eu-1"}, {"readOnly", "true"}}),
       "data",
       {"data/team/", "/mnt/data", "-f", "--local", default_staging, "--region", "eu-1", "--read-only"}},
      {"empty bucketName falls back to the volume id",
       params({{"bucketName", ""}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging}},
      {"ephemeral with a bucket",
       params({{"csi.storage.k8s.io/ephemeral", "true"}, {"bucketName", "b"}}),
       "b",
       {"b", "/mnt/data", "-f", "--local", default_staging}},
      {"bucket kept with its spaces, leading space is no option",
       params({{"bucketName", " -b "}}),
       " -b ",
       {" -b ", "/mnt/data", "-f", "--local", default_staging}},
      {"blank prefix",
       params({{"bucketName", "b"}, {"prefix", "   "}}),
       "b",
       {"b", "/mnt/data", "-f", "--local", default_staging}},
      {"slashes around bucket and prefix",
       params({{"bucketName", "data//"}, {"prefix", "/x/"}}),
       "data//",
       {"data/x/", "/mnt/data", "-f", "--local", default_staging}},
      {"prefix trimmed then stripped",
       params({{"bucketName", "data/"}, {"prefix", " /team/a/ "}}),
       "data/",
       {"data/team/a/", "/mnt/data", "-f", "--local", default_staging}},
      {"localDir trimmed",
       params({{"localDir", " /mnt/cache "}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", "/mnt/cache"}},
      {"dollars stay as given: the launch command escapes them",
       params({{"bucketName", "$X"}, {"prefix", "${Y}"}, {"region", "$"}}),
       "$X",
       {"$X/${Y}/", "/mnt/data", "-f", "--local", default_staging, "--region", "$"}},
      {"values at the limit of one argument",
       params({{"metadataTtl", std::string(131071, '1')}, {"endpointUrl", std::string(131047, 'e')}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging, "--endpoint-url", std::string(131047, 'e'),
        "--metadata-ttl", std::string(131071, '1')}},
      {"what the kubelet adds with podInfoOnMount is ignored",
       params({{"bucketName", "b"},
               {"csi.storage.k8s.io/pod.name", "p"},
               {"csi.storage.k8s.io/pod.namespace", "ns"},
               {"csi.storage.k8s.io/pod.uid", "u"},
               {"csi.storage.k8s.io/serviceAccount.name", "sa"},
               {"csi.storage.k8s.io/ephemeral", "false"}}),
       "b",
       {"b", "/mnt/data", "-f", "--local", default_staging}},
      {"..b is not ..", params({{"localDir", "/a/..b"}}), "vol-1", {"vol-1", "/mnt/data", "-f", "--local", "/a/..b"}},
      {"trailing dot and slash kept",
       params({{"localDir", "/a/b./"}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", "/a/b./"}},
      {"blank localDir means default",
       params({{"localDir", " "}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging}},
      {"options in fixed order, empty left out, blank kept",
       params({{"tlsCaFile", "/ca.pem"},
               {"metadataTtl", "5m"},
               {"agent", " "},
               {"region", ""},
               {"endpointUrl", "https://s3.example/?a=b"}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging, "--endpoint-url", "https://s3.example/?a=b", "--agent",
        " ", "--metadata-ttl", "5m", "--tls-ca-file", "/ca.pem"}},
      {"readOnly attribute",
       params({{"readOnly", "yes"}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging, "--read-only"}},
      {"readOnly false does not undo a read-only request",
       params({{"readOnly", "false"}}, "/mnt/data", "vol-1", true),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging, "--read-only"}},
      {"unknown and near-miss keys ignored",
       params({{"BucketName", "x"}, {"readonly", "true"}, {" uid", "1"}}),
       "vol-1",
       {"vol-1", "/mnt/data", "-f", "--local", default_staging}},
  };
  // An empty option is dropped, while a blank agent ' ' is passed untrimmed; localDir and prefix
  // are trimmed and count as unset when blank. readOnly is read with truthy and only adds the
  // flag, so 'false' cannot undo a read-only request. Keys match exactly, so BucketName, readonly
  // and ' uid' are ignored.
  for (const auto& c : cases) {
    const auto result = build_orvex_args(c.request);
    // The streamed text, including std::get on the error, is evaluated only when the assertion
    // fails, as gtest does for streamed messages.
    ASSERT_TRUE(std::holds_alternative<OrvexArgs>(result)) << c.why << ": " << to_string(std::get<MountError>(result));
    // Compared apart from args because the source can differ from the bucket, as data// against
    // data/x/.
    EXPECT_EQ(std::get<OrvexArgs>(result).bucket, c.bucket) << c.why;
    EXPECT_EQ(std::get<OrvexArgs>(result).args, c.args) << c.why;
  }
}

// Bounds reach limits as given and never enter args. With none set, limits is the default
// UnitLimits and confined stays nullopt. hardenUnit false sets confined to false and, like the
// bounds, leaves args unchanged.
TEST(BuildOrvexArgs, CarriesTheVolumesBoundsBesideTheArguments) {
  const auto result = build_orvex_args(
      params({{"bucketName", "b"}, {"memoryMax", "256M"}, {"cpuQuota", "200%"}, {"tasksMax", "infinity"}}));
  ASSERT_TRUE(std::holds_alternative<OrvexArgs>(result)) << to_string(std::get<MountError>(result));
  const OrvexArgs& built = std::get<OrvexArgs>(result);
  EXPECT_EQ(built.args, (Strings{"b", "/mnt/data", "-f", "--local", default_staging}));
  EXPECT_EQ(built.limits, (systemd::UnitLimits{.memory_max = "256M", .cpu_quota = "200%", .tasks_max = "infinity"}));
  const auto none = build_orvex_args(params({{"bucketName", "b"}}));
  ASSERT_TRUE(std::holds_alternative<OrvexArgs>(none));
  EXPECT_EQ(std::get<OrvexArgs>(none).limits, systemd::UnitLimits{});
  EXPECT_EQ(std::get<OrvexArgs>(none).confined, std::nullopt);
  const auto unconfined = build_orvex_args(params({{"bucketName", "b"}, {"hardenUnit", "false"}}));
  ASSERT_TRUE(std::holds_alternative<OrvexArgs>(unconfined));
  EXPECT_EQ(std::get<OrvexArgs>(unconfined).confined, false);
  EXPECT_EQ(std::get<OrvexArgs>(unconfined).args, (Strings{"b", "/mnt/data", "-f", "--local", default_staging}));
}

// shareMount is three-way: lower-case true or false becomes the flag, an unset attribute leaves
// nullopt, and the program's arguments are the same in all three cases.
TEST(BuildOrvexArgs, CarriesTheVolumesShareMountOutsideTheArguments) {
  for (const auto& [value, share] : {std::pair{"true", true}, std::pair{"false", false}}) {
    const auto result = build_orvex_args(params({{"bucketName", "b"}, {"shareMount", value}}));
    ASSERT_TRUE(std::holds_alternative<OrvexArgs>(result)) << value;
    EXPECT_EQ(std::get<OrvexArgs>(result).share, share);
    EXPECT_EQ(std::get<OrvexArgs>(result).args, (Strings{"b", "/mnt/data", "-f", "--local", default_staging}));
  }
  const auto unset = build_orvex_args(params({{"bucketName", "b"}}));
  ASSERT_TRUE(std::holds_alternative<OrvexArgs>(unset));
  EXPECT_EQ(std::get<OrvexArgs>(unset).share, std::nullopt);
}

// build_env maps accessKeyID and secretAccessKey to the ORVEX credential variables and drops an
// empty sessionToken and any unknown secret key. It appends ORVEX_ENDPOINT after the credentials
// when endpointUrl is non-empty.
TEST(BuildEnv, CredentialsThenEndpointWhenGiven) {
  PublishParams p = params({{"endpointUrl", "https://e/?x=1"}});
  p.secrets = {{"accessKeyID", "test-access-not-real"},
               {"secretAccessKey", "test-secret-not-real"},
               {"sessionToken", ""},
               {"unrelated", "ignored"}};
  const EnvEntries expected = {{"ORVEX_ACCESS_KEY", "test-access-not-real"},
                               {"ORVEX_SECRET_KEY", "test-secret-not-real"},
                               {"ORVEX_ENDPOINT", "https://e/?x=1"}};
  EXPECT_EQ(build_env(p), expected);
  // With no secrets and an empty endpoint nothing is produced, not even an empty ORVEX_ENDPOINT.
  EXPECT_TRUE(build_env(params({{"endpointUrl", ""}})).empty());
}

TEST(EnvironmentFile, HoldsOnlySecretsEscapedForSystemd) {
  // systemd reads a double-quoted value byte for byte once ", \, ` and $ are
  // escaped; nothing else is interpreted inside the quotes.
  const EnvEntries env = {
      {"ORVEX_ENDPOINT", "https://e"}, {"ORVEX_ACCESS_KEY", "plain/+="}, {"ORVEX_SECRET_KEY", "a\"b\\c`d$e f#g'h\ni "}};
  // Only the credential entries reach the file, so ORVEX_ENDPOINT is left out. Each entry becomes
  // one NAME="value" line ending in a newline, and a newline inside the value is written raw
  // within the quotes.
  EXPECT_EQ(systemd::environment_file(split_secrets(env).secret),
            "ORVEX_ACCESS_KEY=\"plain/+=\"\n"
            "ORVEX_SECRET_KEY=\"a\\\"b\\\\c\\`d\\$e f#g'h\ni \"\n");
  // With no credential entry the file text is empty rather than a blank line.
  EXPECT_EQ(systemd::environment_file(split_secrets({{"ORVEX_ENDPOINT", "https://e"}}).secret), "");
}

// is_secret matches the three credential names exactly and only in upper case. split_secrets keeps
// the input order within each half.
TEST(Secrets, OnlyTheCredentialVariables) {
  EXPECT_TRUE(is_secret("ORVEX_ACCESS_KEY"));
  EXPECT_TRUE(is_secret("ORVEX_SECRET_KEY"));
  EXPECT_TRUE(is_secret("ORVEX_SESSION_TOKEN"));
  EXPECT_FALSE(is_secret("ORVEX_ENDPOINT"));
  EXPECT_FALSE(is_secret("orvex_access_key"));
  const EnvEntries env = {{"ORVEX_ACCESS_KEY", "a"}, {"ORVEX_ENDPOINT", "e"}, {"ORVEX_SESSION_TOKEN", "t"}};
  const SplitEnv split = split_secrets(env);
  EXPECT_EQ(split.secret, (EnvEntries{{"ORVEX_ACCESS_KEY", "a"}, {"ORVEX_SESSION_TOKEN", "t"}}));
  EXPECT_EQ(split.visible, (EnvEntries{{"ORVEX_ENDPOINT", "e"}}));
}

// The complete launch line of the worked example, namespace entry on: the
// credentials are named but their values stay out of the argument vector.
TEST(LaunchCommand, WorkedExampleKeepsCredentialsOutOfArgv) {
  // Same request as the worked example above, plus two credentials, so the program arguments must
  // be the same eight strings.
  PublishParams p = params({{"bucketName", "data"}, {"prefix", "team"}, {"region", "eu-1"}, {"readOnly", "true"}});
  p.secrets = {{"accessKeyID", "test-access-not-real"}, {"secretAccessKey", "test-secret-not-real"}};
  const auto built = build_orvex_args(p);
  ASSERT_TRUE(std::holds_alternative<OrvexArgs>(built));
  // No endpoint is set, so the visible half is empty and no environment option appears in the
  // expected line. The credentials reach the unit only through the file named by EnvironmentFile.
  const SplitEnv env = split_secrets(build_env(p));
  // host_argv with true puts nsenter into PID 1's mount, UTS, IPC, network and PID namespaces in
  // front. systemd_run_argv adds the unit name from unit_name, a description, --collect, --quiet
  // and the EnvironmentFile property before the program and its arguments.
  const Strings argv = systemd::host_argv(
      true, systemd::systemd_run_argv(unit_name(p.target_path),
                                      "/proc/7/root/dev/shm/orvex-credentials-0123456789abcdef0123456789abcdef",
                                      env.visible, "/opt/orvex/bin/orvex", std::get<OrvexArgs>(built).args));
  const Strings expected = {"nsenter",
                            "-t",
                            "1",
                            "-m",
                            "-u",
                            "-i",
                            "-n",
                            "-p",
                            "--",
                            "systemd-run",
                            "--unit=orvex-mnt-data-98c9bb081ee5e44c",
                            "--description=Orvex mount orvex-mnt-data-98c9bb081ee5e44c",
                            "--collect",
                            "--quiet",
                            "--property=EnvironmentFile=/proc/7/root/dev/shm/orvex-credentials-0123456789abcdef0123456789abcdef",
                            "/opt/orvex/bin/orvex",
                            "data/team/",
                            "/mnt/data",
                            "-f",
                            "--local",
                            "/var/lib/orvex/staging/orvex-mnt-data-98c9bb081ee5e44c",
                            "--region",
                            "eu-1",
                            "--read-only"};
  // Matching this list exactly also shows that neither secret value appears anywhere in argv.
  EXPECT_EQ(argv, expected);
}

}  // namespace
}  // namespace orvex::mounter
