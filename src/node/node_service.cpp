#include "node/node_service.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "kubelet/target.h"
#include "log/log.h"
#include "node/failure_reason.h"
#include "node/status.h"
#include "rpc/unary.h"

namespace orvex::node {
namespace {

using grpc::Status;
using grpc::StatusCode;

Status invalid(const char* message) { return Status(StatusCode::INVALID_ARGUMENT, message); }

const Status too_many_large_requests(StatusCode::RESOURCE_EXHAUSTED,
                                     "too many large requests in progress; retry later");

// Whoever asked has cancelled, or its deadline has passed: nobody would hear
// the answer.
bool caller_gone(grpc::CallbackServerContext* context) {
  return context->IsCancelled() || context->deadline() <= std::chrono::system_clock::now();
}

// The caller's deadline on our clock, for the job's time; none when it set
// none (gRPC's "infinite" is far in the future).
std::optional<std::chrono::steady_clock::time_point> deadline_of(grpc::CallbackServerContext* context) {
  const auto deadline = context->deadline();
  const auto now = std::chrono::system_clock::now();
  if (deadline - now > std::chrono::hours(24 * 365)) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

mounter::Mounter::Call call_of(grpc::CallbackServerContext* context) {
  return {[context] { return caller_gone(context); }, deadline_of(context)};
}

// What a request draws on the budget for large requests: nothing when it
// will be refused as oversize without being decoded.
std::size_t counted_size(const grpc::ByteBuffer* raw) {
  if (raw == nullptr || !raw->Valid() || raw->Length() > rpc::max_request_bytes) return 0;
  return raw->Length();
}

// The checks that the request itself must pass, in order; the first failure
// decides. They run before any work and are not logged.
std::optional<Status> check_publish(const v1::NodePublishVolumeRequest& request) {
  if (request.volume_id().empty()) return invalid("volume_id is required");
  if (!request.has_volume_capability()) return invalid("volume_capability is required");
  const auto& capability = request.volume_capability();
  switch (capability.access_type_case()) {
    case v1::VolumeCapability::ACCESS_TYPE_NOT_SET:
      return invalid("volume_capability.access_type is required");
    case v1::VolumeCapability::kBlock:
      return invalid("block volume access type is not supported; orvex provides a filesystem mount");
    case v1::VolumeCapability::kMount:
      break;
  }
  return std::nullopt;
}

bool reader_only(const v1::VolumeCapability& capability) {
  if (!capability.has_access_mode()) return false;
  const auto mode = capability.access_mode().mode();
  return mode == v1::VolumeCapability::AccessMode::SINGLE_NODE_READER_ONLY ||
         mode == v1::VolumeCapability::AccessMode::MULTI_NODE_READER_ONLY;
}

template <class Map>
std::map<std::string, std::string> take(Map& source) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : source) out.emplace(key, std::move(value));
  return out;
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The pod UID in a kubelet target path; "" for any other path.
std::string pod_uid_of(const std::string& target) {
  auto pod = kubelet::kubelet_target(target);
  return pod ? std::move(pod->pod_uid) : std::string();
}

// A publish refused before any work. Its volume, when it names one, is
// unhealthy like that of any failed publish.
void count_refused_publish(metrics::Metrics* metrics, const std::string& volume_id, const std::string& target) {
  if (metrics == nullptr) return;
  metrics->mount_failed(metrics::MountFailure::refused);
  if (!volume_id.empty()) metrics->volume_health(volume_id, pod_uid_of(target), false);
}

// Runs `work` on the pool and finishes the call with its outcome, unless the
// caller has gone before the job starts. `outcome(error, caller_gone)` hears
// of the work's result first (null: no error). A MountError is logged once,
// unless the caller has already gone; a job that throws ends as INTERNAL
// with `panic_prefix` and no record.
template <class Response, class Work, class Outcome>
void run_job(rpc::BlockingPool& pool, grpc::CallbackServerContext* context, grpc::ByteBuffer* raw_response,
             rpc::Call call, const char* failure_message, const char* panic_prefix, std::string volume_id,
             std::shared_ptr<void> budget_hold, Work work, Outcome outcome) {
  auto job = [=, volume_id = std::move(volume_id), work = std::move(work), outcome = std::move(outcome)]() mutable {
    // A job that waited in the queue past its caller's cancellation or
    // deadline is not run: nobody would hear its answer, and a retry finds the
    // target as it is. Nothing is logged for it.
    if (caller_gone(context)) {
      call.finish(Status::CANCELLED);
      return;
    }
    Status status;
    try {
      std::optional<mounter::MountError> error = work();
      // The work may have returned early for a caller that has gone, having
      // done nothing.
      outcome(error ? &*error : nullptr, caller_gone(context));
      if (error) {
        // A caller whose deadline passed gets no answer from us, so there is
        // no failure to report to anyone.
        if (!context->IsCancelled()) {
          log::error(log::Target::node, failure_message,
                     {{"volume", volume_id}, {"error", mounter::to_string(*error)}});
        }
        status = to_status(std::move(*error));
      } else {
        rpc::encode(Response(), raw_response);
      }
    } catch (...) {
      status = Status(StatusCode::INTERNAL, panic_prefix + describe(std::current_exception()));
    }
    budget_hold.reset();
    call.finish(status);
  };
  try {
    pool.submit(std::move(job));
  } catch (...) {
    call.finish(Status(StatusCode::INTERNAL, panic_prefix + describe(std::current_exception())));
  }
}

template <class Request, class Response>
grpc::ServerUnaryReactor* refuse(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response, metrics::Method* method, const char* message) {
  return rpc::answer_now<Request, Response>(context, request, response, method, [message](const Request&, Response&) {
    return Status(StatusCode::UNIMPLEMENTED, message);
  });
}

}  // namespace

NodeService::NodeService(std::string node_id, std::shared_ptr<mounter::Mounter> mounter, rpc::BlockingPool& pool,
                         metrics::Metrics* metrics)
    : node_id_(std::move(node_id)),
      mounter_(std::move(mounter)),
      pool_(pool),
      metrics_(metrics),
      methods_{
          .publish = metrics::method_or_null(metrics, "/csi.v1.Node/NodePublishVolume"),
          .unpublish = metrics::method_or_null(metrics, "/csi.v1.Node/NodeUnpublishVolume"),
          .get_info = metrics::method_or_null(metrics, "/csi.v1.Node/NodeGetInfo"),
          .get_capabilities = metrics::method_or_null(metrics, "/csi.v1.Node/NodeGetCapabilities"),
          .stage = metrics::method_or_null(metrics, "/csi.v1.Node/NodeStageVolume"),
          .unstage = metrics::method_or_null(metrics, "/csi.v1.Node/NodeUnstageVolume"),
          .get_volume_stats = metrics::method_or_null(metrics, "/csi.v1.Node/NodeGetVolumeStats"),
          .expand = metrics::method_or_null(metrics, "/csi.v1.Node/NodeExpandVolume"),
      } {}

NodeService::Raw NodeService::NodePublishVolume(Context* context, const Bytes* raw_request, Bytes* raw_response) {
  const rpc::Call call(context, methods_.publish);
  auto budget_hold = large_requests_.reserve(counted_size(raw_request));
  if (!budget_hold) {
    call.finish(too_many_large_requests);
    return call.reactor();
  }
  v1::NodePublishVolumeRequest request;
  if (auto refused = rpc::decode(raw_request, request)) {
    count_refused_publish(metrics_, "", "");
    call.finish(*refused);
    return call.reactor();
  }
  if (auto refused = check_publish(request)) {
    count_refused_publish(metrics_, request.volume_id(), request.target_path());
    call.finish(*refused);
    return call.reactor();
  }

  mounter::PublishParams params;
  params.volume_id = request.volume_id();
  params.target_path = std::move(*request.mutable_target_path());
  params.volume_context = take(*request.mutable_volume_context());
  params.secrets = take(*request.mutable_secrets());
  params.readonly = request.readonly() || reader_only(request.volume_capability());

  auto outcome = [metrics = metrics_, volume_id = request.volume_id(),
                  pod_uid = metrics_ != nullptr ? pod_uid_of(params.target_path) : std::string()](
                     const mounter::MountError* error, bool gone) {
    if (metrics == nullptr) return;
    if (error != nullptr) {
      metrics->mount_failed(failure_reason(*error));
      metrics->volume_health(volume_id, pod_uid, false);
    } else if (!gone) {
      metrics->volume_health(volume_id, pod_uid, true);
    }
  };
  run_job<v1::NodePublishVolumeResponse>(
      pool_, context, raw_response, call, "NodePublishVolume failed", "mount task panicked: ", request.volume_id(),
      std::move(budget_hold),
      [mounter = mounter_, params = std::move(params), context] {
        return mounter->mount(params, call_of(context));
      },
      std::move(outcome));
  return call.reactor();
}

NodeService::Raw NodeService::NodeUnpublishVolume(Context* context, const Bytes* raw_request, Bytes* raw_response) {
  const rpc::Call call(context, methods_.unpublish);
  auto budget_hold = large_requests_.reserve(counted_size(raw_request));
  if (!budget_hold) {
    call.finish(too_many_large_requests);
    return call.reactor();
  }
  v1::NodeUnpublishVolumeRequest request;
  if (auto refused = rpc::decode(raw_request, request)) {
    call.finish(*refused);
    return call.reactor();
  }
  if (request.volume_id().empty()) {
    call.finish(invalid("volume_id is required"));
    return call.reactor();
  }
  // For a caller that has gone the unmount may have stopped short, so its
  // volume's health stays until the kubelet's retry.
  auto outcome = [metrics = metrics_, volume_id = request.volume_id(),
                  pod_uid = metrics_ != nullptr ? pod_uid_of(request.target_path()) : std::string()](
                     const mounter::MountError* error, bool gone) {
    if (metrics != nullptr && error == nullptr && !gone) metrics->volume_unpublished(volume_id, pod_uid);
  };
  run_job<v1::NodeUnpublishVolumeResponse>(
      pool_, context, raw_response, call, "NodeUnpublishVolume failed", "unmount task panicked: ", request.volume_id(),
      std::move(budget_hold),
      [mounter = mounter_, volume_id = request.volume_id(), target = std::move(*request.mutable_target_path()),
       context] { return mounter->unmount(volume_id, target, call_of(context)); },
      std::move(outcome));
  return call.reactor();
}

NodeService::Raw NodeService::NodeGetInfo(Context* context, const Bytes* request, Bytes* response) {
  return rpc::answer_now<v1::NodeGetInfoRequest, v1::NodeGetInfoResponse>(
      context, request, response, methods_.get_info,
      [this](const v1::NodeGetInfoRequest&, v1::NodeGetInfoResponse& reply) {
        reply.set_node_id(node_id_);
        return Status::OK;
      });
}

NodeService::Raw NodeService::NodeGetCapabilities(Context* context, const Bytes* request, Bytes* response) {
  return rpc::answer_now<v1::NodeGetCapabilitiesRequest, v1::NodeGetCapabilitiesResponse>(
      context, request, response, methods_.get_capabilities,
      [](const v1::NodeGetCapabilitiesRequest&, v1::NodeGetCapabilitiesResponse&) { return Status::OK; });
}

NodeService::Raw NodeService::NodeStageVolume(Context* context, const Bytes* request, Bytes* response) {
  return refuse<v1::NodeStageVolumeRequest, v1::NodeStageVolumeResponse>(context, request, response, methods_.stage,
                                                                         "NodeStageVolume is not supported");
}

NodeService::Raw NodeService::NodeUnstageVolume(Context* context, const Bytes* request, Bytes* response) {
  return refuse<v1::NodeUnstageVolumeRequest, v1::NodeUnstageVolumeResponse>(
      context, request, response, methods_.unstage, "NodeUnstageVolume is not supported");
}

NodeService::Raw NodeService::NodeGetVolumeStats(Context* context, const Bytes* request, Bytes* response) {
  return refuse<v1::NodeGetVolumeStatsRequest, v1::NodeGetVolumeStatsResponse>(
      context, request, response, methods_.get_volume_stats, "NodeGetVolumeStats is not supported");
}

NodeService::Raw NodeService::NodeExpandVolume(Context* context, const Bytes* request, Bytes* response) {
  return refuse<v1::NodeExpandVolumeRequest, v1::NodeExpandVolumeResponse>(context, request, response, methods_.expand,
                                                                           "NodeExpandVolume is not supported");
}

}  // namespace orvex::node
