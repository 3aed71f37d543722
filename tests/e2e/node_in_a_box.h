// The harness of the end-to-end suite: the driver binary on a node in a box
// (systemd as PID 1 of its own namespaces), driven over its socket the way
// the kubelet drives it: real transient units, real FUSE mounts, a local S3
// endpoint behind them.
//
// The box, the S3 endpoint and a guard that tears both down if this process
// dies are started once for the suite; every test stops what it started and
// leaves the box without units or mounts, also when it fails. The scenarios
// live in the *_test.cpp files beside this one, by theme.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_process.h"
#include "files.h"
#include "process.h"

namespace orvex::e2e {

using namespace std::chrono_literals;
namespace v1 = ::csi::v1;
using Clock = std::chrono::steady_clock;
using test_support::exit_code;
using test_support::Ran;
using test_support::read_file;
using test_support::run;

// tests/box's tools, and where the suite's box, S3 endpoint and logs live.
extern const std::string tools;
extern const std::string work;
extern const std::string box_dir;
extern const std::string s3_dir;
extern const std::string bin_dir;
extern const std::string kubelet;
extern const std::string socket_path;

long long millis(Clock::duration d);
bool contains(const std::string& text, const std::string& part);
std::size_t count_of(const std::string& text, const std::string& part);
std::string trim(std::string text);
bool exists(const std::string& path);

// ---------------------------------------------------------------- processes

struct ProcStat {
  pid_t ppid = 0;
  std::string comm;
  std::string start;  // field 22: start time, tells a recycled PID apart
};

std::optional<ProcStat> proc_stat(pid_t pid);
std::vector<pid_t> all_pids();

// ---------------------------------------------------------------- the box

Ran box_exec(const std::vector<std::string>& command);

// A shell script run on the box's node; `args` are its $1, $2, ...
Ran in_box(const std::string& script, const std::vector<std::string>& args = {});

Ran s3(const std::string& action, const std::vector<std::string>& args = {}, const std::string& input = {});

// Mounts whose mount point is `target`, in the box's mount table.
int mounts_at(const std::string& target);

// The Orvex units the box's systemd knows, in any state.
std::vector<std::string> orvex_units();

// The stand-in's record for `target` (path without ".rec"), found by the
// target among its arguments; empty if the mount program never ran for it.
std::string record_base(const std::string& target);
std::string record_of(const std::string& target, const std::string& suffix);

// The unit (without ".service") that ran the mount program for `target`.
std::string unit_of(const std::string& target);

// Whatever a failed test left: Orvex units stopped, FUSE mounts under the
// kubelet dir detached.
void reset_box();

// Kills the FUSE server behind `target` (the main process of its unit, by its
// PID in the box) and waits until the target reports the dead connection.
void kill_mount_program(const std::string& target);

// ---------------------------------------------------------------- the driver

// The driver as the node runs it: in the box's PID namespace, in a mount
// namespace of its own that shares the kubelet dir, with --use-nsenter so its
// units go to the box's systemd, and with ORVEX_HARDEN_UNITS=true as the
// DaemonSet sets it, so every scenario runs its mounts confined (a test's
// `--harden-units false` wins over the variable). `box driver` leaves an nsenter outside the
// box as our child; the driver is that nsenter's child, and is signalled by
// its own PID. Its metrics are served on a free port of this machine's
// loopback (the box shares our network), which its log names.
class Driver {
 public:
  // `extra_args` follow the suite's own options.
  explicit Driver(const std::string& name, const std::vector<std::string>& extra_args = {});
  // The launcher, killed and reaped by its own destructor, would leave the
  // driver running inside the box.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool started() const { return pid_ > 0; }
  // The start time tells our driver from a process that reused its PID.
  bool alive() const;
  void signal(int number) const;
  // The driver's wait status as nsenter passes it on, or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) { return launcher_.wait(limit); }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 30s) const;
  // True once it answers a Probe on its socket.
  bool serving() const;
  // Its threads now.
  int threads() const;
  std::unique_ptr<v1::Node::Stub> node() const;

  std::string out() const { return launcher_.out(); }
  std::string err() const { return launcher_.err(); }
  const std::string& out_path() const { return launcher_.out_path(); }

 private:
  test_support::DriverProcess launcher_;
  pid_t pid_ = -1;
  std::string start_;
};

// What the driver's metrics endpoint serves, from the port its log names;
// empty when it names none.
std::string scrape_metrics(const Driver& driver);

// ---------------------------------------------------------------- volumes

extern std::string endpoint_url;  // of the S3 endpoint, set up once

struct Volume {
  std::string id;
  std::string target;
  std::map<std::string, std::string> context;
  std::map<std::string, std::string> secrets;
  v1::VolumeCapability::AccessMode::Mode mode = v1::VolumeCapability::AccessMode::SINGLE_NODE_WRITER;

  v1::NodePublishVolumeRequest request() const;
};

// Where the kubelet would put the volume's target. The mount program's local
// directory goes under the kubelet dir too: the driver's default is a host
// path outside the box's workdir.
Volume volume(const std::string& id, const std::string& bucket);

grpc::Status publish(v1::Node::Stub& node, const Volume& v);
grpc::Status unpublish(v1::Node::Stub& node, const Volume& v);

// Secret values in play; whatever a test prints goes through redact(), so a
// driver that leaks one fails the test without the value reaching its output.
extern std::vector<std::string> secret_values;
std::string redact(std::string text);
std::string describe(const grpc::Status& status);
::testing::AssertionResult succeeded(const grpc::Status& status);

// A bucket with objects in it, made through the S3 API.
void make_bucket(const std::string& bucket, const std::map<std::string, std::string>& objects);

// What the target's file reads on the node, or the error.
std::string read_at(const std::string& path);

// ---------------------------------------------------------------- the fixture

class NodeInABox : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  // A driver that serves; killed, if still running, when the test ends.
  Driver& start_driver(const std::string& name, const std::vector<std::string>& extra_args = {});

 private:
  static bool start_guard();

  static inline std::string setup_error_;
  static inline pid_t guard_ = -1;
  std::vector<std::unique_ptr<Driver>> drivers_;
};

}  // namespace orvex::e2e
