/*
 * Runs the driver binary as a child process for tests, with its standard output and error going to
 * driver.out and driver.err in a given directory. out() and err() reread those files on each call,
 * so they return everything written so far. The command line is the optional prefix, then the
 * driver binary (the built-in path unless one is given), then the arguments; extra environment,
 * unset variables and working directory go through to the spawn. connect and publish_request build
 * a client channel and a NodePublishVolume request for the tests.
 */
#include "driver_process.h"

#include <thread>

#include "files.h"

namespace orvex::test_support {
namespace {

std::vector<std::string> driver_argv(const DriverOptions& options) {
  // For example prefix {"a"} and args {"--x"} give {"a", driver_binary(), "--x"}.
  std::vector<std::string> argv = options.prefix;
  argv.push_back(options.binary.empty() ? driver_binary() : options.binary);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  return argv;
}

}  // namespace

// ORVEX_DRIVER_BINARY is the driver's path, fixed at build time.
std::string driver_binary() { return ORVEX_DRIVER_BINARY; }

DriverProcess::DriverProcess(const DriverOptions& options, const std::string& output_dir)
    : out_path_(output_dir + "/driver.out"),
      err_path_(output_dir + "/driver.err"),
      process_(driver_argv(options), out_path_, err_path_,
               SpawnOptions{.env = options.env, .unset_env = options.unset_env, .working_dir = options.working_dir}) {}

// Rereads the whole output file every 10 ms and gives up with false once limit has passed.
bool DriverProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string DriverProcess::out() const { return read_file(out_path_); }
std::string DriverProcess::err() const { return read_file(err_path_); }

std::shared_ptr<grpc::Channel> connect(const std::string& socket_path) {
  grpc::ChannelArguments arguments;
  // Large enough to send the oversize requests the tests need.
  arguments.SetMaxSendMessageSize(64 * 1024 * 1024);
  return grpc::CreateCustomChannel("unix:" + socket_path, grpc::InsecureChannelCredentials(), arguments);
}

::csi::v1::NodePublishVolumeRequest publish_request(const std::string& volume_id, const std::string& target,
                                                    const std::map<std::string, std::string>& context,
                                                    const std::map<std::string, std::string>& secrets) {
  ::csi::v1::NodePublishVolumeRequest request;
  request.set_volume_id(volume_id);
  request.set_target_path(target);
  // An empty mount message still selects the mount access type in the capability.
  request.mutable_volume_capability()->mutable_mount();
  request.mutable_volume_capability()->mutable_access_mode()->set_mode(
      ::csi::v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  for (const auto& [key, value] : context) (*request.mutable_volume_context())[key] = value;
  for (const auto& [key, value] : secrets) (*request.mutable_secrets())[key] = value;
  return request;
}

}  // namespace orvex::test_support
