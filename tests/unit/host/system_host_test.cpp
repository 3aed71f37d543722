#include "host/system_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "host/mount_table.h"
#include "test_support.h"

namespace orvex::host {
namespace {

using Strings = std::vector<std::string>;

using namespace std::chrono_literals;

// What a run came to, as one text: "success", the failure's text, or
// "timed out: " and its text.
std::string outcome(SystemHost& host, const Strings& argv, std::chrono::nanoseconds bound = 60s) {
  const CommandResult result = host.run(argv, bound, Capture::nothing);
  if (const auto* failed = std::get_if<Failed>(&result)) return failed->text;
  if (const auto* timed_out = std::get_if<TimedOut>(&result)) return "timed out: " + timed_out->text;
  return "success";
}

std::string sh_error(const std::string& script) {
  SystemHost host;
  return outcome(host, {"sh", "-c", script});
}

TEST(SystemHostRun, ReportsHowTheChildEnded) {
  SystemHost host;
  EXPECT_EQ(outcome(host, {}), "empty argv");
  EXPECT_EQ(outcome(host, {"true"}), "success");
  EXPECT_EQ(outcome(host, {"false"}), "false exited with exit status: 1: ");
  // Standard output is dropped, standard error trimmed.
  EXPECT_EQ(sh_error("printf out; printf ' err \\n' >&2; exit 3"), "sh exited with exit status: 3: err");
  EXPECT_EQ(sh_error("printf 'a\\377b\\n' >&2; exit 4"),
            "sh exited with exit status: 4: a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(sh_error("printf 'x\\n' >&2; kill -9 $$"), "sh exited with signal: 9 (SIGKILL): x");
  EXPECT_EQ(sh_error("kill -TERM $$"), "sh exited with signal: 15 (SIGTERM): ");
}

TEST(SystemHostRun, KeepsStandardOutputOnlyWhenAskedAndOnlyOnSuccess) {
  SystemHost host;
  const Strings prints = {"sh", "-c", "printf 'a b\\n'; printf noise >&2"};
  const auto kept = host.run(prints, 60s, Capture::output);
  ASSERT_TRUE(std::holds_alternative<Finished>(kept));
  EXPECT_EQ(std::get<Finished>(kept).output, "a b\n");
  const auto dropped = host.run(prints, 60s, Capture::nothing);
  ASSERT_TRUE(std::holds_alternative<Finished>(dropped));
  EXPECT_EQ(std::get<Finished>(dropped).output, "");
  const auto failed = host.run({"sh", "-c", "printf out; printf ' err ' >&2; exit 3"}, 60s, Capture::output);
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).text, "sh exited with exit status: 3: err");
}

TEST(SystemHostRun, ReportsWhatCannotBeStarted) {
  SystemHost host;
  const std::string enoent = std::string(std::strerror(ENOENT)) + " (os error 2)";
  EXPECT_EQ(outcome(host, {"orvex-test-no-such-program", "a"}), "failed to spawn orvex-test-no-such-program: " + enoent);
  EXPECT_EQ(outcome(host, {"/nonexistent-dir/prog"}), "failed to spawn /nonexistent-dir/prog: " + enoent);

  const test_support::TempDir dir;
  const std::string plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  EXPECT_EQ(outcome(host, {plain}), "failed to spawn " + plain + ": " + std::strerror(EACCES) + " (os error 13)");

  EXPECT_EQ(outcome(host, {"sh", std::string("-c\0x", 4)}), "failed to spawn sh: nul byte found in provided data");
}

// The PID a script wrote to `file`.
pid_t pid_in(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Whether `pid` still runs: gone, or a zombie its new parent has yet to reap,
// counts as ended.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// nsenter forks the command into PID 1's PID namespace and waits for it, as
// the shell here waits for its sleep: the kill at the bound must reach both.
TEST(SystemHostRun, ACommandPastItsBoundIsKilledWithEverythingItStarted) {
  SystemHost host;
  const test_support::TempDir dir;
  const std::string file = dir / "pid";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(host, {"sh", "-c", "sleep 1000 & echo $! > \"$0\"; wait", file}, 300ms),
            "timed out: sh did not finish within 300ms and was killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t grandchild = pid_in(file);
  ASSERT_GT(grandchild, 0);
  // The group was killed before run returned; its new parent reaps it soon.
  for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild));
}

