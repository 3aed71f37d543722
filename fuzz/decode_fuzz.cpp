// Request decoding of raw CSI messages: a body is either refused with the
// codes the server uses for that (INTERNAL for what does not decode,
// OUT_OF_RANGE for what is too large), or decoded into a message that encodes
// and decodes to itself.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <google/protobuf/util/message_differencer.h>

#include "csi.pb.h"
#include "records.h"
#include "rpc/unary.h"

namespace {

using orvex::fuzz::check;

template <class Request>
void round_trip(const std::uint8_t* data, std::size_t size) {
  grpc::Slice slice(data, size);
  grpc::ByteBuffer raw(&slice, 1);
  Request request;
  if (const auto refused = orvex::rpc::decode(&raw, request)) {
    check(refused->error_code() == grpc::StatusCode::INTERNAL ||
              refused->error_code() == grpc::StatusCode::OUT_OF_RANGE,
          "a refusal with another code");
    check(!refused->error_message().empty(), "a refusal without a message");
    return;
  }
  grpc::ByteBuffer encoded;
  orvex::rpc::encode(request, &encoded);
  Request again;
  check(!orvex::rpc::decode(&encoded, again), "a decoded message does not decode after encoding");
  check(google::protobuf::util::MessageDifferencer::Equals(again, request), "a message changed on its way round");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  grpc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  round_trip<csi::v1::NodePublishVolumeRequest>(data, size);
  round_trip<csi::v1::NodeUnpublishVolumeRequest>(data, size);
  round_trip<csi::v1::ProbeRequest>(data, size);
  return 0;
}
