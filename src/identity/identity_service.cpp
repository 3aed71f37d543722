#include "identity/identity_service.h"

#include "rpc/unary.h"

namespace orvex::identity {

using namespace ::csi::v1;

grpc::ServerUnaryReactor* IdentityService::GetPluginInfo(grpc::CallbackServerContext* context,
                                                         const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  return rpc::answer_now<GetPluginInfoRequest, GetPluginInfoResponse>(
      context, request, response, [this](const GetPluginInfoRequest&, GetPluginInfoResponse& reply) {
        reply.set_name(driver_name_);
        reply.set_vendor_version(vendor_version);
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* IdentityService::GetPluginCapabilities(grpc::CallbackServerContext* context,
                                                                 const grpc::ByteBuffer* request,
                                                                 grpc::ByteBuffer* response) {
  return rpc::answer_now<GetPluginCapabilitiesRequest, GetPluginCapabilitiesResponse>(
      context, request, response,
      [](const GetPluginCapabilitiesRequest&, GetPluginCapabilitiesResponse&) { return grpc::Status::OK; });
}

grpc::ServerUnaryReactor* IdentityService::Probe(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) {
  return rpc::answer_now<ProbeRequest, ProbeResponse>(context, request, response,
                                                      [](const ProbeRequest&, ProbeResponse& reply) {
                                                        reply.mutable_ready()->set_value(true);
                                                        return grpc::Status::OK;
                                                      });
}

}  // namespace orvex::identity