// A process that leaves the group keeps the pipes open: the call must still
// return, a moment after the bound, rather than wait for it.
TEST(SystemHostRun, AnEscapedProcessHoldingThePipesCannotHoldTheCall) {
  SystemHost host;
  const test_support::TempDir dir;
  const std::string file = dir / "pid";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(host, {"sh", "-c", "setsid sleep 1000 & echo $! > \"$0\"; wait", file}, 300ms),
            "timed out: sh did not finish within 300ms and was killed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t escaped = pid_in(file);
  ASSERT_GT(escaped, 0);
  ::kill(escaped, SIGKILL);
}

// A child that fills stderr, then stdout, then stderr again stalls any runner
// that reads one pipe to its end before the other.
TEST(SystemHostRun, DrainsBothPipesAtOnce) {
  const std::string error = sh_error(
      "head -c 100000 /dev/zero | tr '\\0' e >&2; head -c 100000 /dev/zero; "
      "head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1");
  const std::string prefix = "sh exited with exit status: 1: ";
  ASSERT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_EQ(error.substr(prefix.size()), std::string(200000, 'e'));
}

TEST(SystemHostRun, ChildInheritsOurEnvironment) {
  ::setenv("ORVEX_TEST_KEPT", "kept", 1);
  SystemHost host;
  const std::string result = outcome(host, {"sh", "-c", "[ \"$ORVEX_TEST_KEPT\" = kept ]"});
  ::unsetenv("ORVEX_TEST_KEPT");
  EXPECT_EQ(result, "success");
}

