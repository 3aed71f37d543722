// What the metrics cost, side by side with the same calls without them:
//
//   - a publish and its unpublish through the Node service in process, over
//     the fake host (the whole CPU of the process: gRPC's threads, the worker
//     and the mount watcher), and a republish of a live mount, the call the
//     kubelet makes most;
//   - what the metrics add to one publish, alone: the call's two clock reads,
//     its count and duration, the launch-to-ready time, the pod UID read from
//     the target and the volume's health;
//   - a scrape with 1,000 published volumes, over HTTP on loopback and as
//     the text alone;
//   - Probe, answered at once, one call after another.
//
// The side-by-side ones run a driver without metrics (as with
// --metrics-address unset) and one with them in the same loop, call for call.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "csi.grpc.pb.h"
#include "fake_host.h"
#include "http_get.h"
#include "identity/identity_service.h"
#include "kubelet/target.h"
#include "log/log.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "mounter/mounter.h"
#include "node/node_service.h"
#include "rpc/blocking_pool.h"

namespace {

namespace v1 = ::csi::v1;
using orvex::test_support::FakeHost;

const std::string pod_uid = "1f0e6c1a-7b9e-4c8e-9a53-2f0a8d4c6b21";
const std::string target = "/var/lib/kubelet/pods/" + pod_uid + "/volumes/kubernetes.io~csi/pv-data/mount";

void quiet_logs() {
  static const bool done = [] {
    orvex::log::setup_stdout(orvex::log::parse_filter(""), false);
    return true;
  }();
  (void)done;
}

// The Node and Identity services on an in-process channel, over the fake
// host whose systemd-run mounts the target and whose umount takes it away,
// with or without metrics.
class Driver {
 public:
  explicit Driver(bool with_metrics) {
    quiet_logs();
    if (with_metrics) metrics_ = std::make_unique<orvex::metrics::Metrics>("bench");
    auto fake = std::make_unique<FakeHost>();
    host_ = fake.get();
    auto events = fake->table_events();
    orvex::mounter::Mounter::Options options{.orvex_path = "/opt/orvex/bin/orvex", .use_nsenter = false};
    if (metrics_) {
      options.on_ready = [m = metrics_.get()](std::chrono::nanoseconds took) { m->mount_ready(took); };
    }
    auto mounter = std::make_shared<orvex::mounter::Mounter>(std::move(fake), std::move(events), std::move(options));
    host_->on_run("systemd-run", [this](const std::vector<std::string>& argv) { host_->add_mount(argv.at(7)); });
    host_->on_run("umount", [this](const std::vector<std::string>& argv) { host_->remove_mount(argv.back()); });
    host_->on_run("systemctl stop", [this](const std::vector<std::string>&) { host_->remove_mount(target); });
    node_ = std::make_unique<orvex::node::NodeService>("node-1", std::move(mounter), pool_, metrics_.get());
    identity_ = std::make_unique<orvex::identity::IdentityService>("csi.orvex.io", metrics_.get());
    grpc::ServerBuilder builder;
    builder.RegisterService(node_.get());
    builder.RegisterService(identity_.get());
    server_ = builder.BuildAndStart();
    auto channel = server_->InProcessChannel(grpc::ChannelArguments());
    node_stub_ = v1::Node::NewStub(channel);
    identity_stub_ = v1::Identity::NewStub(channel);
    publish_.set_volume_id("pv-data");
    publish_.set_target_path(target);
    publish_.mutable_volume_capability()->mutable_mount();
    (*publish_.mutable_volume_context())["bucketName"] = "data";
    unpublish_.set_volume_id("pv-data");
    unpublish_.set_target_path(target);
  }
  ~Driver() {
    server_->Shutdown();
    server_->Wait();
  }

  bool publish() {
    grpc::ClientContext context;
    v1::NodePublishVolumeResponse reply;
    return node_stub_->NodePublishVolume(&context, publish_, &reply).ok();
  }
  bool unpublish() {
    grpc::ClientContext context;
    v1::NodeUnpublishVolumeResponse reply;
    return node_stub_->NodeUnpublishVolume(&context, unpublish_, &reply).ok();
  }
  bool probe() {
    grpc::ClientContext context;
    v1::ProbeResponse reply;
    return identity_stub_->Probe(&context, v1::ProbeRequest(), &reply).ok();
  }

