// What the driver did, how long it took and why mounts failed, for
// Prometheus: the one owner of the metric names, their labels and buckets.
//
// Recording never waits on a scrape for long: counters are atomic, a
// histogram takes its own lock for one observation, and the gauges a scrape
// reads (workers, volume health) come from state the driver already has,
// copied under a lock that a recording holds only for one map update. Label
// values come only from fixed sets and from the kubelet's own identifiers,
// bounded in length and rendered escaped by prometheus-cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mounter/replace_cause.h"

namespace prometheus {
class Collectable;
class Counter;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace orvex::metrics {

// The gRPC status codes, OK (0) to UNAUTHENTICATED (16).
inline constexpr std::size_t status_code_count = 17;

// One gRPC method's calls: how many ended with each code, and how long each
// took from its arrival to its answer.
class Method {
 public:
  Method(const Method&) = delete;
  Method& operator=(const Method&) = delete;

  // `code` is a gRPC status code; anything else counts as UNKNOWN.
  void record(int code, std::chrono::nanoseconds took);

 private:
  friend class Metrics;
  Method(std::string name, prometheus::Family<prometheus::Counter>& calls, prometheus::Histogram& duration);

  const std::string name_;
  prometheus::Family<prometheus::Counter>& calls_;
  prometheus::Histogram& duration_;
  // Each code's counter, made on its first call: a method answers with only
  // a few of the codes.
  std::array<std::atomic<prometheus::Counter*>, status_code_count> by_code_{};
};

// Why a publish failed.
enum class MountFailure { refused, launch_failed, program_ended, timed_out, io, launch_killed };

// Why a mount was replaced: the Mounter's own reasons.
using mounter::ReplaceCause;

// The blocking pool as a scrape sees it.
struct Workers {
  std::size_t busy = 0;
  std::size_t waiting = 0;
};

// The mounts that several targets share, as a scrape sees them: the mount
// programs running for them, and the targets bound to those.
struct Shared {
  std::size_t programs = 0;
  std::size_t targets = 0;
};

class Metrics {
 public:
  // `version` goes to the build information. A volume last reported
  // unhealthy is forgotten after `forget_failures_after` without news: the
  // kubelet retries a failing publish every two minutes at most while its
  // pod exists, and does not unpublish one that failed for good.
  explicit Metrics(std::string version, std::chrono::nanoseconds forget_failures_after = std::chrono::minutes(10));
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The record of a method by its full name ("/csi.v1.Node/NodePublishVolume"),
  // made on first ask; valid as long as this object.
  Method& method(std::string_view full_name);

  void mount_failed(MountFailure reason);
  // From the launch of a mount program to its mount in the table.
  void mount_ready(std::chrono::nanoseconds launch_to_ready);
  // A mount found dead or hung whose replacement has appeared.
  void mount_replaced(ReplaceCause cause);

  // Whether every mount program's unit is confined unless its volume says
  // otherwise (--harden-units); off until set.
  void units_confined(bool confined);

  // Read at each scrape. Set before serving.
  void read_workers(std::function<Workers()> read);
  // Read at each scrape, so it must answer from what the driver holds: no
  // command, no look at a mount. Until set, both are 0.
  void read_shared(std::function<Shared()> read);

  // The health of a published volume, by its CSI volume id and the pod UID
  // read from its target path ("" when the path is not the kubelet's).
  void volume_health(std::string_view volume_id, std::string_view pod_uid, bool healthy);
  void volume_unpublished(std::string_view volume_id, std::string_view pod_uid);

  // What a scrape collects.
  std::shared_ptr<prometheus::Collectable> collectable() const;
  // The text a scrape gets.
  std::string exposition() const;

 private:
  class Collector;
  const std::shared_ptr<Collector> collector_;
};

// A method's record in `metrics`, or null without metrics.
inline Method* method_or_null(Metrics* metrics, std::string_view full_name) {
  return metrics != nullptr ? &metrics->method(full_name) : nullptr;
}

}  // namespace orvex::metrics