std::set<int> parse_fds(const std::string& text) {
  std::set<int> fds;
  std::istringstream in(text);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

// Descriptors this process would pass to any child: 0 to 2 and whatever the
// test runner left open without close-on-exec.
std::set<int> inheritable_fds() {
  std::set<int> fds = {0, 1, 2};
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

std::set<int> probe_fds(SystemHost& host) {
  const std::string error = outcome(host, {ORVEX_FD_PROBE});
  const std::string prefix = std::string(ORVEX_FD_PROBE) + " exited with exit status: 1: ";
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  return error.starts_with(prefix) ? parse_fds(error.substr(prefix.size())) : std::set<int>{};
}

TEST(SystemHostRun, ChildrenInheritNoDescriptorOfOurs) {
  SystemHost host;
  const std::set<int> expected = inheritable_fds();
  EXPECT_EQ(probe_fds(host), expected);

  // Also while another run is in progress: its pipes must not reach a child
  // started from a different thread.
  const test_support::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string blocked_result;
  std::thread blocked([&] { blocked_result = outcome(host, {"sh", "-c", "read line < \"$0\"", fifo}); });
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the child has opened it
  ASSERT_GE(writer, 0);
  EXPECT_EQ(probe_fds(host), expected);
  ASSERT_EQ(::write(writer, "\n", 1), 1);
  ::close(writer);
  blocked.join();
  EXPECT_EQ(blocked_result, "success");
}

TEST(SystemHostMountinfo, ReadsTheWholeTableOfThisProcess) {
  SystemHost host;
  const auto table = host.mountinfo();
  ASSERT_TRUE(std::holds_alternative<std::string>(table)) << to_string(std::get<IoError>(table));
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream expected;
  expected << file.rdbuf();
  const std::string& text = std::get<std::string>(table);
  // The table can change between two reads only if something mounts meanwhile.
  EXPECT_EQ(text, expected.str());
  EXPECT_TRUE(is_mounted(text, "/"));
  EXPECT_TRUE(is_mounted(text, "/proc"));
}

TEST(SystemHostProbe, WhatAnswersIsLiveWhateverItSays) {
  // Dead and hung mounts: system_host_mounts_test.cpp, with FUSE.
  SystemHost host;
  const test_support::TempDir dir;
  for (const std::string& path : {dir.path(), dir / "missing", std::string("/proc")}) {
    EXPECT_EQ(host.probe(path, std::chrono::seconds(5)).state, Liveness::State::live) << path;
  }
  // Probes of one path in a row, each over before the next.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.probe(dir.path(), std::chrono::seconds(5)).state, Liveness::State::live);
}

TEST(SystemHostFiles, DirectoriesAreMadeWithEveryParentAndOnlyEmptyOnesRemoved) {
  SystemHost host;
  const test_support::TempDir dir;
  const std::string target = dir / "new parents/p 1/mount";
  EXPECT_EQ(host.make_directories(target, std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(host.make_directories(target, std::chrono::seconds(5)), std::nullopt);  // already there
  // rwxrwxrwx less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);

  std::ofstream(dir / "file") << "x";
  const std::vector<std::pair<std::string, int>> cases = {
      {dir / "file", EEXIST},     // the target is a regular file
      {dir / "file/t", ENOTDIR},  // a parent is a regular file
  };
  for (const auto& [path, code] : cases) {
    const auto error = host.make_directories(path, std::chrono::seconds(5));
    ASSERT_TRUE(error.has_value()) << path;
    EXPECT_EQ(error->code, code) << path;
  }

  std::ofstream(dir / "new parents/p 1/left-behind") << "x";
  host.remove_directory(dir / "new parents/p 1");
  EXPECT_TRUE(std::filesystem::exists(dir / "new parents/p 1/left-behind"));
  host.remove_directory(target);
  EXPECT_FALSE(std::filesystem::exists(target));
  host.remove_directory(target);  // gone already: nothing to say
}

TEST(SystemHostFiles, PrivateFilesAreRootsAloneUnderFreshNamesAndSeenThroughOurRoot) {
  SystemHost host;
  const std::string text = "ORVEX_SECRET_KEY=\"test-secret-not-real\"\n";
  const auto written = host.write_private_file(text);
  ASSERT_TRUE(std::holds_alternative<PrivateFile>(written)) << to_string(std::get<IoError>(written));
  const PrivateFile file = std::get<PrivateFile>(written);
  // A tmpfs file of root's alone, reached through our root directory in
  // /proc, under a name never used again.
  const std::string local = "/dev/shm/orvex-credentials-";
  ASSERT_TRUE(file.path.starts_with(local)) << file.path;
  EXPECT_EQ(file.path.size(), local.size() + 32);
  EXPECT_EQ(file.host_path, "/proc/" + std::to_string(::getpid()) + "/root" + file.path);
  struct stat st;
  ASSERT_EQ(::lstat(file.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(file.host_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);

  const auto other = host.write_private_file(text);
  ASSERT_TRUE(std::holds_alternative<PrivateFile>(other));
  EXPECT_NE(std::get<PrivateFile>(other).path, file.path);
  host.remove_file(std::get<PrivateFile>(other).path);
  host.remove_file(file.path);
  EXPECT_FALSE(std::filesystem::exists(file.path));
}

TEST(SystemHostFiles, OnlyPrivateFilesOlderThanTheAgeAreRemoved) {
  SystemHost host;
  const auto old_file = std::get<PrivateFile>(host.write_private_file("old"));
  const auto new_file = std::get<PrivateFile>(host.write_private_file("new"));
  // Another user's file of the same name pattern, and one readable by others,
  // are not ours to remove.
  const std::string readable = "/dev/shm/orvex-credentials-test-readable-" + std::to_string(::getpid());
  std::ofstream(readable) << "x";
  ::chmod(readable.c_str(), 0644);
  const struct timespec long_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.path.c_str(), long_ago, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, readable.c_str(), long_ago, 0), 0);

  EXPECT_GE(host.remove_private_files_older_than(std::chrono::minutes(10)), 1);

  EXPECT_FALSE(std::filesystem::exists(old_file.path));
  EXPECT_TRUE(std::filesystem::exists(new_file.path));
  EXPECT_TRUE(std::filesystem::exists(readable));
  host.remove_file(new_file.path);
  std::filesystem::remove(readable);
}

TEST(SystemHostFiles, ListsNamesOfADirectoryAndNothingOfAMissingOne) {
  SystemHost host;
  const test_support::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "a b").c_str(), 0755), 0);
  std::ofstream(dir / "file\nname") << "x";
  ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0);
  const auto listed = host.list_directory(dir.path());
  ASSERT_TRUE(std::holds_alternative<Strings>(listed)) << to_string(std::get<IoError>(listed));
  EXPECT_EQ(std::set<std::string>(std::get<Strings>(listed).begin(), std::get<Strings>(listed).end()),
            (std::set<std::string>{"a b", "file\nname", "link"}));
  EXPECT_EQ(std::get<Strings>(host.list_directory(dir / "missing")), Strings{});
  const auto of_file = host.list_directory(dir / "file\nname");
  ASSERT_TRUE(std::holds_alternative<IoError>(of_file));
  EXPECT_EQ(std::get<IoError>(of_file).code, ENOTDIR);
}

