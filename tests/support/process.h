// Child processes for every suite: programs run to their end with their
// output captured, and programs that run beside a test. One spawner for both.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::test_support {

// Exit code of a wait status, or -signal when it was killed.
int exit_code(int wait_status);

// What a child gets besides its argv; by default our environment and working
// directory.
struct SpawnOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) ours
  std::vector<std::string> unset_env;      // removed from ours
  std::string working_dir;                 // empty: ours
};

// A program running beside the test, with /dev/null as its standard input
// and its output in two files. The destructor kills it (SIGKILL, by PID) if
// it is still running, and reaps it.
class Process {
 public:
  // argv[0] is looked up in PATH. Throws std::runtime_error when it cannot
  // be started.
  Process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
          const SpawnOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `number` unless the process has been reaped, when its PID may
  // belong to another.
  void signal(int number) const;
  // The raw wait status once the process ends, or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A program run to its end.
struct Ran {
  int status = -1;  // exit code, or -signal
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// Runs argv (argv[0] looked up in PATH) to its end with `input` on its
// standard input; one that outlives `limit` is killed (status -9). One that
// cannot be started has status -1 and says so in `err`.
Ran run(const std::vector<std::string>& argv, const std::string& input = {},
        std::chrono::milliseconds limit = std::chrono::seconds(120), const SpawnOptions& options = {});

}  // namespace orvex::test_support
