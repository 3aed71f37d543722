// orvex-csi-driver: the CSI node plugin's process entry.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

#include "host/system_host.h"
#include "identity/identity_service.h"
#include "log/log.h"
#include "main/args.h"
#include "main/server.h"
#include "main/shutdown_signal.h"
#include "main/startup.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "mounter/mounter.h"
#include "node/node_service.h"
#include "rpc/blocking_pool.h"

namespace {

// What must exist before anything else runs: the worker pool for blocking
// jobs and the channel on which shutdown signals arrive.
struct Runtime {
  orvex::ShutdownSignal signal;
  orvex::rpc::BlockingPool pool;
};

std::optional<orvex::Failure> run(const orvex::Args& args, Runtime& runtime) {
  using namespace orvex;
  const auto path = socket_path_from_endpoint(args.endpoint);
  if (!path) return Failure{"only unix:// endpoints are supported", {}};

  // Declared first so that it outlives everything that records in it.
  std::unique_ptr<metrics::Metrics> metrics;
  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (!args.metrics_address.empty()) {
    metrics = std::make_unique<metrics::Metrics>(identity::vendor_version);
    metrics->units_confined(args.harden_units);
    metrics->read_workers([&pool = runtime.pool] {
      const rpc::BlockingPool::Load load = pool.load();
      return metrics::Workers{load.running, load.queued};
    });
    auto started = metrics::Endpoint::start(args.metrics_address, *metrics);
    if (auto* reason = std::get_if<std::string>(&started)) {
      return Failure{"failed to serve metrics on " + args.metrics_address, {std::move(*reason)}};
    }
    metrics_endpoint = std::move(std::get<std::unique_ptr<metrics::Endpoint>>(started));
    const std::string host = args.metrics_address.substr(0, args.metrics_address.rfind(':'));
    log::info(log::Target::driver, "serving metrics",
              {{"address", host + ":" + std::to_string(metrics_endpoint->port())}});
  }

  identity::IdentityService identity_service(args.driver_name, metrics.get());
  // The key of the shared mounts' digests lives in the host's /run: it must
  // outlive this container, so that a restarted or upgraded driver names
  // every shared mount as before, and go with the node's boot.
  const std::string node_key_path = (args.use_nsenter ? "/proc/1/root" : "") + std::string(host::node_key_file);
  auto system_host =
      std::make_unique<host::SystemHost>(64, host::SystemHost::MountAnswers::kernel_if_able, node_key_path);
  if (!system_host->kernel_answers()) {
    // Each check then costs a read of the whole table, which grows with the node.
    log::info(log::Target::driver,
              "this kernel cannot say whether a path is a mount point without the mount table (Linux 5.12 and later "
              "can); every check reads the table");
  }
  mounter::Mounter::Options options{.orvex_path = args.orvex_path,
                                    .use_nsenter = args.use_nsenter,
                                    .probe_timeout = args.probe_timeout,
                                    .host_command_timeout = args.host_command_timeout,
                                    .unit_limits = args.unit_limits,
                                    .confined = args.harden_units,
                                    .share_mounts = args.share_mounts,
                                    .kubelet_dir = args.kubelet_dir,
                                    .host_files = args.use_nsenter ? "/proc/1/root" : ""};
  if (metrics) {
    options.on_ready = [m = metrics.get()](std::chrono::nanoseconds took) { m->mount_ready(took); };
    options.on_replaced = [m = metrics.get()](mounter::ReplaceCause cause) { m->mount_replaced(cause); };
  }
  auto mounter = std::make_shared<mounter::Mounter>(std::move(system_host),
                                                    std::make_unique<host::SystemTableEvents>(), std::move(options));
  mounter->remove_leftover_credentials();
  if (metrics) {
    // Asked of the node at each scrape: a listing and a question per pod,
    // none of which waits on a mount.
    metrics->read_shared([weak = std::weak_ptr<mounter::Mounter>(mounter)] {
      const auto m = weak.lock();
      if (!m) return metrics::Shared{};
      const auto usage = m->shared_usage();
      return metrics::Shared{usage.programs, usage.targets};
    });
  }
  node::NodeService node_service(args.node_id, std::move(mounter), runtime.pool, metrics.get());

  auto bound = bind_socket(*path);
  if (auto* failure = std::get_if<Failure>(&bound)) return std::move(*failure);

  log::info(log::Target::driver, "orvex-csi-driver listening",
            {{"endpoint", args.endpoint}, {"node_id", args.node_id}, {"driver", args.driver_name}});

  if (auto failure = serve(std::get<int>(bound), {&identity_service, &node_service}, runtime.signal)) return failure;
  ::unlink(path->c_str());
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Requests of several MiB are freed as soon as they are answered; left to
  // itself, malloc raises its mmap threshold after the first such free and
  // then keeps every later one in one of many per-thread arenas, so the
  // memory of a burst would stay with the process for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 4);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 101;
  }

  orvex::log::setup_from_environment();
  const orvex::Args args = orvex::Args::parse(argc, argv);
  if (auto failure = run(args, *runtime)) {
    std::fputs(orvex::render_failure(*failure).c_str(), stderr);
    return 1;
  }
  return 0;
}
