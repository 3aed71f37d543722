/*
 * Tests the startup helpers. render_failure turns a Failure (a message plus its causes) into the
 * error text, and os_error_text formats an errno value. socket_path_from_endpoint extracts a
 * socket path from a unix endpoint, and bind_socket creates the listening Unix socket. The
 * BindSocketTest fixture keeps every descriptor that bind_socket returns so TearDown can close it,
 * and it checks that the result is a socket file that accepts connections and is close-on-exec.
 * Failures are matched by their exact message and cause strings, and the causes carry OS errors in
 * the form os_error_text produces.
 */
#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "files.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// A single cause is printed indented with no index, two or more causes are numbered from 0, and
// with no causes the whole "Caused by:" block is left out.
TEST(RenderFailure, CausesAreListedAndNumberedOnlyWhenSeveral) {
  struct Case {
    Failure failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"only unix:// endpoints are supported", {}}, "Error: only unix:// endpoints are supported\n"},
      {{"failed to bind /csi/csi.sock", {"Permission denied (os error 13)"}},
       "Error: failed to bind /csi/csi.sock\n"
       "\n"
       "Caused by:\n"
       "    Permission denied (os error 13)\n"},
      {{"gRPC server error", {"transport error", "Connection reset by peer (os error 104)"}},
       "Error: gRPC server error\n"
       "\n"
       "Caused by:\n"
       "    0: transport error\n"
       "    1: Connection reset by peer (os error 104)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_failure(c.failure), c.text);
  }
}

// The expected words are the C library's messages for these errno values, so this test relies on
// the platform's wording and numbering.
TEST(OsErrorText, SystemTextThenNumber) {
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST(SocketPathFromEndpoint, OnlyUnixSchemesCaseSensitive) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"unix:///csi/csi.sock", "/csi/csi.sock"},
      {"unix:/tmp/p.sock", "/tmp/p.sock"},
      {"unix://x.sock", "x.sock"},
      {"unix:x.sock", "x.sock"},
      {"unix:///a%20b/c d.sock", "/a%20b/c d.sock"},
      {"unix://", ""},
      {"unix:", ""},
      {"tcp://127.0.0.1:10000", std::nullopt},
      {"/csi/csi.sock", std::nullopt},
      {"UNIX:///csi/csi.sock", std::nullopt},
      {" unix:///csi/csi.sock", std::nullopt},
      {"unix", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the endpoint makes a failing case name itself.
    EXPECT_EQ(socket_path_from_endpoint(c.endpoint), c.path) << c.endpoint;
  }
}

// Each test binds in a private directory of its own.
class BindSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const int fd : fds_) ::close(fd);
  }

  // Binds and keeps the descriptor for TearDown; returns the failure if any.
  std::optional<Failure> bind(const std::string& path) {
    // bind_socket yields a variant holding either the listening descriptor or a Failure.
    auto outcome = bind_socket(path);
    if (const int* fd = std::get_if<int>(&outcome)) {
      // The descriptor is stored before any assertion runs, so TearDown closes it even if a later
      // check aborts the test.
      fds_.push_back(*fd);
      return std::nullopt;
    }
    return std::get<Failure>(std::move(outcome));
  }

  static void expect_listening_socket(const std::string& path, int fd) {
    struct stat status {};
    // lstat does not follow links, so a symlink left at the path would show up as a link rather
    // than as whatever it points to.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    EXPECT_TRUE(S_ISSOCK(status.st_mode)) << path;
    int accepting = 0;
    socklen_t length = sizeof accepting;
    // SO_ACCEPTCONN is 1 only after listen(), so this proves the socket was put into the listening
    // state and not merely bound.
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length), 0);
    EXPECT_EQ(accepting, 1);
    // Host commands are spawned later; the listener must not leak into them.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }

  void expect_binds(const std::string& path) {
    const auto failure = bind(path);
    // *failure is only evaluated in the streamed message, which gtest builds only when the
    // assertion fails, that is, when failure is set.
    ASSERT_FALSE(failure) << render_failure(*failure);
    // fds_.back() is the descriptor that bind just pushed.
    expect_listening_socket(path, fds_.back());
  }

  static void write_file(const std::string& path) { std::ofstream(path) << "stale"; }

  const test_support::TempDir temp_;
  // This member must come after temp_, because members are initialized in declaration order and it
  // reads the TempDir.
  const std::string dir_ = temp_.path();
  std::vector<int> fds_;
};

