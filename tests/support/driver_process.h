// Runs the real driver binary as a child process for a test, with its output
// captured in files, and talks to it as the kubelet would.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csi.grpc.pb.h"
#include "process.h"

namespace orvex::test_support {

struct DriverOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // added to (or replacing) ours
  std::vector<std::string> unset_env;      // removed from ours
  std::vector<std::string> prefix;         // runs the driver through this, e.g. unshare
  std::string working_dir;                 // empty: ours
  std::string binary;                      // empty: the one this build made
};

// The driver as a child process, its output in driver.out and driver.err of
// `output_dir`. The destructor kills it (SIGKILL, by PID) if it is still
// running and reaps it.
class DriverProcess {
 public:
  DriverProcess(const DriverOptions& options, const std::string& output_dir);

  pid_t pid() const { return process_.pid(); }
  void signal(int number) const { process_.signal(number); }
  // The raw wait status once the process ends, or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) { return process_.wait(limit); }
  // Waits until `text` shows up on standard output; false after `limit`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::string out() const;
  std::string err() const;
  const std::string& out_path() const { return out_path_; }

 private:
  std::string out_path_;
  std::string err_path_;
  Process process_;
};

std::string driver_binary();

std::shared_ptr<grpc::Channel> connect(const std::string& socket_path);

// A NodePublishVolumeRequest with a mount capability and the given fields.
::csi::v1::NodePublishVolumeRequest publish_request(const std::string& volume_id, const std::string& target,
                                                    const std::map<std::string, std::string>& context = {},
                                                    const std::map<std::string, std::string>& secrets = {});

}  // namespace orvex::test_support
