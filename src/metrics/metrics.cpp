/*
 * Keeps the driver's Prometheus metrics in one Collector that Metrics holds through a shared
 * pointer, which collectable hands to the exposer. Recording calls go straight to prometheus-cpp
 * counters and histograms in the Collector's registry. A scrape's Collect adds gauges computed on
 * demand: worker load and shared-mount counts from the callbacks set by read_workers and
 * read_shared, and volume health from a map that volume_health and volume_unpublished edit. Each
 * of these three sources has its own mutex, so a scrape and a recording contend only on the one
 * they both touch.
 */
#include "metrics/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <mutex>
#include <utility>

#include "util/utf8.h"

namespace orvex::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A code's position here is its gRPC status code, so record turns a code into its label by
// indexing.
constexpr std::array<const char*, status_code_count> status_code_names = {
    "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED",
};
// Index of UNKNOWN, where record sends any out-of-range code such as -1 or 17.
constexpr int unknown_code = 2;

// Same order as the MountFailure enumerators, because mount_failed indexes the counters by the
// enum's value.
constexpr std::array<const char*, 6> failure_names = {"refused",   "launch_failed", "program_ended",
                                                      "timed_out", "io",            "launch_killed"};
// mount_replaced indexes the counters by the ReplaceCause value, so each position pairs with that
// enumerator.
constexpr std::array<const char*, 2> replaced_names = {"dead", "hung"};

// Probe and NodeGetInfo answer in microseconds; a publish may wait the full
// 15 s for its mount, and a kubelet gives up at two minutes.
const prometheus::Histogram::BucketBoundaries call_buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,      2.5,   5,    10,    15,   30};
// Used by the one unlabelled readiness histogram; an observation above 30 s lands only in the
// implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries ready_buckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                               1,    2.5,   5,    10,  15,   30};

// A Kubernetes object name is at most 253 bytes; a volume handle has no
// limit of its own, so a longer one is cut rather than grow every series.
constexpr std::size_t max_volume_id_bytes = 256;
// Pod UIDs are UUIDs; anything else in that place is not the kubelet's.
constexpr std::size_t max_pod_uid_bytes = 64;

// Prometheus records durations as seconds in a double, e.g. 1,500,000 ns becomes 0.0015.
double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// The volume id as its label holds it; the id itself when it already fits.
bool fits_as_label(std::string_view volume_id) {
  // volume_health relies on this check to look an id up by view, without building a string,
  // whenever the id is its own label.
  return volume_id.size() <= max_volume_id_bytes && utf8::valid(volume_id);
}

std::string volume_id_label(std::string_view volume_id) {
  if (fits_as_label(volume_id)) return std::string(volume_id);
  // The lossy form is measured again, since it may differ in length from the input.
  std::string text = utf8::lossy(volume_id);
  if (text.size() <= max_volume_id_bytes) return text;
  std::size_t end = max_volume_id_bytes;
  // Back to the start of the character that the cut falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string_view pod_uid_label(std::string_view pod_uid) {
  // An over-long UID, or one with a character outside letters, digits and '-', becomes the empty
  // label rather than being cut. All such targets of one volume id then share one series.
  if (pod_uid.size() > max_pod_uid_bytes) return "";
  for (const char c : pod_uid) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!allowed) return "";
  }
  return pod_uid;
}

// A volume's labels, (volume id, pod UID); looked up by views so that the
// republish of a known volume, the most frequent call, allocates nothing.
using HealthKey = std::pair<std::string, std::string>;
using HealthView = std::pair<std::string_view, std::string_view>;
// Both key forms convert to a pair of views and compare lexicographically, so find accepts a
// HealthView and compares owned keys without copying them.
struct HealthKeyLess {
  using is_transparent = void;
  static HealthView view(const HealthKey& key) { return {key.first, key.second}; }
  static HealthView view(const HealthView& key) { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

// Builds a family holding one unlabelled gauge sample, for values computed at scrape time instead
// of kept in the registry.
MetricFamily one_gauge(std::string name, std::string help, double value) {
  ClientMetric metric;
  metric.gauge.value = value;
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {std::move(metric)}};
}

}  // namespace

