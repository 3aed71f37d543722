#include "mounter/unit_name.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvex::mounter {
namespace {

TEST(UnitName, NamesAreReadableAndHashed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/lib/kubelet/pods/p1/volumes/kubernetes.io~csi/pv1/mount",
       "orvex-var-lib-kubelet-pods-p1-volumes-kubernetes.io-csi-pv1-mount-86309c5b43e765a9"},
      // Same readable part, told apart by the hash.
      {"/mnt/a b", "orvex-mnt-a-b-890293b013e3611d"},
      {"/mnt/a-b", "orvex-mnt-a-b-88d5a1b013bc8afc"},
      // A two-byte character is one "-", then trimmed at the end.
      {"/mnt/\xC3\xA9", "orvex-mnt-abe860ea0bbef7e4"},
      {"/", "orvex--af63a24c860189fe"},
      {"/mnt/data", "orvex-mnt-data-98c9bb081ee5e44c"},
      // The trailing "/" is trimmed from the readable part but hashed.
      {"/mnt/data/", "orvex-mnt-data-84ad31cc80a31439"},
      // Leading zeros of the hash are kept.
      {"/mnt/t47700", "orvex-mnt-t47700-006a907d61c86e52"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(unit_name(target), expected) << target;
  }
}

TEST(UnitName, RunsInsideAreKeptAndKeptCharactersPassThrough) {
  const std::string name = unit_name("//a__b..c//:~d//");
  EXPECT_TRUE(name.starts_with("orvex-a__b..c----d-")) << name;
  EXPECT_EQ(name.size(), std::string("orvex-a__b..c----d-").size() + 16);
}

TEST(UnitName, LongTargetsStayWithinSystemdsLimit) {
  // A kubelet target for a PersistentVolume named with the 253 characters
  // Kubernetes allows.
  const std::string target = "/var/lib/kubelet/pods/0b0e1f7c-5f9c-4c1e-9a57-2f6d0c3b8e11/volumes/kubernetes.io~csi/" +
                             std::string(253, 'p') + "/mount";
  const std::string name = unit_name(target);
  // 255 is systemd's limit; at exactly 255 journald drops the unit's output.
  EXPECT_EQ(name.size() + std::string(".service").size(), 254u);
  EXPECT_TRUE(name.starts_with("orvex-var-lib-kubelet-pods-0b0e1f7c-5f9c-4c1e-9a57-2f6d0c3b8e11-volumes-")) << name;
  // Targets that differ only beyond the cut still get different names.
  EXPECT_NE(unit_name(target), unit_name(target + "2"));
  // A cut that lands on a "-" does not leave it before the hash.
  const std::string dashed = "/" + std::string(222, 'a') + "/b";
  EXPECT_EQ(unit_name(dashed).substr(0, 6 + 222 + 1), "orvex-" + std::string(222, 'a') + "-");
  EXPECT_EQ(unit_name(dashed).size(), 6u + 222 + 1 + 16);
  // Up to the limit nothing changes, so units started before stay found.
  const std::string fits = "/" + std::string(223, 'a');
  EXPECT_EQ(unit_name(fits).size() + 8, 254u);
  EXPECT_TRUE(unit_name(fits).starts_with("orvex-" + std::string(223, 'a') + "-"));
}

TEST(UnitName, ReadsBackWhatItWrites) {
  const std::vector<std::pair<std::string, std::string>> round_trips = {
      {"/var/lib/kubelet/pods/p1/volumes/kubernetes.io~csi/pv1/mount",
       "var-lib-kubelet-pods-p1-volumes-kubernetes.io-csi-pv1-mount"},
      {"/mnt/a b", "mnt-a-b"},
      {"/", ""},
      {"/mnt/t47700", "mnt-t47700"},
      {"/" + std::string(300, 'a'), std::string(223, 'a')},
  };
  for (const auto& [target, readable] : round_trips) {
    const std::string name = unit_name(target);
    EXPECT_EQ(unit_readable_part(name), readable) << target;
    EXPECT_EQ(unit_readable_part(name + ".service"), readable) << target;
    EXPECT_TRUE(has_unit_name_characters(name)) << name;
  }
  // Names that unit_name cannot have made.
  for (const char* other : {"orvex-mnt-a", "orvex-mnt-a-0123456789abcdeg", "orvex-mnt-a_0123456789abcdef",
                            "other-mnt-a-0123456789abcdef", "orvex-mnt*-0123456789abcdef",
                            "orvex-mnt-a-0123456789ABCDEF", "orvex-0123456789abcdef"}) {
    EXPECT_EQ(unit_readable_part(other), std::nullopt) << other;
  }
  for (const char* refused : {"orvex-*", "orvex-a b", "orvex-a\nb", "orvex-[ab]", "orvex-a?"}) {
    EXPECT_FALSE(has_unit_name_characters(refused)) << refused;
  }
}

TEST(UnitName, SharedNamesAreTheirOwnKind) {
  const std::string digest = "0123456789abcdef0123456789abcdef";
  const std::string name = shared_unit_name(digest);
  EXPECT_EQ(name, "orvex-shared-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(shared_unit_digest(name), digest);
  EXPECT_EQ(shared_unit_digest(name + ".service"), digest);
  EXPECT_TRUE(name.starts_with(unit_prefix));
  EXPECT_TRUE(has_unit_name_characters(name));
  // Neither kind reads as the other, whatever the target.
  EXPECT_EQ(unit_readable_part(name), std::nullopt);
  for (const std::string target : {"/shared/0123456789abcdef0123456789abcdef", "/shared-0123456789abcdef", "/"}) {
    EXPECT_EQ(shared_unit_digest(unit_name(target)), std::nullopt) << target;
  }
  for (const std::string other : {"orvex-shared-0123456789abcdef0123456789abcde", "orvex-shared-0123456789ABCDEF0123456789abcdef",
                                  "orvex-shared-0123456789abcdef0123456789abcdef0", "orvex-0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(shared_unit_digest(other), std::nullopt) << other;
  }
  EXPECT_FALSE(is_share_digest("../../etc/passwd000000000000000000"));
}

}  // namespace
}  // namespace orvex::mounter
