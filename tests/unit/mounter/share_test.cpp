#include "mounter/share.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "kubelet/target.h"
#include "mounter/unit_name.h"

namespace orvex::mounter {
namespace {

using Strings = std::vector<std::string>;
using test_support::FakeHost;

const std::string node_key = "0123456789abcdef0123456789abcdef";

// One publish of a PersistentVolume as a pod of it sends it.
struct Publish {
  PublishParams params{
      .volume_id = "bucket-a",
      .target_path = "/var/lib/kubelet/pods/uid-1/volumes/kubernetes.io~csi/pv-a/mount",
      .volume_context = {{"bucketName", "data"},
                         {"region", "eu-1"},
                         {"csi.storage.k8s.io/pod.name", "web-0"},
                         {"csi.storage.k8s.io/pod.namespace", "team"},
                         {"csi.storage.k8s.io/pod.uid", "uid-1"},
                         {"csi.storage.k8s.io/serviceAccount.name", "default"},
                         {"csi.storage.k8s.io/ephemeral", "false"}},
      .secrets = {{"accessKeyID", "test-access-not-real"}, {"secretAccessKey", "test-secret-not-real"}},
  };
  std::string volume = "pv-a";
  systemd::UnitLimits limits{.memory_max = "512M"};
  bool confined = true;
  std::string program = "/opt/orvex/bin/orvex";

