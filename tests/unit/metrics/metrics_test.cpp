// The metric families as a scrape reads them: names, types, fixed label sets,
// counts, buckets, and label values from outside bounded and escaped.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace orvex::metrics {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, std::string>;

// Each sample line of an exposition: the series (name and labels as
// rendered) to its value.
Samples samples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines and comment lines such as "# HELP" and "# TYPE" are skipped.
    if (line.empty() || line.front() == '#') continue;
    // The value is taken after the last space, so label values that contain spaces stay in the
    // key. For example, `x{a="b c"} 1` maps `x{a="b c"}` to "1".
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// "# TYPE name type" lines: each family's name to its type.
std::map<std::string, std::string> families(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string hash, type_word, name, type;
    // A line counts only if its first two words are exactly "#" and "TYPE"; HELP lines and samples
    // fail this check.
    if (words >> hash >> type_word >> name >> type && hash == "#" && type_word == "TYPE") out[name] = type;
  }
  return out;
}

const std::string publish = "/csi.v1.Node/NodePublishVolume";

TEST(Metrics, EveryFamilyShowsFromTheStartWithItsFixedLabels) {
  Metrics metrics("1.2.3");
  // Looking up a method creates its series, so its labels appear before any call is recorded.
  metrics.method(publish);
  const std::string text = metrics.exposition();
  EXPECT_EQ(families(text), (std::map<std::string, std::string>{
                                {"orvex_csi_build_info", "gauge"},
                                {"orvex_csi_call_duration_seconds", "histogram"},
                                {"orvex_csi_calls_total", "counter"},
                                {"orvex_csi_jobs_waiting", "gauge"},
                                {"orvex_csi_mount_failures_total", "counter"},
                                {"orvex_csi_mount_ready_seconds", "histogram"},
                                {"orvex_csi_mounts_replaced_total", "counter"},
                                {"orvex_csi_shared_programs", "gauge"},
                                {"orvex_csi_shared_targets", "gauge"},
                                {"orvex_csi_units_confined", "gauge"},
                                {"orvex_csi_volume_healthy", "gauge"},
                                {"orvex_csi_workers_busy", "gauge"},
                            }));
  const Samples all = samples(text);
  // Every failure reason is exposed at 0 from the start, so each counter exists before its first
  // increment.
  for (const char* reason : {"refused", "launch_failed", "program_ended", "timed_out", "io"}) {
    EXPECT_EQ(all.at("orvex_csi_mount_failures_total{reason=\"" + std::string(reason) + "\"}"), "0") << reason;
  }
  EXPECT_EQ(all.at("orvex_csi_mounts_replaced_total{cause=\"dead\"}"), "0");
  EXPECT_EQ(all.at("orvex_csi_mounts_replaced_total{cause=\"hung\"}"), "0");
  // Labels are written in name order, code before method, and the OK series of a new method is
  // present at 0.
  EXPECT_EQ(all.at("orvex_csi_calls_total{code=\"OK\",method=\"" + publish + "\"}"), "0");
  EXPECT_EQ(all.at("orvex_csi_call_duration_seconds_count{method=\"" + publish + "\"}"), "0");
  EXPECT_EQ(all.at("orvex_csi_mount_ready_seconds_count"), "0");
  EXPECT_EQ(all.at("orvex_csi_build_info{version=\"1.2.3\"}"), "1");
  EXPECT_EQ(all.at("orvex_csi_workers_busy"), "0");
  EXPECT_EQ(all.at("orvex_csi_jobs_waiting"), "0");
  EXPECT_EQ(all.at("orvex_csi_shared_programs"), "0");
  EXPECT_EQ(all.at("orvex_csi_shared_targets"), "0");
  EXPECT_EQ(all.at("orvex_csi_units_confined"), "0");
  metrics.units_confined(true);
  EXPECT_EQ(samples(metrics.exposition()).at("orvex_csi_units_confined"), "1");
}

