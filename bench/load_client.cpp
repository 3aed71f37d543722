// Load tools against a running driver, for the scripts beside this file.
//
//   orvex_load overload SOCKET DIR COUNT
//     COUNT publishes whose mounts never appear (their callers give up after
//     5 s), then one good publish; prints the good publish's latency.
//   orvex_load hostile SOCKET SECONDS [PARTS]
//     idle connections, 20,000 streams that never send a body, parallel
//     4 MiB requests, garbage bytes and calls cut off mid-way, while Probe is
//     called every 10 ms; prints Probe's latency percentiles and failures.
//   orvex_load stress SOCKET DIR SECONDS CLIENTS TARGETS
//     CLIENTS threads publish and unpublish DIR/t/00.. at random for SECONDS,
//     each publish with a fate drawn for its target (mounts at once, a moment
//     later, never, or systemd refuses the unit); prints the count of each
//     outcome code per operation. The fate is only drawn: a publish of a
//     target that is mounted already starts no unit, and another client may
//     draw again for the same target before the unit starts.
//   orvex_load sweep SOCKET DIR TARGETS
//     unpublishes every target once, waiting for the driver to answer first;
//     prints the outcome codes.
//   orvex_load budget SOCKET DIR COUNT BYTES
//     COUNT publishes of about BYTES each at once, each on its own connection
//     and for a target of its own that mounts at once; prints how each was
//     answered (OK, the budget's own refusal, anything else) and how many
//     units the stand-in started.
//   orvex_load queued SOCKET DIR COUNT BYTES
//     a publish whose unit never returns holds its target; COUNT publishes of
//     about BYTES each then queue for it with callers that give up after 1 s;
//     meanwhile and after, Probe and a publish of another target must answer.
//     Prints their latencies and failures.
//
// The stand-in for systemd-run reads the fate of each target from
// $STANDIN_DIR/mode.<target's last component>; the scripts set that up.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "csi.grpc.pb.h"

namespace {

namespace v1 = ::csi::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<grpc::Channel> channel(const std::string& socket, bool own_connection = false) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxSendMessageSize(64 * 1024 * 1024);
  // Channels with the same arguments share one connection unless told not to.
  if (own_connection) arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), arguments);
}

v1::NodePublishVolumeRequest publish_request(const std::string& volume, const std::string& target) {
  v1::NodePublishVolumeRequest request;
  request.set_volume_id(volume);
  request.set_target_path(target);
  request.mutable_volume_capability()->mutable_mount();
  (*request.mutable_volume_context())["bucketName"] = "bench";
  return request;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int overload(const std::string& socket, const std::string& dir, int count) {
  auto stub = v1::Node::NewStub(channel(socket));
  struct Call {
    grpc::ClientContext context;
    v1::NodePublishVolumeRequest request;
    v1::NodePublishVolumeResponse reply;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    const std::string name = "never-" + std::to_string(i);
    std::ofstream(dir + "/standin/mode." + name) << "never\n";
    call->request = publish_request("vol-" + name, dir + "/" + name);
    call->context.set_deadline(std::chrono::system_clock::now() + 5s);
    stub->async()->NodePublishVolume(&call->context, &call->request, &call->reply, [&](grpc::Status) {
      std::lock_guard lock(mutex);
      ++answered;
      done.notify_all();
    });
    calls.push_back(std::move(call));
  }
  std::this_thread::sleep_for(1s);
  std::ofstream(dir + "/standin/mode.good") << "now\n";
  grpc::ClientContext context;
  v1::NodePublishVolumeResponse reply;
  const auto start = Clock::now();
  const grpc::Status status = stub->NodePublishVolume(&context, publish_request("vol-good", dir + "/good"), &reply);
  const double latency = seconds_since(start);
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered == count; });
  std::printf("overload: %d publishes that never mount, then one good publish: %s in %.2f s\n", count,
              status.ok() ? "OK" : status.error_message().c_str(), latency);
  return status.ok() ? 0 : 1;
}