  std::string digest(std::string_view key = node_key) const {
    return share_digest({params, volume, limits, confined, program}, key);
  }
};

TEST(ShareDigest, NamesASharedMountAndIsTheSameForTheSameInputs) {
  const std::string digest = Publish().digest();
  EXPECT_TRUE(is_share_digest(digest)) << digest;
  EXPECT_EQ(shared_unit_digest(shared_unit_name(digest)), digest);
  EXPECT_EQ(Publish().digest(), digest);
  // Pinned (and checked once by hand against Python's hashlib and hmac): a
  // driver that computed another digest for the same volume after an
  // upgrade would start a second program beside the running one.
  EXPECT_EQ(digest, "ce0b9505e408221a83d3f178d630cf16");
}

// Everything that reaches the program or its unit is an input; what tells
// one pod from another is not.
TEST(ShareDigest, ChangesWithEveryInputAndWithNothingElse) {
  struct Change {
    const char* what;
    std::function<void(Publish&)> apply;
    bool changes;
  };
  const std::vector<Change> changes = {
      {"volume id", [](Publish& p) { p.params.volume_id = "bucket-b"; }, true},
      {"kubelet volume name", [](Publish& p) { p.volume = "pv-b"; }, true},
      {"attribute value", [](Publish& p) { p.params.volume_context["region"] = "eu-2"; }, true},
      {"attribute added", [](Publish& p) { p.params.volume_context["prefix"] = ""; }, true},
      {"attribute removed", [](Publish& p) { p.params.volume_context.erase("region"); }, true},
      {"hardenUnit attribute", [](Publish& p) { p.params.volume_context["hardenUnit"] = "true"; }, true},
      {"readOnly attribute", [](Publish& p) { p.params.volume_context["readOnly"] = "true"; }, true},
      {"read-only", [](Publish& p) { p.params.readonly = true; }, true},
      {"memory bound", [](Publish& p) { p.limits.memory_max = "1G"; }, true},
      {"memory bound moved to another bound", [](Publish& p) { std::swap(p.limits.memory_max, p.limits.memory_high); },
       true},
      {"cpu bound", [](Publish& p) { p.limits.cpu_quota = "50%"; }, true},
      {"tasks bound", [](Publish& p) { p.limits.tasks_max = "64"; }, true},
      {"slice", [](Publish& p) { p.limits.slice = "orvex.slice"; }, true},
      {"confinement", [](Publish& p) { p.confined = false; }, true},
      {"mount program", [](Publish& p) { p.program = "/opt/orvex/bin/orvex2"; }, true},
      {"secret value", [](Publish& p) { p.params.secrets["secretAccessKey"] = "test-secret-not-real2"; }, true},
      {"secret added", [](Publish& p) { p.params.secrets["sessionToken"] = "t"; }, true},
      {"secret removed", [](Publish& p) { p.params.secrets.erase("accessKeyID"); }, true},
      {"empty secret added", [](Publish& p) { p.params.secrets["sessionToken"] = ""; }, true},
      {"service account token",
       [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/serviceAccount.tokens"] = "{}"; }, true},
      {"a secret's value moved to an attribute",
       [](Publish& p) {
         p.params.volume_context["secretAccessKey"] = p.params.secrets["secretAccessKey"];
         p.params.secrets.erase("secretAccessKey");
       },
       true},
      {"another pod", [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/pod.name"] = "web-1"; }, false},
      {"another namespace", [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/pod.namespace"] = "x"; },
       false},
      {"another pod uid", [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/pod.uid"] = "uid-2"; }, false},
      {"other pod information", [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/pod.node"] = "n"; },
       false},
      {"no pod information",
       [](Publish& p) { std::erase_if(p.params.volume_context, [](auto& e) { return e.first.starts_with("csi."); }); },
       false},
      {"another service account",
       [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/serviceAccount.name"] = "admin"; }, false},
      {"ephemeral flag", [](Publish& p) { p.params.volume_context["csi.storage.k8s.io/ephemeral"] = "true"; }, false},
      {"shareMount", [](Publish& p) { p.params.volume_context["shareMount"] = "true"; }, false},
      {"another target", [](Publish& p) { p.params.target_path = "/var/lib/kubelet/pods/uid-2/x/pv-a/mount"; }, false},
  };
  const std::string base = Publish().digest();
  std::set<std::string> seen = {base};
  for (const auto& change : changes) {
    Publish changed;
    change.apply(changed);
    const std::string digest = changed.digest();
    if (change.changes) {
      EXPECT_TRUE(seen.insert(digest).second) << change.what << " gives a digest seen before";
    } else {
      EXPECT_EQ(digest, base) << change.what;
    }
  }
}

// Each field is length-prefixed: shifting bytes between a key and its value,
// or between neighbours, makes another digest.
TEST(ShareDigest, NoTwoEncodingsMeet) {
  std::set<std::string> seen;
  for (const auto& [attributes, secrets] : std::vector<std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>>>{
           {{{"a", "bc"}}, {}},
           {{{"ab", "c"}}, {}},
           {{{"a", "b"}, {"c", ""}}, {}},
           {{{"a", std::string("b\0c", 3)}}, {}},
           {{}, {{"a", "bc"}}},
           {{}, {{"ab", "c"}}},
           {{{"a", ""}}, {{"b", ""}}},
           {{{"b", ""}}, {{"a", ""}}},
       }) {
    Publish p;
    p.params.volume_context = attributes;
    p.params.secrets = secrets;
    EXPECT_TRUE(seen.insert(p.digest()).second);
  }
  Publish split;
  split.params.volume_id = "bucket-a";
  split.volume = "pv";
  Publish moved;
  moved.params.volume_id = "bucket-ap";
  moved.volume = "v";
  EXPECT_NE(split.digest(), moved.digest());
}

// The digest is world-readable; the secrets in it can be told only with the
// node's key, which never leaves the node.
TEST(ShareDigest, SecretsCountOnlyThroughTheNodesKey) {
  Publish p;
  p.params.secrets = {{"secretAccessKey", "5ecre7"}, {"accessKeyID", "a11ce"}};
  const std::string digest = p.digest();
  EXPECT_EQ(digest.find("5ecre7"), std::string::npos);
  EXPECT_EQ(digest.find("a11ce"), std::string::npos);
  // Whoever guesses the secrets right, without the key, gets another digest.
  EXPECT_NE(p.digest("another key, thirty-two bytes!!!"), digest);
  EXPECT_NE(p.digest(""), digest);
  EXPECT_EQ(p.digest(std::string(node_key)), digest);
  // The key counts without secrets too.
  Publish none;
  none.params.secrets.clear();
  EXPECT_NE(none.digest("another key, thirty-two bytes!!!"), none.digest());
}

class OtherTargets : public ::testing::Test {
 protected:
  std::string target(std::string_view uid, std::string_view volume = "pv-a") const {
    return kubelet::target_path(kubelet_dir, uid, volume);
  }
  // A pod's volume directory, as the kubelet makes it.
  void add_pod(std::string_view uid, std::string_view volume = "pv-a") { host.add_directory(target(uid, volume)); }

  std::variant<Strings, IoError> others(std::uint64_t device, std::string_view except) {
    return other_targets(host, kubelet_dir, "pv-a", device, except);
  }

  FakeHost host;
  const std::string kubelet_dir = "/var/lib/kubelet";
};

TEST_F(OtherTargets, AreTheVolumesTargetsBoundToTheMountButOne) {
  const std::string shared = kubelet::shared_directory(kubelet_dir, std::string(32, 'a'));
  const std::uint64_t device = host.add_mount(shared);
  for (const char* uid : {"a", "b", "c", "d", "e"}) add_pod(uid);
  add_pod("f", "pv-b");
  host.add_mount(target("a"), device);
  host.add_mount(target("b"), device);
  host.add_mount(target("c"));          // a mount of its own (an older driver's)
  host.add_mount(target("f", "pv-b"), device);  // another volume's target

  const auto found = others(device, target("a"));
  ASSERT_TRUE(std::holds_alternative<Strings>(found)) << to_string(std::get<IoError>(found));
  EXPECT_EQ(std::get<Strings>(found), Strings{target("b")});
  // One question about every other pod's target of the volume, of the pods
  // that have its directory (not f); no table.
  EXPECT_EQ(host.device_questions(), (std::vector<Strings>{{target("b"), target("c"), target("d"), target("e")}}));
  for (const auto& event : host.events()) EXPECT_NE(event.op, "mountinfo");

  // The last target gone, none is left; nor for a device nobody is on.
  EXPECT_EQ(std::get<Strings>(others(device, target("b"))), Strings{target("a")});
  host.remove_mount(target("b"));
  EXPECT_EQ(std::get<Strings>(others(device, target("a"))), Strings{});
  EXPECT_EQ(std::get<Strings>(others(makedev(7, 7), "")), Strings{});
}

TEST_F(OtherTargets, NoPodsIsNoTargetsAndFailuresAreSaid) {
  // No pods directory yet: nothing to ask.
  EXPECT_EQ(std::get<Strings>(others(makedev(0, 50), "")), Strings{});
  EXPECT_TRUE(host.device_questions().empty());

  // Whoever decides from the answer must not take a failure for "none".
  add_pod("a");
  host.fail_mount_devices_call(1, IoError{5, ""});
  const auto asked = others(makedev(0, 50), "");
  ASSERT_TRUE(std::holds_alternative<IoError>(asked));
  EXPECT_EQ(std::get<IoError>(asked).code, 5);
  host.fail_list_directory(kubelet::pods_directory(kubelet_dir), IoError{13, ""});
  const auto listed = others(makedev(0, 50), "");
  ASSERT_TRUE(std::holds_alternative<IoError>(listed));
  EXPECT_EQ(std::get<IoError>(listed).code, 13);
}

}  // namespace
}  // namespace orvex::mounter