 private:
  std::unique_ptr<orvex::metrics::Metrics> metrics_;
  orvex::rpc::BlockingPool pool_;
  FakeHost* host_ = nullptr;
  std::unique_ptr<orvex::node::NodeService> node_;
  std::unique_ptr<orvex::identity::IdentityService> identity_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v1::Node::Stub> node_stub_;
  std::unique_ptr<v1::Identity::Stub> identity_stub_;
  v1::NodePublishVolumeRequest publish_;
  v1::NodeUnpublishVolumeRequest unpublish_;
};

// Runs `without` and `with` in turn, each call timed on its own and the
// order swapped every time, so that whatever else the machine does weighs on
// both alike; reports each one's time per call and their ratio.
template <class Without, class With>
void side_by_side(benchmark::State& state, Without without, With with) {
  std::chrono::nanoseconds spent[2]{};
  bool swap = false;
  for (auto _ : state) {
    for (const int which : {swap ? 1 : 0, swap ? 0 : 1}) {
      const auto started = std::chrono::steady_clock::now();
      if (!(which == 0 ? without() : with())) state.SkipWithError("a call failed");
      spent[which] += std::chrono::steady_clock::now() - started;
    }
    swap = !swap;
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["without_us"] = static_cast<double>(spent[0].count()) / calls / 1000;
  state.counters["with_us"] = static_cast<double>(spent[1].count()) / calls / 1000;
  state.counters["with/without"] = static_cast<double>(spent[1].count()) / static_cast<double>(spent[0].count());
}

void BM_PublishAndUnpublish(benchmark::State& state) {
  Driver without(false), with(true);
  side_by_side(
      state, [&] { return without.publish() && without.unpublish(); },
      [&] { return with.publish() && with.unpublish(); });
}
BENCHMARK(BM_PublishAndUnpublish)->MeasureProcessCPUTime()->UseRealTime();

// With the argument 0 both drivers are without metrics: the control, which
// shows what the second of two identical drivers costs more by itself.
void BM_RepublishOfALiveMount(benchmark::State& state) {
  Driver without(false), with(state.range(0) != 0);
  if (!without.publish() || !with.publish()) state.SkipWithError("the first publish failed");
  side_by_side(
      state, [&] { return without.publish(); }, [&] { return with.publish(); });
}
BENCHMARK(BM_RepublishOfALiveMount)->ArgName("metrics")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime();

// Exactly what a publish that mounts does for the metrics, on one thread.
void BM_MetricsOfOnePublish(benchmark::State& state) {
  orvex::metrics::Metrics metrics("bench");
  orvex::metrics::Method& method = metrics.method("/csi.v1.Node/NodePublishVolume");
  for (auto _ : state) {
    const auto arrived = std::chrono::steady_clock::now();
    const auto pod = orvex::kubelet::kubelet_target(target);
    metrics.volume_health("pv-data", pod ? pod->pod_uid : "", true);
    metrics.mount_ready(std::chrono::milliseconds(120));
    method.record(0, std::chrono::steady_clock::now() - arrived);
  }
}
BENCHMARK(BM_MetricsOfOnePublish);

// A driver with 1,000 published volumes, every method called.
std::unique_ptr<orvex::metrics::Metrics> busy_metrics() {
  auto metrics = std::make_unique<orvex::metrics::Metrics>("bench");
  for (const char* method :
       {"/csi.v1.Identity/GetPluginInfo", "/csi.v1.Identity/GetPluginCapabilities", "/csi.v1.Identity/Probe",
        "/csi.v1.Node/NodePublishVolume", "/csi.v1.Node/NodeUnpublishVolume", "/csi.v1.Node/NodeGetInfo",
        "/csi.v1.Node/NodeGetCapabilities", "/csi.v1.Node/NodeStageVolume", "/csi.v1.Node/NodeUnstageVolume",
        "/csi.v1.Node/NodeGetVolumeStats", "/csi.v1.Node/NodeExpandVolume"}) {
    for (int code : {0, 3, 4, 13}) metrics->method(method).record(code, std::chrono::milliseconds(code + 1));
  }
  for (int i = 0; i < 1000; ++i) {
    char uid[37];
    std::snprintf(uid, sizeof uid, "%08x-7b9e-4c8e-9a53-2f0a8d4c6b21", i);
    metrics->volume_health("pvc-0a1b2c3d-4e5f-6789-abcd-" + std::to_string(100000000000 + i), uid, i % 10 != 0);
  }
  return metrics;
}

void BM_Scrape1000VolumesOverHttp(benchmark::State& state) {
  const auto metrics = busy_metrics();
  auto started = orvex::metrics::Endpoint::start("127.0.0.1:0", *metrics);
  if (!std::holds_alternative<std::unique_ptr<orvex::metrics::Endpoint>>(started)) {
    state.SkipWithError("the endpoint did not start");
    return;
  }
  const int port = std::get<std::unique_ptr<orvex::metrics::Endpoint>>(started)->port();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string response = orvex::test_support::http_get(port, "/metrics");
    if (!response.starts_with("HTTP/1.1 200")) state.SkipWithError("the scrape failed");
    bytes = response.size();
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape1000VolumesOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Exposition1000Volumes(benchmark::State& state) {
  const auto metrics = busy_metrics();
  for (auto _ : state) benchmark::DoNotOptimize(metrics->exposition());
}
BENCHMARK(BM_Exposition1000Volumes)->Unit(benchmark::kMillisecond);

void BM_Probe(benchmark::State& state) {
  Driver without(false), with(true);
  side_by_side(
      state, [&] { return without.probe(); }, [&] { return with.probe(); });
}
BENCHMARK(BM_Probe)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
