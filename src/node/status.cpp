/*
 * Turns mount-layer errors into gRPC statuses: the error's kind picks the code, and the message is
 * capped near max_message_bytes with the full size noted.
 */
#include "node/status.h"

#include <type_traits>

namespace orvex::node {

std::string bounded_message(std::string text) {
  if (text.size() <= max_message_bytes) return text;
  const std::size_t size = text.size();
  std::size_t cut = max_message_bytes;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026 (" + std::to_string(size) + " bytes)";
}

grpc::Status to_status(mounter::MountError&& error) {
  // The code is chosen at compile time from the error's alternative type, and every kind not
  // listed becomes INTERNAL.
  const grpc::StatusCode code = std::visit(
      [](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, mounter::MissingField> || std::is_same_v<T, mounter::InvalidArgument>) {
          return grpc::StatusCode::INVALID_ARGUMENT;
        } else if constexpr (std::is_same_v<T, mounter::NotReady> || std::is_same_v<T, mounter::OutOfTime>) {
          return grpc::StatusCode::DEADLINE_EXCEEDED;
        } else {
          return grpc::StatusCode::INTERNAL;
        }
      },
      error);
  return grpc::Status(code, bounded_message(mounter::to_string(error)));
}

}  // namespace orvex::node
