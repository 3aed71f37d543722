// The mount program confined by systemd, as the DaemonSet runs the driver
// (--harden-units true): its mount still works both ways, systemd rates the
// unit's exposure low, and from inside such a unit root can no longer reach
// the kernel, the clock or other processes. A PersistentVolume may turn the
// confinement off for its own volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node_in_a_box.h"
#include "systemd/commands.h"

namespace orvex::e2e {
namespace {

// The overall level that `systemd-analyze security` gives the unit, or -1.
double exposure_of(const std::string& unit) {
  const Ran rated = box_exec({"systemd-analyze", "security", "--no-pager", unit + ".service"});
  constexpr std::string_view marker = "Overall exposure level for ";
  const std::size_t at = rated.out.rfind(marker);
  if (!rated.ok() || at == std::string::npos) {
    ADD_FAILURE() << "no rating for " << unit << ": " << rated.out << rated.err;
    return -1;
  }
  const std::size_t colon = rated.out.find(": ", at);
  return std::stod(rated.out.substr(colon + 2));
}

// The names of the confinement's properties, as systemctl shows them.
std::vector<std::string> confinement_names() {
  std::vector<std::string> names;
  for (const auto& property : systemd::confinement_properties()) {
    const std::string name = property.substr(0, property.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// What systemd holds `unit` to, property by property.
std::map<std::string, std::string> confinement_of(const std::string& unit) {
  std::vector<std::string> argv = {"systemctl", "show"};
  for (const auto& name : confinement_names()) {
    argv.push_back("-p");
    argv.push_back(name);
  }
  argv.push_back(unit + ".service");
  const Ran shown = box_exec(argv);
  EXPECT_TRUE(shown.ok()) << shown.err;
  std::map<std::string, std::string> values;
  std::istringstream lines(shown.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // DeviceAllow= comes once per device.
    std::string& value = values[line.substr(0, eq)];
    value += (value.empty() ? "" : "\n") + line.substr(eq + 1);
  }
  return values;
}

TEST_F(NodeInABox, AConfinedMountWorksBothWaysRatesAtMost41AndAVolumeMayTurnItOff) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-confined", {{"file.txt", "read through a confined mount\n"}}));
  Driver& driver = start_driver("confined");
  auto node = driver.node();
  Volume confined = volume("pv-confined", "e2e-confined");
  Volume free = volume("pv-unconfined", "e2e-confined");
  free.context["hardenUnit"] = "false";

  for (const Volume* v : {&confined, &free}) {
    SCOPED_TRACE(v->id);
    ASSERT_TRUE(succeeded(publish(*node, *v)));
    EXPECT_EQ(mounts_at(v->target), 1);
    EXPECT_EQ(read_at(v->target + "/file.txt"), "read through a confined mount\n");
    const std::string written = "written from the pod's side by " + v->id + "\n";
    const Ran write = in_box("printf %s \"$2\" >\"$1\"", {v->target + "/" + v->id + ".txt", written});
    ASSERT_TRUE(write.ok()) << write.err;
    EXPECT_EQ(s3("get", {"e2e-confined", v->id + ".txt"}).out, written);
    // The program's own lines still reach the unit's journal.
    const Ran journal = box_exec({"journalctl", "-u", unit_of(v->target) + ".service", "-o", "cat", "--no-pager"});
    EXPECT_TRUE(contains(journal.out, "orvex-standin: serving bucket e2e-confined at " + v->target)) << journal.out;
  }

  const std::string confined_unit = unit_of(confined.target);
  const std::string free_unit = unit_of(free.target);
  const double on = exposure_of(confined_unit);
  const double off = exposure_of(free_unit);
  EXPECT_GE(on, 0);
  EXPECT_LE(on, 4.1);
  EXPECT_GT(off, 9) << "without the confinement a unit rates as systemd's defaults do";
  EXPECT_EQ(confinement_of(confined_unit)["NoNewPrivileges"], "yes");
  EXPECT_EQ(confinement_of(confined_unit)["CapabilityBoundingSet"], "cap_sys_admin");
  EXPECT_EQ(confinement_of(free_unit)["NoNewPrivileges"], "no");
  // The same process sees the host's mount table: no mount namespace of its own.
  const std::string pid = trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", confined_unit}).out);
  EXPECT_EQ(box_exec({"readlink", "/proc/" + pid + "/ns/mnt"}).out, box_exec({"readlink", "/proc/1/ns/mnt"}).out);
  EXPECT_TRUE(contains(scrape_metrics(driver), "\norvex_csi_units_confined 1\n"));
  std::cout << "[   NOTE   ] systemd-analyze security: " << on << " with the confinement, " << off << " without\n";

  for (const Volume* v : {&confined, &free}) {
    EXPECT_TRUE(succeeded(unpublish(*node, *v))) << v->id;
    EXPECT_EQ(mounts_at(v->target), 0) << v->id;
    EXPECT_FALSE(exists(v->target)) << v->id;
  }
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
}

// Tries, as root, what a compromised mount program would: each outcome is
// printed as "probe <what>=<ok or the errno's name>", then it waits to be
// stopped, so that its unit can be looked at. argv[1]: a PID to trace.
constexpr const char* probe_program = R"(
import ctypes, errno, os, socket, sys, tempfile, time
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
# init_module and settimeofday, called raw: glibc's settimeofday reads its
# argument, and the kernel checks CAP_SYS_TIME before it looks at a NULL one.
numbers = {"x86_64": (175, 164), "aarch64": (105, 170)}[os.uname().machine]
def name(code): return errno.errorcode.get(code, str(code))
def call(fn, *args):
    ctypes.set_errno(0)
    return "ok" if fn(*args) != -1 else name(ctypes.get_errno())
def sock(*args):
    try:
        socket.socket(*args).close()
        return "ok"
    except OSError as e:
        return name(e.errno)
def setuid_file():
    d = tempfile.mkdtemp()
    path = os.path.join(d, "f")
    try:
        open(path, "w").close()
        os.chmod(path, 0o4755)
        return "ok"
    except OSError as e:
        return name(e.errno)
    finally:
        if os.path.exists(path): os.unlink(path)
        os.rmdir(d)
def user_namespace():
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.unshare(0x10000000) == 0 else ctypes.get_errno())
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return "ok" if code == 0 else name(code)
target = int(sys.argv[1])
out = {}
out["module"] = call(libc.syscall, ctypes.c_long(numbers[0]), None, ctypes.c_ulong(0), b"")
out["ptrace"] = call(libc.ptrace, ctypes.c_long(0x4206), ctypes.c_long(target), None, None)
if out["ptrace"] == "ok": libc.ptrace(ctypes.c_long(17), ctypes.c_long(target), None, None)
out["raw_socket"] = sock(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
out["packet_socket"] = sock(socket.AF_PACKET, socket.SOCK_RAW)
out["setuid_file"] = setuid_file()
out["user_namespace"] = user_namespace()
out["clock"] = call(libc.syscall, ctypes.c_long(numbers[1]), None, None)
for k, v in out.items(): print("probe %s=%s" % (k, v), flush=True)
print("probe done", flush=True)
time.sleep(600)
)";

// What the probe printed in `unit`, once it is done; empty after 30 s.
std::map<std::string, std::string> probe_results(const std::string& unit) {
  std::map<std::string, std::string> results;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    const Ran journal = box_exec({"journalctl", "-u", unit + ".service", "-o", "cat", "--no-pager"});
    if (!contains(journal.out, "probe done")) continue;
    std::istringstream lines(journal.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      if (line.starts_with("probe ") && eq != std::string::npos) results[line.substr(6, eq - 6)] = line.substr(eq + 1);
    }
    return results;
  }
  ADD_FAILURE() << "the probe in " << unit << " never finished";
  return results;
}

TEST_F(NodeInABox, FromInsideTheDriversConfinementRootCanNeitherReachTheKernelNorOtherProcesses) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-probe", {{"file.txt", "x\n"}}));
  Driver& driver = start_driver("probe");
  auto node = driver.node();
  const Volume v = volume("pv-probe", "e2e-probe");
  ASSERT_TRUE(succeeded(publish(*node, v)));
  const std::string mount_unit = unit_of(v.target);

