/*
 * Turns start-up results into text and a socket. render_failure formats a Failure for standard
 * error, and socket_path_from_endpoint strips the unix scheme. bind_socket prepares the path and
 * returns either a listening descriptor or a Failure whose cause is the OS error text.
 */
#include "main/startup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvex {

std::string render_failure(const Failure& failure) {
  std::string text = "Error: " + failure.message + "\n";
  if (!failure.causes.empty()) {
    text += "\nCaused by:\n";
    for (std::size_t i = 0; i < failure.causes.size(); ++i) {
      text += "    ";
      // Causes are numbered only when there are several: one prints as "    <cause>", two as "
      // 0: a" and "    1: b".
      if (failure.causes.size() > 1) text += std::to_string(i) + ": ";
      text += failure.causes[i] + "\n";
    }
  }
  return text;
}

std::optional<std::string> socket_path_from_endpoint(std::string_view endpoint) {
  for (std::string_view scheme : {"unix://", "unix:"}) {
    if (endpoint.starts_with(scheme)) return std::string(endpoint.substr(scheme.size()));
  }
  return std::nullopt;
}

std::variant<int, Failure> bind_socket(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Failure{"failed to create socket directory " + parent.string(), {os_error_text(error.value())}};
  }

  // Whatever is there (a leftover socket, a file, a link to something) goes;
  // a dangling link is left for bind to report.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && ::unlink(path.c_str()) != 0) {
    return Failure{"failed to remove stale socket " + path, {os_error_text(errno)}};
  }

  const Failure bind_failure{"failed to bind " + path, {}};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep room for a terminating zero, which the zero-initialised address already
  // holds; the length passed to bind counts that byte too.
  if (path.size() >= sizeof address.sun_path) {
    return Failure{bind_failure.message, {"path must be shorter than SUN_LEN"}};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{bind_failure.message, {os_error_text(errno)}};
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0) {
    const int error = errno;
    ::close(fd);
    return Failure{bind_failure.message, {os_error_text(error)}};
  }
  return fd;
}

}  // namespace orvex