// The family references point into registry, which is declared first and is therefore built before
// them in the initialiser list.
class Metrics::Collector final : public prometheus::Collectable {
 public:
  Collector(std::string version, std::chrono::nanoseconds forget_failures_after)
      : calls(prometheus::BuildCounter()
                  .Name("orvex_csi_calls_total")
                  .Help("CSI calls answered, by full gRPC method name and status code")
                  .Register(registry)),
        durations(prometheus::BuildHistogram()
                      .Name("orvex_csi_call_duration_seconds")
                      .Help("Time from a CSI call's arrival to its answer, by full gRPC method name")
                      .Register(registry)),
        failures(prometheus::BuildCounter()
                     .Name("orvex_csi_mount_failures_total")
                     .Help("Publishes that failed, by reason: refused (invalid request), launch_failed (systemd-run), "
                           "program_ended (before its mount appeared), timed_out, io, launch_killed (systemd-run killed at "
                           "the host-command timeout)")
                     .Register(registry)),
        ready(prometheus::BuildHistogram()
                  .Name("orvex_csi_mount_ready_seconds")
                  .Help("Time from the launch of a mount program to its mount in the mount table")
                  .Register(registry)
                  .Add({}, ready_buckets)),
        replaced(prometheus::BuildCounter()
                     .Name("orvex_csi_mounts_replaced_total")
                     .Help("Mounts found dead or hung by a publish and replaced, by cause")
                     .Register(registry)),
        confined(prometheus::BuildGauge()
                     .Name("orvex_csi_units_confined")
                     .Help("1 when every mount program's unit is confined by systemd (--harden-units) unless its "
                           "volume turns it off, 0 when not")
                     .Register(registry)
                     .Add({})),
        forget_failures_after_(forget_failures_after) {
    // Every reason and cause from the start, so that a rate over them is
    // defined before the first failure.
    for (std::size_t i = 0; i < failure_names.size(); ++i)
      failure_by_reason[i] = &failures.Add({{"reason", failure_names[i]}});
    for (std::size_t i = 0; i < replaced_names.size(); ++i)
      replaced_by_cause[i] = &replaced.Add({{"cause", replaced_names[i]}});
    // Registered once with the constant 1; no reference is kept because the value never changes.
    prometheus::BuildGauge()
        .Name("orvex_csi_build_info")
        .Help("The driver's version; always 1")
        .Register(registry)
        .Add({{"version", std::move(version)}})
        .Set(1);
  }

  // Each callback runs while its own mutex is held, so a concurrent read_workers or read_shared
  // cannot replace it mid-call. While no callback is set, the default-constructed structs make
  // both gauges 0.
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> families = registry.Collect();
    Workers load;
    {
      const std::lock_guard lock(workers_mutex);
      if (workers) load = workers();
    }
    families.push_back(one_gauge("orvex_csi_workers_busy", "Blocking workers running a publish or unpublish",
                                 static_cast<double>(load.busy)));
    families.push_back(one_gauge("orvex_csi_jobs_waiting", "Publishes and unpublishes queued for a free worker",
                                 static_cast<double>(load.waiting)));
    Shared shared;
    {
      const std::lock_guard lock(shared_mutex);
      if (read_shared) shared = read_shared();
    }
    families.push_back(one_gauge("orvex_csi_shared_programs", "Mount programs that serve targets sharing one mount",
                                 static_cast<double>(shared.programs)));
    families.push_back(one_gauge("orvex_csi_shared_targets", "Targets bound to a shared mount",
                                 static_cast<double>(shared.targets)));
    families.push_back(health_family());
    return families;
  }

  // Collecting also prunes the map, which is why health and its mutex are mutable; healthy entries
  // stay until volume_unpublished removes them.
  MetricFamily health_family() const {
    MetricFamily family{"orvex_csi_volume_healthy",
                        "1 when the last publish of a volume's target succeeded, 0 when it failed; "
                        "removed by its unpublish",
                        MetricType::Gauge,
                        {}};
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(health_mutex);
    family.metric.reserve(health.size());
    for (auto it = health.begin(); it != health.end();) {
      // E.g. with the default 10 minutes, a volume last reported failing at time t leaves at the
      // first scrape at or after t plus 10 minutes. A later healthy or failing report restarts
      // that clock.
      if (!it->second.healthy && now - it->second.reported >= forget_failures_after_) {
        it = health.erase(it);
        continue;
      }
      ClientMetric metric;
      metric.label = {{"pod_uid", it->first.second}, {"volume_id", it->first.first}};
      metric.gauge.value = it->second.healthy ? 1 : 0;
      family.metric.push_back(std::move(metric));
      ++it;
    }
    return family;
  }

  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& calls;
  prometheus::Family<prometheus::Histogram>& durations;
  prometheus::Family<prometheus::Counter>& failures;
  prometheus::Histogram& ready;
  prometheus::Family<prometheus::Counter>& replaced;
  // Filled in the constructor for every reason and cause, so mount_failed and mount_replaced
  // always find a counter.
  std::array<prometheus::Counter*, failure_names.size()> failure_by_reason{};
  std::array<prometheus::Counter*, replaced_names.size()> replaced_by_cause{};
  prometheus::Gauge& confined;

  mutable std::mutex workers_mutex;
  std::function<Workers()> workers;
  mutable std::mutex shared_mutex;
  std::function<Shared()> read_shared;

  // reported is the steady-clock time of the last volume_health call; only failures are expired by
  // it.
  struct Health {
    bool healthy = false;
    std::chrono::steady_clock::time_point reported;
  };
  // Keyed by the labels (volume id, pod UID), so two targets that read the
  // same never make two series of one name.
  mutable std::mutex health_mutex;
  mutable std::map<HealthKey, Health, HealthKeyLess> health;

  // Entries are never erased, so the references that method returns stay valid as long as the
  // Metrics does.
  std::mutex methods_mutex;
  std::map<std::string, std::unique_ptr<Method>, std::less<>> methods;

 private:
  const std::chrono::nanoseconds forget_failures_after_;
};

