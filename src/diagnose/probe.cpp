#include "diagnose/probe.h"

#include <grpcpp/grpcpp.h>

#include "csi.grpc.pb.h"

namespace orvex::diagnose {

std::optional<std::string> probe_driver(const std::string& endpoint, std::chrono::milliseconds deadline) {
  std::string path;
  if (endpoint.starts_with("unix://")) {
    path = endpoint.substr(7);
  } else if (endpoint.starts_with("unix:")) {
    path = endpoint.substr(5);
  } else {
    return "only unix:// endpoints are supported";
  }
  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  auto identity = csi::v1::Identity::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  csi::v1::ProbeResponse reply;
  const grpc::Status status = identity->Probe(&context, csi::v1::ProbeRequest(), &reply);
  if (!status.ok()) {
    return "no answer on " + path + ": " + status.error_message() + " (gRPC status " +
           std::to_string(static_cast<int>(status.error_code())) + ")";
  }
  // A reply that leaves ready unset counts as ready; only an explicit false is reported.
  if (reply.has_ready() && !reply.ready().value()) return "the driver answers Probe: not ready";
  return std::nullopt;
}

}  // namespace orvex::diagnose
