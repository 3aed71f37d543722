// orvex-csi-inspect on the node, as an operator runs it: live, stale and
// failed mounts explained, the node's fitness checked, nothing changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "node_in_a_box.h"

namespace orvex::e2e {
namespace {

// The inspector as an operator runs it with kubectl exec: in the driver's
// namespaces, with the driver's settings.
Ran inspect(const std::vector<std::string>& args, const std::string& orvex_path = bin_dir + "/orvex-standin") {
  std::vector<std::string> argv = {tools + "/box", "driver", box_dir, "--", bin_dir + "/orvex-csi-inspect"};
  const std::vector<std::string> settings = {"--kubelet-dir", kubelet,      "--orvex-path",
                                             orvex_path,      "--endpoint", "unix://" + socket_path};
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The pod UID that the status and why checks expect for a volume: "pod-" followed by its id.
std::string pod_of(const Volume& v) { return "pod-" + v.id; }

// The value after `label` on its line of `why` output.
std::string field(const std::string& out, const std::string& label) {
  // Putting a newline before the label matches it only at the start of a line. The first line is
  // the one case without one, which the starts_with test covers.
  const auto at = out.find("\n" + label);
  // A missing label yields a text that no expected value equals, so the failing EXPECT shows which
  // line was absent.
  if (at == std::string::npos && !out.starts_with(label)) return "(no " + label + " line)";
  const std::size_t start = at == std::string::npos ? label.size() : at + 1 + label.size();
  // When no newline follows the value, find returns npos and substr takes the rest of the output.
  const std::string rest = out.substr(start, out.find('\n', start) - start);
  // The spaces that align the columns are dropped, so "Mount:      stale" gives "stale". A value
  // of spaces only gives an empty string.
  return rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
}

TEST_F(NodeInABox, InspectExplainsALiveAStaleAndAFailedMount) {
  // The inspector is copied into bin_dir because inspect() runs it from there.
  std::filesystem::copy_file(ORVEX_E2E_INSPECT, bin_dir + "/orvex-csi-inspect",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-inspect", {{"file.txt", "inspected\n"}}));
  Driver& driver = start_driver("inspect");
  auto node = driver.node();
  const Volume live = volume("pv-inspect-live", "e2e-inspect");
  const Volume stale = volume("pv-inspect-stale", "e2e-inspect");
  Volume failed = volume("pv-inspect-failed", "e2e-inspect");
  // A wrong secret key gets the mount program's requests refused with HTTP 403
  // SignatureDoesNotMatch, as checked below, so this publish runs out of time.
  failed.secrets["secretAccessKey"] = "not-the-secret-key";
  secret_values = {"not-the-secret-key"};

  ASSERT_TRUE(succeeded(publish(*node, live)));
  ASSERT_TRUE(succeeded(publish(*node, stale)));
  // With its program killed, this mount is expected to show as stale with no unit.
  ASSERT_NO_FATAL_FAILURE(kill_mount_program(stale.target));
  ASSERT_EQ(publish(*node, failed).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  const std::string live_unit = unit_of(live.target);
  const std::string stale_unit = unit_of(stale.target);
  const std::string failed_unit = unit_of(failed.target);

  // Every run is kept so that the loop at the end can search all of their output for the secret.
  std::vector<Ran> outputs;
  // status: the live mount is healthy, the stale one is flagged, the failed
  // one left nothing behind but its journal.
  const Ran status = outputs.emplace_back(inspect({"status", "--json"}));
  // Exit status 1 here means that an entry was flagged.
  EXPECT_EQ(status.status, 1) << "a flagged entry\n" << status.err;
  EXPECT_TRUE(contains(status.out, "{\"unit\":\"" + live_unit + "\",\"target\":\"" + live.target + "\",\"pod_uid\":\"" +
                                       pod_of(live) + "\",\"volume\":\"" + live.id +
                                       "\",\"mount\":\"live\",\"unit_state\":\"active\",\"since\":\""))
      << status.out;
  EXPECT_TRUE(contains(status.out, "{\"unit\":\"" + stale_unit + "\",\"target\":\"" + stale.target +
                                       "\",\"pod_uid\":\"" + pod_of(stale) + "\",\"volume\":\"" + stale.id +
                                       "\",\"mount\":\"stale\",\"unit_state\":\"gone\",\"since\":null,"
                                       "\"flags\":[\"stale\",\"no-unit\"]}"))
      << status.out;
  // There are only two entries, because the failed publish left no unit or mount for status to
  // list.
  EXPECT_EQ(count_of(status.out, "\"unit\":"), 2u) << status.out;
  const Ran text = outputs.emplace_back(inspect({"status"}));
  EXPECT_TRUE(contains(text.out, "MOUNT  ")) << text.out;
  EXPECT_TRUE(contains(text.out, "2 entries, 1 flagged.")) << text.out;
  // This output goes to the test, not to a terminal, so it must carry no ESC byte.
  EXPECT_FALSE(contains(text.out, "\x1b")) << "no colour off a terminal";

  // why: the failed mount's reason comes from the journal, though its unit
  // is gone; the pod UID finds it too.
  for (const std::string& subject : {failed.target, pod_of(failed)}) {
    SCOPED_TRACE(subject);
    const Ran why = outputs.emplace_back(inspect({"why", subject}));
    EXPECT_EQ(why.status, 0) << why.out << why.err;
    EXPECT_EQ(field(why.out, "Unit:"), failed_unit + ".service") << why.out;
    EXPECT_EQ(field(why.out, "Mount:"), "not-mounted") << why.out;
    EXPECT_TRUE(field(why.out, "Unit state:").starts_with("gone")) << why.out;
    EXPECT_TRUE(contains(why.out, "refused: HTTP 403 SignatureDoesNotMatch")) << why.out;
  }
  // A unit name with the .service suffix works as a subject, and one without it works below.
  const Ran why_live = outputs.emplace_back(inspect({"why", live_unit + ".service", "--json"}));
  EXPECT_EQ(why_live.status, 0) << why_live.err;
  EXPECT_TRUE(contains(why_live.out,
                       "\"mount\":\"live\",\"unit_state\":\"active\",\"sub_state\":\"running\","
                       "\"result\":\"success\",\"main_exit\":\"\""))
      << why_live.out;
  EXPECT_TRUE(contains(why_live.out, "serving bucket e2e-inspect at " + live.target)) << why_live.out;
  const Ran why_stale = outputs.emplace_back(inspect({"why", stale_unit}));
  EXPECT_EQ(field(why_stale.out, "Mount:"), "stale") << why_stale.out;
  // A subject that matches no target, pod or unit makes why exit with 1.
  const Ran why_nothing = outputs.emplace_back(inspect({"why", "no-such-pod"}));
  EXPECT_EQ(why_nothing.status, 1) << why_nothing.out;

  // check: this box is fit; a wrong program path is not.
  const Ran check = outputs.emplace_back(inspect({"check"}));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // There are six checks in all; the unfit run below expects five of them to pass and the mount
  // program check to fail.
  EXPECT_EQ(count_of(check.out, "PASS  "), 6u) << check.out;
  EXPECT_TRUE(contains(check.out, "PID 1 is systemd 252")) << check.out;
  const Ran unfit = outputs.emplace_back(inspect({"check", "--json"}, bin_dir + "/no-such-program"));
  EXPECT_EQ(unfit.status, 1) << unfit.out;
  EXPECT_TRUE(contains(unfit.out, "{\"name\":\"mount program\",\"verdict\":\"fail\"")) << unfit.out;
  EXPECT_EQ(count_of(unfit.out, "\"verdict\":\"pass\""), 5u) << unfit.out;

  // Neither the wrong secret key nor S3RVER may appear in any output, including the journal lines
  // that why quotes for the failed mount.
  for (const Ran& out : outputs) {
    EXPECT_FALSE(contains(out.out + out.err, "not-the-secret-key")) << "a secret in the inspector's output";
    EXPECT_FALSE(contains(out.out + out.err, "S3RVER")) << "a credential in the inspector's output";
  }
  // It changed nothing.
  EXPECT_EQ(orvex_units(), std::vector<std::string>{live_unit + ".service"});
  // Reading through the live mount afterwards shows the inspector left it serving.
  EXPECT_EQ(read_at(live.target + "/file.txt"), "inspected\n");

  // Both published volumes are removed, the stale one included. The failed one was never
  // published.
  EXPECT_TRUE(succeeded(unpublish(*node, live)));
  EXPECT_TRUE(succeeded(unpublish(*node, stale)));
}

// `why` tells what bounds systemd holds a mount's program to, and in which
// slice: the operator's, with the volume's own in their place.
TEST_F(NodeInABox, InspectWhyShowsAUnitsBoundsAndSlice) {
  std::filesystem::copy_file(ORVEX_E2E_INSPECT, bin_dir + "/orvex-csi-inspect",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-inspect-bounds", {{"file.txt", "bounded\n"}}));
  // These driver-wide bounds apply to each unit unless a volume's context overrides them.
  Driver& driver = start_driver("inspect-bounds", {"--tasks-max", "128", "--memory-max", "1G", "--slice",
                                                   "e2e-orvex.slice"});
  auto node = driver.node();
  Volume v = volume("pv-inspect-bounds", "e2e-inspect-bounds");
  // This volume overrides the memory bound and adds a CPU quota, while TasksMax and the slice
  // still come from the driver.
  v.context.insert({{"memoryMax", "256M"}, {"cpuQuota", "50%"}});
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const std::string unit = unit_of(v.target);

  const Ran why = inspect({"why", v.target});
  EXPECT_EQ(why.status, 0) << why.out << why.err;
  // The volume's 256M replaces the driver's 1G, and TasksMax 128 is the driver's.
  EXPECT_EQ(field(why.out, "Limits:"), "MemoryMax=256M CPUQuota=50% TasksMax=128") << why.out;
  EXPECT_EQ(field(why.out, "Slice:"), "e2e-orvex.slice") << why.out;
  const Ran json = inspect({"why", unit, "--json"});
  // The JSON gives raw numbers: 256M is 256 × 1024 × 1024 = 268435456 bytes, and 50% is 500000
  // microseconds of CPU per second. No MemoryHigh was set, so it reads infinity.
  EXPECT_TRUE(contains(json.out, "\"limits\":{\"memory_max\":268435456,\"memory_high\":\"infinity\","
                                 "\"cpu_quota_usec_per_sec\":500000,\"tasks_max\":128,\"slice\":\"e2e-orvex.slice\"}"))
      << json.out;
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
}

// `why` tells whether systemd confines a mount's program as the driver asks,
// with systemd-analyze's rating of the unit.
TEST_F(NodeInABox, InspectWhyShowsWhetherAUnitIsConfinedAndItsExposure) {
  std::filesystem::copy_file(ORVEX_E2E_INSPECT, bin_dir + "/orvex-csi-inspect",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-inspect-confined", {{"file.txt", "confined\n"}}));
  Driver& driver = start_driver("inspect-confined");
  auto node = driver.node();
  Volume confined = volume("pv-inspect-confined", "e2e-inspect-confined");
  Volume free = volume("pv-inspect-unconfined", "e2e-inspect-confined");
  // hardenUnit=false in the volume context takes this one volume out of the confinement the driver
  // applies by default.
  free.context["hardenUnit"] = "false";
  ASSERT_TRUE(succeeded(publish(*node, confined)));
  ASSERT_TRUE(succeeded(publish(*node, free)));

  const Ran why = inspect({"why", confined.target});
  EXPECT_EQ(why.status, 0) << why.out << why.err;
  // Only the integer part of the rating is fixed: a confined unit rates 4.x and an unconfined one
  // 9.x.
  EXPECT_TRUE(field(why.out, "Confinement:").starts_with("yes, exposure 4.")) << why.out;
  EXPECT_TRUE(field(why.out, "Confinement:").ends_with(" OK (systemd-analyze security)")) << why.out;
  const Ran unconfined = inspect({"why", free.target});
  EXPECT_TRUE(field(unconfined.out, "Confinement:").starts_with("no, exposure 9.")) << unconfined.out;
  const Ran json = inspect({"why", unit_of(confined.target), "--json"});
  // The exposure is a quoted string, so only its prefix is matched.
  EXPECT_TRUE(contains(json.out, "\"confined\":true,\"exposure\":\"4.")) << json.out;
  for (const Volume* v : {&confined, &free}) EXPECT_TRUE(succeeded(unpublish(*node, *v)));
}

}  // namespace
}  // namespace orvex::e2e