// A tree goes only when it holds nothing but directories; anything else
// leaves all of it, and nothing outside it is touched.
TEST(SystemHostFiles, RemovesATreeOfEmptyDirectoriesAndNothingElse) {
  SystemHost host;
  const test_support::TempDir dir;
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  struct Case {
    const char* why;
    std::function<void(const std::string& tree)> make;  // below an existing directory `tree`
    bool removed;
  };
  const auto mkdirs = [](const std::string& path) { std::filesystem::create_directories(path); };
  const std::vector<Case> cases = {
      {"empty", [](const std::string&) {}, true},
      {"directories only", [&](const std::string& tree) { mkdirs(tree + "/a/b/c"), mkdirs(tree + "/d"); }, true},
      {"a file deep inside",
       [&](const std::string& tree) {
         mkdirs(tree + "/a/b/c");
         mkdirs(tree + "/d");
         std::ofstream(tree + "/a/b/c/cached") << "x";
       },
       false},
      {"an empty file", [&](const std::string& tree) { std::ofstream(tree + "/empty"); }, false},
      {"a link to a directory outside",
       [&](const std::string& tree) {
         mkdirs(tree + "/a");
         ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
       },
       false},
      {"a dangling link", [&](const std::string& tree) { ASSERT_EQ(::symlink("x", (tree + "/l").c_str()), 0); }, false},
      {"a fifo", [&](const std::string& tree) { ASSERT_EQ(::mkfifo((tree + "/f").c_str(), 0600), 0); }, false},
      {"deeper than it looks",
       [&](const std::string& tree) {
         std::string deep = tree;
         for (int i = 0; i < 40; ++i) deep += "/d";
         mkdirs(deep);
       },
       false},
  };
  for (const auto& c : cases) {
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0) << c.why;
    c.make(tree);
    host.remove_empty_tree(tree);
    EXPECT_EQ(!std::filesystem::exists(tree), c.removed) << c.why;
    EXPECT_TRUE(std::filesystem::is_directory(outside)) << c.why;
    std::filesystem::remove_all(tree);
  }

  // A link at the path itself is not followed.
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  host.remove_empty_tree(link);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_directory(outside));
  host.remove_empty_tree(dir / "missing");  // nothing there: nothing to say
}

class NodeKey : public ::testing::Test {
 protected:
  std::string key_of(SystemHost& host) {
    auto key = host.node_key();
    if (auto* error = std::get_if<IoError>(&key)) {
      ADD_FAILURE() << to_string(*error);
      return {};
    }
    return std::get<std::string>(key);
  }
  // The failure's text, or "a key" when there was none.
  static std::string failure(SystemHost& host) {
    auto key = host.node_key();
    if (auto* error = std::get_if<IoError>(&key)) return to_string(*error);
    return "a key";
  }