TEST(Metrics, CallsAreCountedByCodeAndTimedPerMethod) {
  Metrics metrics("v");
  Method& method = metrics.method(publish);
  // A second lookup of the same name returns the same Method, so all its calls add up in one
  // place.
  EXPECT_EQ(&metrics.method(publish), &method);
  method.record(0, 2ms);
  method.record(3, 40ms);
  method.record(3, 20s);
  method.record(99, 1ms);  // not a gRPC code
  metrics.method("/csi.v1.Identity/Probe").record(0, 50us);

  const Samples all = samples(metrics.exposition());
  const std::string labels = "method=\"" + publish + "\"";
  EXPECT_EQ(all.at("orvex_csi_calls_total{code=\"OK\"," + labels + "}"), "1");
  EXPECT_EQ(all.at("orvex_csi_calls_total{code=\"INVALID_ARGUMENT\"," + labels + "}"), "2");
  // Code 3 is named INVALID_ARGUMENT and code 99 falls under UNKNOWN. Codes never recorded, such
  // as INTERNAL, get no series at all.
  EXPECT_EQ(all.at("orvex_csi_calls_total{code=\"UNKNOWN\"," + labels + "}"), "1");
  EXPECT_EQ(all.count("orvex_csi_calls_total{code=\"INTERNAL\"," + labels + "}"), 0u);
  EXPECT_EQ(all.at("orvex_csi_calls_total{code=\"OK\",method=\"/csi.v1.Identity/Probe\"}"), "1");

  const std::string bucket = "orvex_csi_call_duration_seconds_bucket{" + labels + ",le=";
  // Buckets are cumulative and include their bound. 1ms fills 0.001; 2ms brings 0.0025 to 2; 40ms
  // brings 0.05 to 3; 20s stays out of 15 and makes 30 reach 4.
  EXPECT_EQ(all.at(bucket + "\"0.001\"}"), "1");
  EXPECT_EQ(all.at(bucket + "\"0.0025\"}"), "2");
  EXPECT_EQ(all.at(bucket + "\"0.05\"}"), "3");
  EXPECT_EQ(all.at(bucket + "\"15\"}"), "3");
  EXPECT_EQ(all.at(bucket + "\"30\"}"), "4");
  EXPECT_EQ(all.at(bucket + "\"+Inf\"}"), "4");
  EXPECT_EQ(all.at("orvex_csi_call_duration_seconds_count{" + labels + "}"), "4");
  // 0.002 + 0.040 + 20 + 0.001 = 20.043 seconds. The Probe call is counted under its own method.
  EXPECT_DOUBLE_EQ(std::stod(all.at("orvex_csi_call_duration_seconds_sum{" + labels + "}")), 20.043);
}

TEST(Metrics, FailuresReadinessAndReplacementsCountInTheirOwnSeries) {
  Metrics metrics("v");
  metrics.mount_failed(MountFailure::refused);
  metrics.mount_failed(MountFailure::refused);
  metrics.mount_failed(MountFailure::program_ended);
  metrics.mount_ready(1500ms);
  metrics.mount_replaced(ReplaceCause::hung);

  const Samples all = samples(metrics.exposition());
  EXPECT_EQ(all.at("orvex_csi_mount_failures_total{reason=\"refused\"}"), "2");
  EXPECT_EQ(all.at("orvex_csi_mount_failures_total{reason=\"program_ended\"}"), "1");
  EXPECT_EQ(all.at("orvex_csi_mount_failures_total{reason=\"timed_out\"}"), "0");
  // 1500ms lies above the 1-second bound and within 2.5, so the cumulative count steps from 0 to 1
  // there.
  EXPECT_EQ(all.at("orvex_csi_mount_ready_seconds_bucket{le=\"1\"}"), "0");
  EXPECT_EQ(all.at("orvex_csi_mount_ready_seconds_bucket{le=\"2.5\"}"), "1");
  EXPECT_EQ(all.at("orvex_csi_mount_ready_seconds_count"), "1");
  EXPECT_EQ(all.at("orvex_csi_mounts_replaced_total{cause=\"hung\"}"), "1");
  EXPECT_EQ(all.at("orvex_csi_mounts_replaced_total{cause=\"dead\"}"), "0");
}

TEST(Metrics, WorkersAndSharedMountsAreReadAtEachScrape) {
  Metrics metrics("v");
  Workers now{3, 7};
  Shared shared{2, 9};
  // The callbacks run at every exposition, so changing now and shared below shows up on the next
  // scrape without any call on metrics.
  metrics.read_workers([&now] { return now; });
  metrics.read_shared([&shared] { return shared; });
  Samples all = samples(metrics.exposition());
  EXPECT_EQ(all.at("orvex_csi_workers_busy"), "3");
  EXPECT_EQ(all.at("orvex_csi_shared_programs"), "2");
  EXPECT_EQ(all.at("orvex_csi_shared_targets"), "9");
  now = {1, 0};
  shared = {1, 1};
  all = samples(metrics.exposition());
  EXPECT_EQ(all.at("orvex_csi_workers_busy"), "1");
  // The second Workers field feeds jobs_waiting, which is now 0.
  EXPECT_EQ(all.at("orvex_csi_jobs_waiting"), "0");
  EXPECT_EQ(all.at("orvex_csi_shared_programs"), "1");
  EXPECT_EQ(all.at("orvex_csi_shared_targets"), "1");
}