Method::Method(std::string name, prometheus::Family<prometheus::Counter>& calls, prometheus::Histogram& duration)
    : name_(std::move(name)), calls_(calls), duration_(duration) {}

void Method::record(int code, std::chrono::nanoseconds took) {
  // E.g. code 5 counts as NOT_FOUND, while code 42 or -1 counts as UNKNOWN.
  const auto index =
      static_cast<std::size_t>(code >= 0 && code < static_cast<int>(status_code_count) ? code : unknown_code);
  // Acquire pairs with the release store below, so a thread that sees a pointer also sees its
  // counter. Two first calls that race both reach Add and store the same pointer, so neither
  // increment is lost.
  prometheus::Counter* counter = by_code_[index].load(std::memory_order_acquire);
  if (counter == nullptr) {
    // The family returns the one counter of these labels to every caller.
    counter = &calls_.Add({{"method", name_}, {"code", status_code_names[index]}});
    by_code_[index].store(counter, std::memory_order_release);
  }
  counter->Increment();
  duration_.Observe(seconds(took));
}

Metrics::Metrics(std::string version, std::chrono::nanoseconds forget_failures_after)
    : collector_(std::make_shared<Collector>(std::move(version), forget_failures_after)) {}

Metrics::~Metrics() = default;

// std::less<> lets the lookup take the view directly; a std::string is built only for a method not
// seen before.
Method& Metrics::method(std::string_view full_name) {
  const std::lock_guard lock(collector_->methods_mutex);
  auto it = collector_->methods.find(full_name);
  if (it == collector_->methods.end()) {
    const std::string name(full_name);
    // One duration histogram per method, made here and shared by all its codes; counters for other
    // codes appear only on first use.
    auto& duration = collector_->durations.Add({{"method", name}}, call_buckets);
    it =
        collector_->methods.emplace(name, std::unique_ptr<Method>(new Method(name, collector_->calls, duration))).first;
    // Every method shows from the start with its calls that succeeded.
    collector_->calls.Add({{"method", name}, {"code", status_code_names[0]}});
  }
  return *it->second;
}

void Metrics::mount_failed(MountFailure reason) {
  // The enum's value is the array index, e.g. MountFailure::timed_out is index 3.
  collector_->failure_by_reason[static_cast<std::size_t>(reason)]->Increment();
}

void Metrics::mount_ready(std::chrono::nanoseconds launch_to_ready) {
  collector_->ready.Observe(seconds(launch_to_ready));
}

void Metrics::mount_replaced(ReplaceCause cause) {
  collector_->replaced_by_cause[static_cast<std::size_t>(cause)]->Increment();
}

void Metrics::units_confined(bool confined) { collector_->confined.Set(confined ? 1 : 0); }

void Metrics::read_shared(std::function<Shared()> read) {
  const std::lock_guard lock(collector_->shared_mutex);
  collector_->read_shared = std::move(read);
}

void Metrics::read_workers(std::function<Workers()> read) {
  const std::lock_guard lock(collector_->workers_mutex);
  collector_->workers = std::move(read);
}

void Metrics::volume_health(std::string_view volume_id, std::string_view pod_uid, bool healthy) {
  const Collector::Health health{healthy, std::chrono::steady_clock::now()};
  const std::string_view uid = pod_uid_label(pod_uid);
  // Fast path for a known volume whose id already fits as a label: only the lock and a lookup by
  // views, with no allocation.
  if (fits_as_label(volume_id)) {
    const std::lock_guard lock(collector_->health_mutex);
    if (const auto it = collector_->health.find(HealthView{volume_id, uid}); it != collector_->health.end()) {
      it->second = health;
      return;
    }
  }
  // The key is built before the lock is taken, because volume_id_label may copy and scan the id;
  // insert_or_assign then adds the entry or overwrites it.
  HealthKey key{volume_id_label(volume_id), std::string(uid)};
  const std::lock_guard lock(collector_->health_mutex);
  collector_->health.insert_or_assign(std::move(key), health);
}

void Metrics::volume_unpublished(std::string_view volume_id, std::string_view pod_uid) {
  // The key is derived exactly as volume_health derives it, so a long or invalid id or UID removes
  // the same entry it created.
  const HealthKey key{volume_id_label(volume_id), std::string(pod_uid_label(pod_uid))};
  const std::lock_guard lock(collector_->health_mutex);
  collector_->health.erase(key);
}

std::shared_ptr<prometheus::Collectable> Metrics::collectable() const { return collector_; }

// Serialises the same families a scrape gets, including the pruning of expired failures, without
// going through the HTTP endpoint.
std::string Metrics::exposition() const { return prometheus::TextSerializer().Serialize(collector_->Collect()); }

}  // namespace orvex::metrics
