/*
 * Spawns the driver binary as a child process for a test and provides the file and gRPC helpers
 * used to drive it. The constructor builds the argument vector (prefix, then binary, then args)
 * and an environment copied from ours, with unset_env removed and env applied on top. It spawns
 * with stdin from /dev/null and stdout and stderr truncated into files under the output directory.
 * wait polls waitpid without blocking and marks the child reaped, so the destructor only kills and
 * reaps a child nobody collected. out, err and wait_for_output reread those files on every call
 * and see whatever the child has written so far.
 */
#include "driver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared so the child's environment can start as a copy of the test process's own.
extern char** environ;

namespace orvex::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp overwrites the six X's in place, so the
  // buffer it filled becomes the path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvex-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Removal errors are ignored so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened yields an empty string rather than an error.
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string driver_binary() { return ORVEX_DRIVER_BINARY; }

DriverProcess::DriverProcess(const DriverOptions& options, const std::string& output_dir)
    : out_path_(output_dir + "/driver.out"), err_path_(output_dir + "/driver.err") {
  std::vector<std::string> argv = options.prefix;
  argv.push_back(options.binary.empty() ? driver_binary() : options.binary);
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // A map, so a name set again later overrides it, and the child's environment comes out sorted by
  // name.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  // Unsetting runs before adding, so a name listed in both ends up with the options' value.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;

  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> c_argv, c_env;
  // These pointers point into argv and env_text, which must stay alive and unchanged until
  // posix_spawnp returns.
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);
  for (auto& entry : env_text) c_env.push_back(entry.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptors 0, 1 and 2 are opened by the spawn itself, so the parent never holds
  // the output files open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  // The spawn's own error number is returned, not errno; any failure becomes an exception, so no
  // object exists without a spawned child.
  const int error = ::posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("failed to start the driver");
}

DriverProcess::~DriverProcess() {
  // Skipped once wait has reaped the child; otherwise the waitpid after SIGKILL collects it so no
  // zombie is left.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void DriverProcess::signal(int number) const { ::kill(pid_, number); }

std::optional<int> DriverProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    // The deadline is checked after each poll, so even a zero limit polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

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

// For example, a normal exit(2) gives 2 and a SIGKILL gives -9.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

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
  // Calling mutable_mount selects the mount access type with all its fields left at their
  // defaults.
  request.mutable_volume_capability()->mutable_mount();
  // Always writer mode; a test needing another mode changes it on the returned request.
  request.mutable_volume_capability()->mutable_access_mode()->set_mode(
      ::csi::v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER);
  for (const auto& [key, value] : context) (*request.mutable_volume_context())[key] = value;
  for (const auto& [key, value] : secrets) (*request.mutable_secrets())[key] = value;
  return request;
}

}  // namespace orvex::testing
