// orvex-csi-client: a minimal CSI client that plays the kubelet's part for a
// node plugin, for demos and hand tests.
//
//   orvex-csi-client probe <socket>
//   orvex-csi-client publish <socket> <volume-id> <target> [options] [key=value...] [secret:key=VAR...]
//   orvex-csi-client unpublish <socket> <volume-id> <target> [--timeout S]
//
// Publish options: --readonly (the request's readonly flag), --access-mode M
// (a CSI access mode name, default SINGLE_NODE_WRITER), --timeout S (default
// 60). key=value pairs become volume attributes. secret:key=VAR takes the
// secret's value from the environment variable VAR, so that no value ever sits
// in an argument vector, where every process on the machine could read it.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "csi.grpc.pb.h"

namespace {

namespace v1 = ::csi::v1;

constexpr const char* usage =
    "usage: orvex-csi-client probe <socket>\n"
    "       orvex-csi-client publish <socket> <volume-id> <target> [--readonly] [--access-mode MODE]\n"
    "                        [--timeout SECONDS] [key=value...] [secret:key=ENV_VAR...]\n"
    "       orvex-csi-client unpublish <socket> <volume-id> <target> [--timeout SECONDS]\n";

int usage_error(const std::string& message) {
  std::cerr << "orvex-csi-client: " << message << "\n" << usage;
  return 2;
}

const char* code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "CANCELLED";
    case grpc::UNKNOWN:
      return "UNKNOWN";
    case grpc::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::ABORTED:
      return "ABORTED";
    case grpc::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::INTERNAL:
      return "INTERNAL";
    case grpc::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN_CODE";
  }
}

// Prints the outcome the way a person reads it; the status message is the
// driver's and holds no secret by the driver's own rules.
int report(const char* call, const grpc::Status& status) {
  if (status.ok()) {
    std::cout << call << ": OK\n";
    return 0;
  }
  std::cerr << call << ": " << code_name(status.error_code()) << ": " << status.error_message() << "\n";
  return 1;
}

std::shared_ptr<grpc::Channel> channel(const std::string& socket) {
  return grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
}

void prepare(grpc::ClientContext& context, int timeout_seconds) {
  // The kubelet waits for a plugin that is starting; so do we, up to the deadline.
  context.set_wait_for_ready(true);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds));
}

bool parse_seconds(const std::string& text, int& out) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used != text.size() || value <= 0) return false;
    out = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("a command is required");
  const std::string& command = args[0];

  if (command == "probe") {
    if (args.size() != 2) return usage_error("probe takes one argument");
    auto stub = v1::Identity::NewStub(channel(args[1]));
    grpc::ClientContext context;
    prepare(context, 30);
    v1::ProbeResponse reply;
    return report("Probe", stub->Probe(&context, v1::ProbeRequest(), &reply));
  }

  if (command != "publish" && command != "unpublish") return usage_error("unknown command " + command);
  if (args.size() < 4) return usage_error(command + " needs <socket> <volume-id> <target>");
  const std::string& socket = args[1];
  int timeout = 60;
  bool readonly = false;
  auto mode = v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER;
  std::vector<std::pair<std::string, std::string>> attributes, secrets;
  for (std::size_t i = 4; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--timeout" || arg == "--access-mode") {
      if (i + 1 >= args.size()) return usage_error(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--timeout") {
        if (!parse_seconds(value, timeout)) return usage_error("--timeout wants whole seconds, got " + value);
      } else if (!v1::VolumeCapability::AccessMode::Mode_Parse(value, &mode)) {
        return usage_error("unknown access mode " + value);
      }
      continue;
    }
    if (arg == "--readonly") {
      readonly = true;
      continue;
    }
    if (command == "unpublish") return usage_error("unpublish takes no " + arg);
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return usage_error("expected key=value, got " + arg);
    if (arg.starts_with("secret:")) {
      const std::string key = arg.substr(7, eq - 7);
      const std::string variable = arg.substr(eq + 1);
      const char* value = std::getenv(variable.c_str());
      if (key.empty() || value == nullptr) {
        return usage_error("secret " + key + ": environment variable " + variable + " is not set");
      }
      secrets.emplace_back(key, value);
    } else {
      attributes.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
  }

  auto stub = v1::Node::NewStub(channel(socket));
  grpc::ClientContext context;
  prepare(context, timeout);
  if (command == "unpublish") {
    v1::NodeUnpublishVolumeRequest request;
    request.set_volume_id(args[2]);
    request.set_target_path(args[3]);
    v1::NodeUnpublishVolumeResponse reply;
    return report("NodeUnpublishVolume", stub->NodeUnpublishVolume(&context, request, &reply));
  }
  v1::NodePublishVolumeRequest request;
  request.set_volume_id(args[2]);
  request.set_target_path(args[3]);
  request.set_readonly(readonly);
  request.mutable_volume_capability()->mutable_mount();
  request.mutable_volume_capability()->mutable_access_mode()->set_mode(mode);
  for (const auto& [key, value] : attributes) (*request.mutable_volume_context())[key] = value;
  for (const auto& [key, value] : secrets) (*request.mutable_secrets())[key] = value;
  v1::NodePublishVolumeResponse reply;
  return report("NodePublishVolume", stub->NodePublishVolume(&context, request, &reply));
}
