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

namespace orvex::testing {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

struct DriverOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // added to (or replacing) ours
  std::vector<std::string> unset_env;      // removed from ours
  std::vector<std::string> prefix;         // runs the driver through this, e.g. unshare
  std::string working_dir;                 // empty: ours
  std::string binary;                      // empty: the one this build made
};

// The driver as a child process. The destructor kills it (SIGKILL, by PID)
// if it is still running and reaps it.
class DriverProcess {
 public:
  DriverProcess(const DriverOptions& options, const std::string& output_dir);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The raw wait status once the process ends, or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until `text` shows up on standard output; false after `limit`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  std::string out() const;
  std::string err() const;
  const std::string& out_path() const { return out_path_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_;
  std::string err_path_;
};

// Exit code of a wait status, or -signal when it was killed.
int exit_code(int status);

std::string driver_binary();

std::shared_ptr<grpc::Channel> connect(const std::string& socket_path);

// A NodePublishVolumeRequest with a mount capability and the given fields.
::csi::v1::NodePublishVolumeRequest publish_request(const std::string& volume_id, const std::string& target,
                                                    const std::map<std::string, std::string>& context = {},
                                                    const std::map<std::string, std::string>& secrets = {});

}  // namespace orvex::testing