  const test_support::TempDir dir;
  const std::string directory = dir / "run-orvex";
  const std::string path = directory + "/share.key";
};

TEST_F(NodeKey, IsMadeOnceInARootOnlyFileAndKeptAcrossHosts) {
  SystemHost first(64, SystemHost::MountAnswers::kernel_if_able, path);
  const std::string key = key_of(first);
  EXPECT_EQ(key.size(), 32u);
  struct stat st;
  ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test_support::read_file(path), key);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);

  // A restarted driver reads the same key; the first keeps it in memory.
  SystemHost second(64, SystemHost::MountAnswers::kernel_if_able, path);
  EXPECT_EQ(key_of(second), key);
  std::filesystem::remove(path);
  EXPECT_EQ(key_of(first), key);
  SystemHost third(64, SystemHost::MountAnswers::kernel_if_able, path);
  EXPECT_NE(key_of(third), key);

  EXPECT_EQ(failure(*std::make_unique<SystemHost>()), "no node key file is configured");
}

TEST_F(NodeKey, DriversMakingItAtOnceAllGetTheOneKey) {
  constexpr int drivers = 8;
  std::vector<std::unique_ptr<SystemHost>> hosts;
  for (int i = 0; i < drivers; ++i) {
    hosts.push_back(std::make_unique<SystemHost>(64, SystemHost::MountAnswers::kernel_if_able, path));
  }
  std::vector<std::string> keys(drivers);
  std::vector<std::thread> threads;
  for (int i = 0; i < drivers; ++i) threads.emplace_back([&, i] { keys[i] = key_of(*hosts[i]); });
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, test_support::read_file(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
}

// A file that is not one we made is never taken for the key, nor changed.
TEST_F(NodeKey, RefusesAFileItDidNotMake) {
  const std::string key(32, 'k');
  struct Case {
    const char* why;
    std::function<void()> make;
    std::string text;
  };
  const std::string at = "node key " + path + " ";
  const std::vector<Case> cases = {
      {"readable by others", [&] { test_support::write_file(path, key), ::chmod(path.c_str(), 0644); },
       at + "is open to other users than root (mode above 0600)"},
      {"executable", [&] { test_support::write_file(path, key), ::chmod(path.c_str(), 0700); },
       at + "is open to other users than root (mode above 0600)"},
      {"another user's",
       [&] {
         test_support::write_file(path, key);
         ::chmod(path.c_str(), 0600);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       at + "is not owned by root"},
      {"short", [&] { test_support::write_file(path, key.substr(1)), ::chmod(path.c_str(), 0600); },
       at + "does not hold a key of 32 bytes"},
      {"long", [&] { test_support::write_file(path, key + "\n"), ::chmod(path.c_str(), 0600); },
       at + "does not hold a key of 32 bytes"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, at + "is not a regular file"},
      {"a link to a key",
       [&] {
         test_support::write_file(dir / "elsewhere", key);
         ::chmod((dir / "elsewhere").c_str(), 0600);
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
       },
       at + "cannot be opened: " + os_error_text(ELOOP)},
  };
  for (const auto& c : cases) {
    // Only root can give a file away.
    if (c.text.ends_with("owned by root") && ::geteuid() != 0) continue;
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0) << c.why;
    c.make();
    const std::string before = test_support::read_file(path);
    SystemHost host(64, SystemHost::MountAnswers::kernel_if_able, path);
    EXPECT_EQ(failure(host), c.text) << c.why;
    EXPECT_EQ(test_support::read_file(path), before) << c.why;
    std::filesystem::remove_all(directory);
  }

  // Its directory must be root's alone to write.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ::chmod(directory.c_str(), 0777);
  SystemHost host(64, SystemHost::MountAnswers::kernel_if_able, path);
  EXPECT_EQ(failure(host), at + "is in a directory that others than root may write to");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orvex::host
