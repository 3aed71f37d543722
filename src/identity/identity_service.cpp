/*
 * Answers the three CSI Identity calls by handing each one's request and response types and a
 * handler to rpc::answer_now. Every handler ignores the request and returns OK, so none of them
 * can fail. The constructor looks up one metrics counter per call under that call's full gRPC
 * method name.
 */
#include "identity/identity_service.h"

#include "rpc/unary.h"

namespace orvex::identity {

using namespace ::csi::v1;

// Each counter is looked up here once, under the same method name gRPC uses for the call, so the
// handlers never look one up per call.
IdentityService::IdentityService(std::string driver_name, metrics::Metrics* metrics)
    : driver_name_(std::move(driver_name)),
      get_plugin_info_(metrics::method_or_null(metrics, "/csi.v1.Identity/GetPluginInfo")),
      get_plugin_capabilities_(metrics::method_or_null(metrics, "/csi.v1.Identity/GetPluginCapabilities")),
      probe_(metrics::method_or_null(metrics, "/csi.v1.Identity/Probe")) {}

grpc::ServerUnaryReactor* IdentityService::GetPluginInfo(grpc::CallbackServerContext* context,
                                                         const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  return rpc::answer_now<GetPluginInfoRequest, GetPluginInfoResponse>(
      context, request, response, get_plugin_info_, [this](const GetPluginInfoRequest&, GetPluginInfoResponse& reply) {
        // The name is the one given at construction; the version is the build's ORVEX_VERSION.
        reply.set_name(driver_name_);
        reply.set_vendor_version(vendor_version);
        return grpc::Status::OK;
      });
}

grpc::ServerUnaryReactor* IdentityService::GetPluginCapabilities(grpc::CallbackServerContext* context,
                                                                 const grpc::ByteBuffer* request,
                                                                 grpc::ByteBuffer* response) {
  // The reply is left empty, so the plugin advertises no capabilities at all.
  return rpc::answer_now<GetPluginCapabilitiesRequest, GetPluginCapabilitiesResponse>(
      context, request, response, get_plugin_capabilities_,
      [](const GetPluginCapabilitiesRequest&, GetPluginCapabilitiesResponse&) { return grpc::Status::OK; });
}

grpc::ServerUnaryReactor* IdentityService::Probe(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) {
  return rpc::answer_now<ProbeRequest, ProbeResponse>(context, request, response, probe_,
                                                      [](const ProbeRequest&, ProbeResponse& reply) {
                                                        // ready is a wrapped bool, so it is set explicitly:
                                                        // mutable_ready creates the submessage, which a
                                                        // client can tell apart from an unset field.
                                                        reply.mutable_ready()->set_value(true);
                                                        return grpc::Status::OK;
                                                      });
}

}  // namespace orvex::identity
