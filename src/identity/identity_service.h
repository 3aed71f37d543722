// The CSI Identity service: who the plugin is, and that it is ready.
#pragma once

#include <string>

#include "csi.grpc.pb.h"

namespace orvex::identity {

inline constexpr const char* vendor_version = "0.1.0";

using RawIdentityService = ::csi::v1::Identity::WithRawCallbackMethod_GetPluginInfo<
    ::csi::v1::Identity::WithRawCallbackMethod_GetPluginCapabilities<
        ::csi::v1::Identity::WithRawCallbackMethod_Probe<::csi::v1::Identity::Service>>>;

class IdentityService final : public RawIdentityService {
 public:
  explicit IdentityService(std::string driver_name) : driver_name_(std::move(driver_name)) {}

  grpc::ServerUnaryReactor* GetPluginInfo(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) override;
  grpc::ServerUnaryReactor* GetPluginCapabilities(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response) override;
  // Checks nothing: a server that answers at all is ready.
  grpc::ServerUnaryReactor* Probe(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                  grpc::ByteBuffer* response) override;

 private:
  const std::string driver_name_;
};

}  // namespace orvex::identity
