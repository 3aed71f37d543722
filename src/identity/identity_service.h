// The CSI Identity service: who the plugin is, and that it is ready.
#pragma once

#include <string>

#include "csi.grpc.pb.h"
#include "metrics/metrics.h"

namespace orvex::identity {

inline constexpr const char* vendor_version = ORVEX_VERSION;

using RawIdentityService = ::csi::v1::Identity::WithRawCallbackMethod_GetPluginInfo<
    ::csi::v1::Identity::WithRawCallbackMethod_GetPluginCapabilities<
        ::csi::v1::Identity::WithRawCallbackMethod_Probe<::csi::v1::Identity::Service>>>;

class IdentityService final : public RawIdentityService {
 public:
  // Counts its calls in `metrics` when given; it must outlive the service.
  explicit IdentityService(std::string driver_name, metrics::Metrics* metrics = nullptr);

  grpc::ServerUnaryReactor* GetPluginInfo(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* GetPluginCapabilities(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response) override;
  // Checks nothing: a server that answers at all is ready.
  grpc::ServerUnaryReactor* Probe(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                  grpc::ByteBuffer* response) override;

 private:
  const std::string driver_name_;
  metrics::Method* const get_plugin_info_;
  metrics::Method* const get_plugin_capabilities_;
  metrics::Method* const probe_;
};

}  // namespace orvex::identity
