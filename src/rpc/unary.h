// Adapters between gRPC's raw callback methods and typed CSI handlers.
//
// Every CSI method is registered in its raw (ByteBuffer) form so that the
// request size is checked here, before decoding: an oversize request must be
// answered OUT_OF_RANGE, whereas the gRPC core would answer RESOURCE_EXHAUSTED
// had it enforced the limit itself.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <cstddef>
#include <optional>
#include <string>

namespace orvex::rpc {

// Largest request a handler accepts, in bytes.
inline constexpr std::size_t max_request_bytes = 4 * 1024 * 1024;

// Limit handed to the gRPC core. It stays above max_request_bytes so that the
// core never answers for us in that range, and bounds what one call may
// buffer before the check above sees it.
inline constexpr int transport_receive_limit = 64 * 1024 * 1024;

// Concurrent calls one connection may have open. Twice the workers for
// publish and unpublish: a kubelet that keeps every worker busy and more
// queued still has streams left for Probe and NodeGetInfo.
inline constexpr int max_streams_per_connection = 1024;

// Memory the gRPC core may use for connections and buffered messages, well
// inside the DaemonSet's 256 MiB limit. Three times the node service's budget
// for large requests: messages still arriving are the core's alone, and were
// the quota no larger than the budget, the core would reset calls (a bare
// RST_STREAM, in the middle of the work of some) before the budget could
// answer them in its own words.
inline constexpr std::size_t transport_memory_quota = 96 * 1024 * 1024;

// Decodes a raw request, or says why it cannot be accepted.
template <class Request>
std::optional<grpc::Status> decode(const grpc::ByteBuffer* raw, Request& request) {
  if (raw == nullptr || !raw->Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
  if (raw->Length() > max_request_bytes) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Received message larger than max (" +
                                                            std::to_string(raw->Length()) + " vs. " +
                                                            std::to_string(max_request_bytes) + ")");
  }
  grpc::ByteBuffer copy(*raw);
  grpc::Status status = grpc::GenericDeserialize<grpc::ProtoBufferReader, Request>(&copy, &request);
  if (status.ok()) return std::nullopt;
  if (status.error_message().empty()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode the request message");
  }
  return status;
}

template <class Response>
void encode(const Response& response, grpc::ByteBuffer* raw) {
  bool own_buffer = false;
  // Serialising a message we built cannot fail.
  (void)grpc::GenericSerialize<grpc::ProtoBufferWriter, Response>(response, raw, &own_buffer);
}

// Answers a unary call at once. `handler(const Request&, Response&)` returns
// the status; the response is sent only with OK.
template <class Request, class Response, class Handler>
grpc::ServerUnaryReactor* answer_now(grpc::CallbackServerContext* context, const grpc::ByteBuffer* raw_request,
                                     grpc::ByteBuffer* raw_response, Handler&& handler) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  Request request;
  if (auto refused = decode(raw_request, request)) {
    reactor->Finish(*refused);
    return reactor;
  }
  Response response;
  grpc::Status status = handler(request, response);
  if (status.ok()) encode(response, raw_response);
  reactor->Finish(status);
  return reactor;
}

}  // namespace orvex::rpc
