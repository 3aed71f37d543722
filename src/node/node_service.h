// The CSI Node service: the boundary between the kubelet and the mount layer.
//
// Publish and unpublish are checked inline and then run as jobs on the
// blocking pool; the job finishes the call, so no gRPC thread ever waits for
// a host command. The other calls answer at once.
#pragma once

#include <memory>
#include <string>

#include "csi.grpc.pb.h"
#include "mounter/mounter.h"
#include "rpc/blocking_pool.h"
#include "rpc/request_budget.h"

namespace orvex::node {

namespace v1 = ::csi::v1;

using RawNodeService = v1::Node::WithRawCallbackMethod_NodeStageVolume<
    v1::Node::WithRawCallbackMethod_NodeUnstageVolume<v1::Node::WithRawCallbackMethod_NodePublishVolume<
        v1::Node::WithRawCallbackMethod_NodeUnpublishVolume<v1::Node::WithRawCallbackMethod_NodeGetVolumeStats<
            v1::Node::WithRawCallbackMethod_NodeExpandVolume<v1::Node::WithRawCallbackMethod_NodeGetCapabilities<
                v1::Node::WithRawCallbackMethod_NodeGetInfo<v1::Node::Service>>>>>>>>;

class NodeService final : public RawNodeService {
 public:
  // `pool` must outlive every call this service answers.
  NodeService(std::string node_id, std::shared_ptr<mounter::Mounter> mounter, rpc::BlockingPool& pool);

  using Raw = grpc::ServerUnaryReactor*;
  using Context = grpc::CallbackServerContext;
  using Bytes = grpc::ByteBuffer;

  Raw NodePublishVolume(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeUnpublishVolume(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeGetInfo(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeGetCapabilities(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeStageVolume(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeUnstageVolume(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeGetVolumeStats(Context* context, const Bytes* request, Bytes* response) override;
  Raw NodeExpandVolume(Context* context, const Bytes* request, Bytes* response) override;

 private:
  const std::string node_id_;
  const std::shared_ptr<mounter::Mounter> mounter_;
  rpc::BlockingPool& pool_;
  // Every request the kubelet sends is a few KiB; larger ones share 32 MiB
  // while their jobs run, and beyond that are refused for a retry. Counted
  // from 8 KiB, so that many requests just under a larger threshold cannot
  // get around it.
  rpc::RequestBudget large_requests_{32 * 1024 * 1024, 8 * 1024};
};

}  // namespace orvex::node
