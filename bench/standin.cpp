// A compiled stand-in for systemd-run and systemctl, for benchmarks whose
// figure is the driver's own cost: the process tests' shell stand-ins spend
// milliseconds of their own on every call, which would hide it. Called by
// the name of a link to it:
//
//   systemd-run --unit=U ... PROGRAM SOURCE TARGET: returns at once, and a
//     child mounts a tmpfs at TARGET $STANDIN_DELAY seconds later (0 by
//     default) and notes it in $STANDIN_DIR/unit.U;
//   systemctl stop U.service: unmounts what unit U mounted; an unknown unit
//     fails as systemctl does. Every other systemctl call fails, so the
//     driver cannot watch the mount program;
//   mount --bind -- FROM TO: binds FROM onto TO, as a shared mount is bound
//     onto each of its targets;
//   umount [-l] TARGET: unmounts (detaches) TARGET.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string unit_file(const std::string& unit) {
  const char* dir = std::getenv("STANDIN_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/unit." + unit;
}

int systemd_run(int argc, char** argv) {
  std::string unit;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--unit=")) {
      unit = arg.substr(7);
    } else if (!arg.starts_with("--")) {
      break;
    }
  }
  if (i + 2 >= argc) return 1;
  const std::string target = argv[i + 2];
  const char* delay = std::getenv("STANDIN_DELAY");
  const double seconds = delay != nullptr ? std::atof(delay) : 0;
  if (::fork() != 0) return 0;
  ::setsid();
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  if (::mount("orvex-standin", target.c_str(), "tmpfs", 0, "size=64k") != 0) return 1;
  std::ofstream(unit_file(unit)) << target;
  return 0;
}

int systemctl(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "stop") {
    std::fputs("the stand-in knows no processes\n", stderr);
    return 1;
  }
  std::string unit = argv[2];
  if (unit.ends_with(".service")) unit.resize(unit.size() - 8);
  std::ifstream file(unit_file(unit));
  std::string target;
  if (!std::getline(file, target)) {
    std::fprintf(stderr, "Failed to stop %s: Unit %s not loaded.\n", argv[2], argv[2]);
    return 5;
  }
  ::umount2(target.c_str(), MNT_DETACH);
  ::unlink(unit_file(unit).c_str());
  return 0;
}

int bind(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--bind" || std::string(argv[2]) != "--") return 1;
  if (::mount(argv[3], argv[4], nullptr, MS_BIND, nullptr) != 0) {
    std::perror("mount");
    return 32;
  }
  return 0;
}

int umount(int argc, char** argv) {
  const bool lazy = argc == 3 && std::string(argv[1]) == "-l";
  if (argc != (lazy ? 3 : 2)) return 1;
  if (::umount2(argv[argc - 1], lazy ? MNT_DETACH : 0) != 0) {
    std::perror("umount");
    return 32;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (name == "systemd-run") return systemd_run(argc, argv);
  if (name == "systemctl") return systemctl(argc, argv);
  if (name == "mount") return bind(argc, argv);
  if (name == "umount") return umount(argc, argv);
  return 2;
}
