// Everything the driver and the inspect tool do to the node goes through
// Host: processes, the mount table, the file system. Nothing above it touches
// the node, so a recording fake can stand in for it in tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/os_error.h"

namespace orvex::host {

// How a host command ended. Finished: exit status 0, with its standard
// output when it was kept. Failed: it could not start, or it ended any other
// way; the text says how ("<program> exited with exit status: 1: <stderr>").
// TimedOut: it overran its bound and was killed with its whole process
// group; the text names the program and the bound.
struct Finished {
  std::string output;
};
struct Failed {
  std::string text;
};
struct TimedOut {
  std::string text;
};
using CommandResult = std::variant<Finished, Failed, TimedOut>;

// Whether a command's standard output is kept: only for commands that answer
// questions (systemctl show, journalctl), never one that may print a secret.
enum class Capture { nothing, output };

// A file only root can read, for a moment: where we wrote it, and where a
// program in the host's namespaces (systemd) finds it.
struct PrivateFile {
  std::string path;
  std::string host_path;
};

// What a probe of a mount point found.
struct Liveness {
  enum class State {
    live,     // it answered (or failed in a way that says nothing about the mount)
    dead,     // it answered with ENOTCONN, ESTALE or ECONNABORTED: its program is gone
    hung,     // it did not answer within the bound, or an earlier probe of it still waits
    unknown,  // not probed: too many probes of hung mounts are still waiting
  };
  State state = State::live;
  int error = 0;  // the errno of a dead mount
};

// How a process that we were asked to watch can be waited for: `fd` polls
// readable once it ends (-1 when it cannot be watched from here); `ended`
// when it has ended already.
struct ProcessWatch {
  int fd = -1;
  bool ended = false;
};

// Implementations must be safe to call from several threads at once.
class Host {
 public:
  virtual ~Host() = default;

  // Runs argv[0] (never a shell) with our environment, in a process group of
  // its own, and blocks until it exits or `bound` (> 0) has passed; past the
  // bound the whole group is killed with SIGKILL and reaped, so no process it
  // started outlives the call (save one stuck in the kernel, which the kill
  // ends only once it leaves that wait: it is reaped then, the call does not
  // wait for it). Any thread.
  virtual CommandResult run(const std::vector<std::string>& argv, std::chrono::nanoseconds bound,
                            Capture capture) = 0;

  // The mount table of this process's mount namespace, bytes as read, or the
  // error that stopped the read (never a partial table). Any thread.
  virtual std::variant<std::string, IoError> mountinfo() = 0;

  // For each of `targets`, whether a mount point is at exactly that path in
  // this process's mount namespace: what is_mounted (host/mount_table.h) says
  // of the table that mountinfo() reads, found without reading it where the
  // kernel can tell. The table is read at most once per call, for every
  // target it must decide; its error when that read fails. Never waits on a
  // file system that does not answer. Any thread.
  virtual std::variant<std::vector<bool>, IoError> mounted_at(const std::vector<std::string>& targets) = 0;

  // For each of `paths`, the device of the mount whose root is at exactly
  // that path (makedev(major, minor), st_dev at its root), nullopt where no
  // mount point is: mounted_at's answer, with the device. Bind mounts of one
  // mount share its device. Found the same way as mounted_at's, never asking
  // the file system of a mount; its error when the table must be read and
  // cannot be. Any thread.
  virtual std::variant<std::vector<std::optional<std::uint64_t>>, IoError> mount_devices(
      const std::vector<std::string>& paths) = 0;

  // Stats `path` and answers within `bound` (> 0): dead when the stat fails
  // with ENOTCONN, ESTALE or ECONNABORTED; hung when it has not returned by
  // then, or while an earlier probe of the same mount at that path has not;
  // live for every other outcome, missing paths included. A stat that has not
  // returned keeps a thread of its own until it does (when the mount's
  // connection closes); the number of such threads is bounded, and past the
  // bound the answer is unknown. Any thread.
  virtual Liveness probe(const std::string& path, std::chrono::nanoseconds bound) = 0;

  // Watches process `pid`, which systemd names as the main process of
  // `unit`: only a process in that unit's cgroup is watched. The caller
  // closes the descriptor. Any thread.
  virtual ProcessWatch watch_exit(pid_t pid, const std::string& unit) = 0;

  // mkdir -p with mode 0777 before the umask: nullopt once `path` is a
  // directory (an existing one, or one a concurrent caller made), else the
  // error. What already stands at `path` is looked at as probe looks, within
  // `bound` (> 0): a mount there that does not answer in time is ETIMEDOUT.
  // Any thread.
  virtual std::optional<IoError> make_directories(const std::string& path, std::chrono::nanoseconds bound) = 0;

  // Removes `path` if it is an empty directory; anything else stays, without
  // a word. Any thread.
  virtual void remove_directory(const std::string& path) = 0;

  // The names in directory `path`, without "." and ".."; an empty list when
  // it does not exist, else the error that stopped the listing. Any thread.
  virtual std::variant<std::vector<std::string>, IoError> list_directory(const std::string& path) = 0;

  // Removes directory `path` and the directories below it, only when no
  // entry anywhere inside is other than a directory; anything else leaves
  // everything as it was, without a word. Never follows a symbolic link,
  // never enters another mount, and gives up past a bounded depth. Any
  // thread.
  virtual void remove_empty_tree(const std::string& path) = 0;

  // Writes `text` to a new file readable by root alone, under a random name
  // never used before, on a file system that lives in memory. Any thread.
  virtual std::variant<PrivateFile, IoError> write_private_file(const std::string& text) = 0;

  // Removes a file that write_private_file made. Any thread.
  virtual void remove_file(const std::string& path) = 0;

  // The node's secret key for keyed digests: 32 random bytes, made at first
  // need in a file that only root can read, and read back from it after, so
  // that a restarted or upgraded driver has the same key. The same bytes on
  // every call. The error when the file cannot be made or read, or is not
  // such a file (a regular file of root's, mode 0600 or stricter, 32 bytes).
  // Never log it. Any thread.
  virtual std::variant<std::string, IoError> node_key() = 0;

  // Removes the files of write_private_file (ours or another process's) that
  // are older than `age`: left behind by a process that died before it could
  // remove them. Returns how many went. Any thread.
  virtual int remove_private_files_older_than(std::chrono::seconds age) = 0;
};

}  // namespace orvex::host