TEST(Metrics, VolumeHealthFollowsEachReportUntilItsUnpublish) {
  Metrics metrics("v");
  const std::string uid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string a = "orvex_csi_volume_healthy{pod_uid=\"" + uid + "\",volume_id=\"pv-a\"}";
  // An empty pod UID is kept and rendered as an empty label value.
  const std::string b = "orvex_csi_volume_healthy{pod_uid=\"\",volume_id=\"pv-b\"}";
  metrics.volume_health("pv-a", uid, true);
  metrics.volume_health("pv-b", "", false);
  EXPECT_EQ(samples(metrics.exposition()).at(a), "1");
  metrics.volume_health("pv-a", uid, false);
  EXPECT_EQ(samples(metrics.exposition()).at(a), "0");
  metrics.volume_health("pv-a", uid, true);
  // Unpublishing removes the series whatever its last value was; unpublishing a volume that was
  // never reported is ignored.
  metrics.volume_unpublished("pv-a", uid);
  metrics.volume_unpublished("pv-never", uid);
  const Samples all = samples(metrics.exposition());
  EXPECT_EQ(all.count(a), 0u);
  EXPECT_EQ(all.at(b), "0");
}

TEST(Metrics, AFailureWithoutNewsIsForgottenAHealthyVolumeIsNot) {
  // The second argument sets how long an unhealthy report with no newer one is kept. With 0ns a
  // failed volume is gone by the next scrape, while a healthy one stays.
  Metrics forgetful("v", 0ns);
  forgetful.volume_health("pv-failed", "", false);
  forgetful.volume_health("pv-live", "", true);
  const Samples all = samples(forgetful.exposition());
  EXPECT_EQ(all.count("orvex_csi_volume_healthy{pod_uid=\"\",volume_id=\"pv-failed\"}"), 0u);
  EXPECT_EQ(all.at("orvex_csi_volume_healthy{pod_uid=\"\",volume_id=\"pv-live\"}"), "1");

  // With an hour to keep it, the failed volume still shows as 0.
  Metrics patient("v", 1h);
  patient.volume_health("pv-failed", "", false);
  EXPECT_EQ(samples(patient.exposition()).at("orvex_csi_volume_healthy{pod_uid=\"\",volume_id=\"pv-failed\"}"), "0");
}

TEST(Metrics, LabelValuesFromOutsideAreBoundedAndEscaped) {
  struct Case {
    const char* name;
    std::string volume_id;
    std::string pod_uid;
    std::string rendered;  // the labels as the exposition writes them
  };
  const std::string uid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // Volume IDs are escaped for quote, newline and backslash, and cut to 256 bytes without
  // splitting a UTF-8 character. For example, 255 'b' plus the two-byte é is 257 bytes, so é is
  // dropped whole. Invalid bytes become U+FFFD. Pod UIDs are never escaped: one holding anything
  // other than letters, digits and dashes, or 65 bytes long, becomes empty.
  const std::vector<Case> cases = {
      {"quote, newline, backslash", "pv\"x\ny\\z", uid, "pod_uid=\"" + uid + "\",volume_id=\"pv\\\"x\\ny\\\\z\""},
      {"longer than 256 bytes", std::string(300, 'a'), "", "pod_uid=\"\",volume_id=\"" + std::string(256, 'a') + "\""},
      {"cut inside a character", std::string(255, 'b') + "\xC3\xA9", "",
       "pod_uid=\"\",volume_id=\"" + std::string(255, 'b') + "\""},
      {"invalid UTF-8", "pv-\xFF", "", "pod_uid=\"\",volume_id=\"pv-\xEF\xBF\xBD\""},
      {"pod UID with a quote", "pv-q", "p\"1", "pod_uid=\"\",volume_id=\"pv-q\""},
      {"pod UID with a newline", "pv-n", "p\n1", "pod_uid=\"\",volume_id=\"pv-n\""},
      {"pod UID too long", "pv-l", std::string(65, 'a'), "pod_uid=\"\",volume_id=\"pv-l\""},
      {"pod UID of letters, digits and dashes", "pv-u", "ABC-def-123", "pod_uid=\"ABC-def-123\",volume_id=\"pv-u\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Metrics for each case keeps earlier cases' series out of the text.
    Metrics metrics("v");
    metrics.volume_health(c.volume_id, c.pod_uid, true);
    const std::string text = metrics.exposition();
    EXPECT_EQ(samples(text).count("orvex_csi_volume_healthy{" + c.rendered + "}"), 1u) << text;
  }
}

}  // namespace
}  // namespace orvex::metrics