int raw_connect(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `parts` picks the kinds of abuse by name (all of them when empty), so
// that each one's share of the memory can be told apart.
int hostile(const std::string& socket, int seconds, const std::string& parts) {
  auto wanted = [&parts](const char* part) { return parts.empty() || parts.find(part) != std::string::npos; };
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;

  // Probe, measured throughout.
  std::vector<double> probe_ms;
  int probe_failures = 0;
  threads.emplace_back([&] {
    auto stub = v1::Identity::NewStub(channel(socket, true));
    while (!stop) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 5s);
      v1::ProbeResponse reply;
      const auto start = Clock::now();
      const grpc::Status status = stub->Probe(&context, v1::ProbeRequest(), &reply);
      if (status.ok() && reply.ready().value()) {
        probe_ms.push_back(seconds_since(start) * 1000);
      } else {
        if (probe_failures++ == 0) std::fprintf(stderr, "first Probe failure: %s\n", status.error_message().c_str());
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  // Hundreds of idle connections.
  std::vector<int> idle;
  for (int i = 0; i < 500 && wanted("idle"); ++i) {
    const int fd = raw_connect(socket);
    if (fd >= 0) idle.push_back(fd);
  }

  // 20,000 streams on one connection that never send a body.
  auto open_channel = channel(socket, true);
  grpc::GenericStub generic(open_channel);
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<grpc::ClientContext>> open_contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> open_streams;
  for (int i = 0; i < 20000 && wanted("streams"); ++i) {
    auto context = std::make_unique<grpc::ClientContext>();
    open_streams.push_back(generic.PrepareCall(context.get(), "/csi.v1.Node/NodePublishVolume", &queue));
    open_streams.back()->StartCall(reinterpret_cast<void*>(1));
    open_contexts.push_back(std::move(context));
  }
  std::thread drain_queue([&] {
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
  });

  // Parallel requests of nearly 4 MiB, each on its own connection.
  for (int t = 0; t < 32 && wanted("big"); ++t) {
    threads.emplace_back([&, t] {
      auto stub = v1::Node::NewStub(channel(socket, true));
      auto request = publish_request("vol-big-" + std::to_string(t), "/nonexistent/big-" + std::to_string(t));
      (*request.mutable_volume_context())["endpointUrl"] = std::string(4 * 1024 * 1024 - 1024, 'e');
      while (!stop) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        v1::NodePublishVolumeResponse reply;
        stub->NodePublishVolume(&context, request, &reply);
      }
    });
  }

  // Garbage bytes, and connections dropped after part of a call.
  if (wanted("garbage"))
    threads.emplace_back([&] {
      std::mt19937 random(7);
      std::string garbage(64 * 1024, '\0');
      while (!stop) {
        for (char& c : garbage) c = static_cast<char>(random());
        const int fd = raw_connect(socket);
        if (fd < 0) continue;
        [[maybe_unused]] auto written = ::write(fd, garbage.data(), garbage.size());
        ::close(fd);
      }
    });
  if (wanted("cut"))
    threads.emplace_back([&] {
      auto request = publish_request("vol-cut", "/nonexistent/cut");
      (*request.mutable_volume_context())["endpointUrl"] = std::string(1024 * 1024, 'c');
      while (!stop) {
        auto stub = v1::Node::NewStub(channel(socket, true));
        grpc::ClientContext context;
        v1::NodePublishVolumeResponse reply;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        stub->async()->NodePublishVolume(&context, &request, &reply, [&](grpc::Status) {
          std::lock_guard lock(mutex);
          finished = true;
          done.notify_all();
        });
        std::this_thread::sleep_for(2ms);
        context.TryCancel();
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
      }
    });

  std::this_thread::sleep_until(end);
  stop = true;
  for (auto& thread : threads) thread.join();
  for (auto& context : open_contexts) context->TryCancel();
  for (const int fd : idle) ::close(fd);
  open_streams.clear();
  queue.Shutdown();
  drain_queue.join();

  std::sort(probe_ms.begin(), probe_ms.end());
  auto percentile = [&](double p) {
    return probe_ms.empty() ? 0.0
                            : probe_ms[std::min(probe_ms.size() - 1,
                                                static_cast<std::size_t>(p * static_cast<double>(probe_ms.size())))];
  };
  std::printf(
      "hostile: %zu idle connections, %zu open streams; Probe answered %zu, failed %d; "
      "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      idle.size(), open_contexts.size(), probe_ms.size(), probe_failures, percentile(0.5), percentile(0.99),
      probe_ms.empty() ? 0.0 : probe_ms.back());
  return probe_failures == 0 && !probe_ms.empty() ? 0 : 1;
}

const char* code_name(grpc::StatusCode code) {
  static const char* const names[] = {"OK",
                                      "CANCELLED",
                                      "UNKNOWN",
                                      "INVALID_ARGUMENT",
                                      "DEADLINE_EXCEEDED",
                                      "NOT_FOUND",
                                      "ALREADY_EXISTS",
                                      "PERMISSION_DENIED",
                                      "RESOURCE_EXHAUSTED",
                                      "FAILED_PRECONDITION",
                                      "ABORTED",
                                      "OUT_OF_RANGE",
                                      "UNIMPLEMENTED",
                                      "INTERNAL",
                                      "UNAVAILABLE",
                                      "DATA_LOSS",
                                      "UNAUTHENTICATED"};
  const auto index = static_cast<std::size_t>(code);
  return index < std::size(names) ? names[index] : "?";
}

std::string target_name(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "t%02d", index);
  return name;
}

// Outcome codes per operation, shared by the client threads.
class Outcomes {
 public:
  void add(const std::string& operation, grpc::StatusCode code) {
    const std::lock_guard lock(mutex_);
    ++counts_[operation][code_name(code)];
  }
  long total() {
    const std::lock_guard lock(mutex_);
    long n = 0;
    for (const auto& [operation, codes] : counts_)
      for (const auto& [code, count] : codes) n += count;
    return n;
  }
  void print(const char* indent) {
    const std::lock_guard lock(mutex_);
    for (const auto& [operation, codes] : counts_) {
      std::printf("%s%s:", indent, operation.c_str());
      const char* separator = " ";
      for (const auto& [code, count] : codes) {
        std::printf("%s%s %ld", separator, code.c_str(), count);
        separator = ", ";
      }
      std::printf("\n");
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, long>> counts_;
};

int stress(const std::string& socket, const std::string& dir, int seconds, int clients, int targets) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto shared = channel(socket);
  Outcomes outcomes;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = v1::Node::NewStub(shared);
      std::mt19937 random(static_cast<unsigned>(1000 + c));
      while (Clock::now() < end) {
        const std::string name = target_name(static_cast<int>(random() % static_cast<unsigned>(targets)));
        const std::string target = dir + "/t/" + name;
        grpc::ClientContext context;
        // Longer than a publish whose mount never appears, so that the
        // driver's answer is what gets counted.
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        grpc::Status status;
        std::string operation;
        if (random() % 100 < 55) {
          // Fates drawn per publish: 55% at once, 25% late, 15% refused, 5% never.
          const auto draw = random() % 100;
          const char* fate = draw < 55 ? "now" : draw < 80 ? "late" : draw < 95 ? "fail" : "never";
          std::ofstream(dir + "/standin/mode." + name) << fate << "\n";
          v1::NodePublishVolumeResponse reply;
          status = stub->NodePublishVolume(&context, publish_request("vol-" + name, target), &reply);
          operation = std::string("publish, fate ") + fate;
        } else {
          v1::NodeUnpublishVolumeRequest request;
          request.set_volume_id("vol-" + name);
          request.set_target_path(target);
          v1::NodeUnpublishVolumeResponse reply;
          status = stub->NodeUnpublishVolume(&context, request, &reply);
          operation = "unpublish";
        }
        // A caller that gives up is told apart from a driver that answers
        // DEADLINE_EXCEEDED itself.
        if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
            std::chrono::system_clock::now() >= context.deadline())
          operation += " (caller gave up after 60 s)";
        outcomes.add(operation, status.error_code());
        // A driver that is down (killed, restarting) is retried gently.
        if (status.error_code() == grpc::StatusCode::UNAVAILABLE) std::this_thread::sleep_for(200ms);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("operations: %ld in %d s by %d clients over %d targets\n", outcomes.total(), seconds, clients, targets);
  outcomes.print("  ");
  return 0;
}

int sweep(const std::string& socket, const std::string& dir, int targets) {
  auto stub = v1::Node::NewStub(channel(socket));
  Outcomes outcomes;
  for (int t = 0; t < targets; ++t) {
    const std::string name = target_name(t);
    v1::NodeUnpublishVolumeRequest request;
    request.set_volume_id("vol-" + name);
    request.set_target_path(dir + "/t/" + name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    context.set_wait_for_ready(true);
    v1::NodeUnpublishVolumeResponse reply;
    const grpc::Status status = stub->NodeUnpublishVolume(&context, request, &reply);
    outcomes.add("final unpublish", status.error_code());
    if (!status.ok()) std::fprintf(stderr, "final unpublish of %s: %s\n", name.c_str(), status.error_message().c_str());
  }
  outcomes.print("");
  return 0;
}

}  // namespace

v1::NodePublishVolumeRequest padded_request(const std::string& volume, const std::string& target,
                                            std::size_t bytes) {
  auto request = publish_request(volume, target);
  // An attribute the driver ignores carries the bulk.
  (*request.mutable_volume_context())["padding"] = std::string(bytes, 'p');
  return request;
}

int launches(const std::string& dir) {
  std::ifstream calls(dir + "/standin/calls");
  int count = 0;
  for (std::string line; std::getline(calls, line);) count += line.starts_with("systemd-run\t");
  return count;
}

int budget(const std::string& socket, const std::string& dir, int count, std::size_t bytes) {
  // Mounts that take a moment, so that every request holds its share of the
  // budget while the others arrive.
  std::ofstream(dir + "/standin/mode") << "late\n";
  Outcomes outcomes;
  std::mutex mutex;
  std::map<std::string, int> others;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      auto stub = v1::Node::NewStub(channel(socket, true));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 60s);
      v1::NodePublishVolumeResponse reply;
      const std::string name = "budget-" + std::to_string(i);
      const grpc::Status status =
          stub->NodePublishVolume(&context, padded_request("vol-" + name, dir + "/" + name, bytes), &reply);
      const bool own = status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
                       status.error_message().starts_with("too many large requests");
      outcomes.add(status.ok() ? "OK" : own ? "budget" : "other", status.error_code());
      if (!status.ok() && !own) {
        const std::lock_guard lock(mutex);
        ++others[std::string(code_name(status.error_code())) + " " + status.error_message()];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::printf("budget: %d publishes of %zu bytes at once\n", count, bytes);
  outcomes.print("  ");
  for (const auto& [what, n] : others) std::printf("  other: %d x %s\n", n, what.c_str());
  std::this_thread::sleep_for(1s);  // jobs of calls answered early may still launch
  std::printf("  units started: %d\n", launches(dir));
  return others.empty() ? 0 : 1;
}

int queued(const std::string& socket, const std::string& dir, int count, std::size_t bytes) {
  std::ofstream(dir + "/standin/mode.held") << "hang\n";
  std::ofstream(dir + "/standin/mode.other") << "now\n";
  auto stub = v1::Node::NewStub(channel(socket));
  grpc::ClientContext held_context;
  held_context.set_deadline(std::chrono::system_clock::now() + 5s);
  const auto held_request = publish_request("vol-held", dir + "/held");
  v1::NodePublishVolumeResponse held_reply;
  std::promise<void> held_done;
  stub->async()->NodePublishVolume(&held_context, &held_request, &held_reply,
                                   [&](grpc::Status) { held_done.set_value(); });
  std::this_thread::sleep_for(500ms);

  std::atomic<int> answered = 0;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<v1::NodePublishVolumeRequest>> requests;
  std::vector<std::unique_ptr<v1::NodePublishVolumeResponse>> replies;
  auto queue_stub = v1::Node::NewStub(channel(socket, true));
  for (int i = 0; i < count; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 1s);
    requests.push_back(std::make_unique<v1::NodePublishVolumeRequest>(
        padded_request("vol-held-" + std::to_string(i), dir + "/held", bytes)));
    replies.push_back(std::make_unique<v1::NodePublishVolumeResponse>());
    queue_stub->async()->NodePublishVolume(contexts.back().get(), requests.back().get(), replies.back().get(),
                                           [&](grpc::Status) { ++answered; });
  }
  // Probe and a publish of another target, while the queue is there and after
  // its callers have gone.
  auto identity = v1::Identity::NewStub(channel(socket, true));
  auto other = v1::Node::NewStub(channel(socket, true));
  int failures = 0;
  double worst_probe = 0;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::ProbeResponse reply;
    const auto start = Clock::now();
    const grpc::Status status = identity->Probe(&context, v1::ProbeRequest(), &reply);
    if (!status.ok()) {
      if (failures++ == 0) std::fprintf(stderr, "first Probe failure: %s\n", status.error_message().c_str());
    }
    worst_probe = std::max(worst_probe, seconds_since(start));
    std::this_thread::sleep_for(50ms);
  }
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  v1::NodePublishVolumeResponse reply;
  const auto start = Clock::now();
  const grpc::Status status = other->NodePublishVolume(&context, publish_request("vol-other", dir + "/other"), &reply);
  std::printf("queued: %d publishes of %zu bytes behind a held target, their callers gone after 1 s (%d answered)\n",
              count, bytes, answered.load());
  std::printf("  Probe over 10 s: %d failures, slowest %.3f s\n", failures, worst_probe);
  std::printf("  publish of another target: %s in %.3f s\n", status.ok() ? "OK" : status.error_message().c_str(),
              seconds_since(start));
  held_done.get_future().wait();
  return failures == 0 && status.ok() ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "overload") return overload(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 6 && args[0] == "stress")
    return stress(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
  if (args.size() == 4 && args[0] == "sweep") return sweep(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 5 && args[0] == "budget")
    return budget(args[1], args[2], std::stoi(args[3]), std::stoul(args[4]));
  if (args.size() == 5 && args[0] == "queued")
    return queued(args[1], args[2], std::stoi(args[3]), std::stoul(args[4]));
  // A peer that hangs up on the garbage writer must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  if (args.size() == 3 && args[0] == "hostile") return hostile(args[1], std::stoi(args[2]), "");
  if (args.size() == 4 && args[0] == "hostile") return hostile(args[1], std::stoi(args[2]), args[3]);
  std::fputs(
      "usage: orvex_load overload SOCKET DIR COUNT | hostile SOCKET SECONDS [PARTS]\n"
      "       | stress SOCKET DIR SECONDS CLIENTS TARGETS | sweep SOCKET DIR TARGETS\n"
      "       | budget SOCKET DIR COUNT BYTES | queued SOCKET DIR COUNT BYTES\n",
      stderr);
  return 2;
}
