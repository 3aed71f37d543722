#include "main/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "log/log.h"
#include "rpc/unary.h"

namespace orvex {
namespace {

using grpc::experimental::ExternalConnectionAcceptor;

bool is_transient_accept_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

// Accepts connections on our own socket and hands each to the gRPC server,
// so that binding (and each of its failures) stays under our control.
class AcceptLoop {
 public:
  AcceptLoop(int listen_fd, std::unique_ptr<ExternalConnectionAcceptor> sink)
      : listen_fd_(listen_fd), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sink_(std::move(sink)) {
    if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~AcceptLoop() {
    stop();
    ::close(stop_fd_);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Stops accepting and closes the listening socket; open connections stay.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  void run() {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) continue;  // only EINTR can happen here
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (is_transient_accept_error(error)) continue;
        // Typically out of descriptors: say so, and give in-flight calls a
        // moment to free some instead of spinning.
        log::warn(log::Target::driver, "accept failed", {{"error", os_error_text(error)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ExternalConnectionAcceptor::NewConnectionParameters connection;
      connection.listener_fd = listen_fd_;
      connection.fd = fd;
      sink_->HandleNewConnection(&connection);
    }
  }

  const int listen_fd_;
  const int stop_fd_;
  std::unique_ptr<ExternalConnectionAcceptor> sink_;
  std::thread thread_;
};

}  // namespace

std::optional<Failure> serve(int listen_fd, const std::vector<grpc::Service*>& services, ShutdownSignal& signal) {
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(rpc::transport_receive_limit);
  // No client may push the process past its memory limit: streams are
  // bounded per connection (a client beyond the bound waits for a free one),
  // and everything gRPC buffers draws on one quota, under whose pressure it
  // shrinks its windows and stops reading.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, rpc::max_streams_per_connection);
  grpc::ResourceQuota quota("orvex-csi-driver");
  quota.Resize(rpc::transport_memory_quota);
  builder.SetResourceQuota(quota);
  auto sink = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    ::close(listen_fd);
    return Failure{"gRPC server error", {"the gRPC server could not be started"}};
  }

  AcceptLoop accept_loop(listen_fd, std::move(sink));
  signal.arm();
  accept_loop.start();
  signal.wait();

  accept_loop.stop();
  // GOAWAY on every connection; calls in flight, and the jobs behind them,
  // finish and are answered. No deadline: a drain is never cut short.
  server->Shutdown();
  server->Wait();
  return std::nullopt;
}

}  // namespace orvex