TEST_F(BindSocketTest, CreatesMissingParentDirectories) {
  const std::string path = dir_ + "/a/b/csi.sock";
  expect_binds(path);
  EXPECT_TRUE(fs::is_directory(dir_ + "/a/b"));
}

TEST_F(BindSocketTest, ReplacesWhateverEntryIsLeftAtThePath) {
  const std::string file = dir_ + "/file.sock";
  // A regular file at the socket path is removed before binding.
  write_file(file);
  expect_binds(file);

  // A socket left by an earlier run: bound, then closed without unlinking.
  const std::string leftover = dir_ + "/leftover.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy writes at most 107 bytes, and the zeroed last byte of sun_path keeps the path
    // terminated.
    leftover.copy(address.sun_path, sizeof address.sun_path - 1);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(bound, 0);
  }
  expect_binds(leftover);

  // A link is removed itself; what it points to stays.
  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/link.sock";
  write_file(target);
  fs::create_symlink(target, link);
  // The link itself must be removed, and the file it points to must survive, as checked next.
  expect_binds(link);
  EXPECT_TRUE(fs::is_regular_file(target));
}

TEST_F(BindSocketTest, DirectoryAtThePathCannotBeRemoved) {
  const std::string path = dir_ + "/csi.sock";
  fs::create_directory(path);
  const auto failure = bind(path);
  ASSERT_TRUE(failure);
  // Removal fails with "Is a directory" (21), so bind is never reached and the directory stays in
  // place.
  EXPECT_EQ(failure->message, "failed to remove stale socket " + path);
  EXPECT_EQ(failure->causes, std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(BindSocketTest, DanglingSymlinkIsLeftAndBindFails) {
  const std::string path = dir_ + "/csi.sock";
  fs::create_symlink(dir_ + "/nowhere", path);
  const auto failure = bind(path);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "failed to bind " + path);
  // The dangling link is not removed. Bind then finds the path taken and reports "Address already
  // in use" (98), and the link survives.
  EXPECT_EQ(failure->causes, std::vector<std::string>{"Address already in use (os error 98)"});
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
}

TEST_F(BindSocketTest, PathMustFitInTheSocketAddress) {
  const auto path_of_length = [this](std::size_t length) {
    // Builds a path of exactly `length` bytes: the directory, one slash, then filler. For example,
    // a 20-byte dir_ and a length of 107 give 86 's' characters.
    return dir_ + "/" + std::string(length - dir_.size() - 1, 's');
  };
  // At least one filler character has to fit in 107 bytes; otherwise length - dir_.size() - 1
  // would be zero or wrap around.
  if (dir_.size() + 2 > 107) GTEST_SKIP() << "temp dir too long for this test";

  // On Linux sun_path holds 108 bytes, so 107 characters plus the terminating zero is the longest
  // path that fits.
  const std::string longest = path_of_length(107);
  expect_binds(longest);

  const std::string too_long = path_of_length(108);
  const auto failure = bind(too_long);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "failed to bind " + too_long);
  // An over-long path is reported with a fixed text rather than an OS error string.
  EXPECT_EQ(failure->causes, std::vector<std::string>{"path must be shorter than SUN_LEN"});
}

TEST_F(BindSocketTest, ParentThatIsAFileFailsDirectoryCreation) {
  const std::string parent = dir_ + "/not-a-dir";
  write_file(parent);
  // A file as the direct parent and a file as a farther ancestor must both stop directory
  // creation. The message names the socket's own directory, not the file that blocked it.
  for (const std::string& socket_dir : {parent, parent + "/sub"}) {
    SCOPED_TRACE(socket_dir);
    const auto failure = bind(socket_dir + "/csi.sock");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "failed to create socket directory " + socket_dir);
    ASSERT_EQ(failure->causes.size(), 1u);
    // Only the shape of an os_error_text string is checked, because the errno depends on which
    // level of the path meets the file.
    EXPECT_TRUE(std::regex_match(failure->causes[0], std::regex(R"([A-Z].* \(os error [0-9]+\))")))
        << failure->causes[0];
  }
}

}  // namespace
}  // namespace orvex