  // Another process to trace: a plain unit beside the probe's.
  const std::string sleeper = "orvex-e2e-probe-target-0000000000000000";
  ASSERT_TRUE(box_exec(systemd::systemd_run_argv(sleeper, "", {}, "/bin/sleep", {"600"})).ok());
  const std::string target_pid = trim(box_exec({"systemctl", "show", "-p", "MainPID", "--value", sleeper}).out);
  ASSERT_NE(target_pid, "0");

  // The probe runs in a unit of the command line the driver builds, with the
  // confinement and without it; each of its attempts is refused only in the
  // first. The confined unit's properties are those of the driver's own unit.
  const std::string confined = "orvex-e2e-probe-confined-00000000000000";
  const std::string free = "orvex-e2e-probe-free-000000000000000000";
  ASSERT_TRUE(box_exec(systemd::systemd_run_argv(confined, "", {}, "/usr/bin/python3",
                                                 {"-c", probe_program, target_pid}, {}, true))
                  .ok());
  ASSERT_TRUE(
      box_exec(systemd::systemd_run_argv(free, "", {}, "/usr/bin/python3", {"-c", probe_program, target_pid})).ok());
  const auto refused = probe_results(confined);
  const auto allowed = probe_results(free);
  const auto driver_unit = confinement_of(mount_unit);
  EXPECT_EQ(confinement_of(confined), driver_unit);
  EXPECT_EQ(driver_unit.at("SystemCallErrorNumber"), "1") << "EPERM";
  for (const std::string& unit : {confined, free, sleeper}) box_exec({"systemctl", "stop", unit + ".service"});

  const std::map<std::string, std::string> expected = {
      {"module", "EPERM"},      {"ptrace", "EPERM"},         {"raw_socket", "EPERM"}, {"packet_socket", "EAFNOSUPPORT"},
      {"setuid_file", "EPERM"}, {"user_namespace", "EPERM"}, {"clock", "EPERM"},
  };
  EXPECT_EQ(refused, expected);
  for (const auto& [what, outcome] : expected) {
    // A kernel without module support answers ENOSYS to anyone.
    if (what == "module") {
      EXPECT_NE(allowed.count(what) ? allowed.at(what) : "", "EPERM") << what;
    } else {
      EXPECT_EQ(allowed.count(what) ? allowed.at(what) : "", "ok") << what;
    }
  }
  EXPECT_TRUE(succeeded(unpublish(*node, v)));
}

}  // namespace
}  // namespace orvex::e2e
