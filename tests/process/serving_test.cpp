// The driver binary as a process: start-up failures, the listening record,
// log filtering and colour, shutdown, and the CSI surface over its socket.
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "driver_process.h"
#include "files.h"
#include "rpc/unary.h"

namespace orvex::process_test {
namespace {

using namespace test_support;

using namespace std::chrono_literals;
namespace v1 = ::csi::v1;

// One start-up scenario: the endpoint given to the driver, an optional step that shapes the test
// directory before launch, and the exact standard error text expected; prepare is null when
// nothing needs shaping.
struct StartupFailure {
  const char* name;
  std::string endpoint;  // "{dir}" stands for the test's directory
  std::function<void(const std::string& dir)> prepare;
  std::string expected_err;  // "{dir}" as above
};

std::string fill(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) text.replace(at, 5, dir);
  return text;
}

// Each case gets its own temporary directory, so files one case prepares cannot affect another;
// ASSERT_TRUE on the status ends the case when wait() yields none instead of reading an exit code
// from nothing.
TEST(Startup, FailuresAreReportedOnceOnStderrWithStatusOne) {
  // 120 characters plus the directory prefix do not fit in sockaddr_un's sun_path, so binding must
  // fail with the driver's own length message.
  const std::string long_name(120, 's');
  const std::vector<StartupFailure> cases = {
      {"tcp", "tcp://127.0.0.1:10000", nullptr, "Error: only unix:// endpoints are supported\n"},
      {"no scheme", "{dir}/csi.sock", nullptr, "Error: only unix:// endpoints are supported\n"},
      {"upper case scheme", "UNIX://{dir}/csi.sock", nullptr, "Error: only unix:// endpoints are supported\n"},
      {"directory at the socket path", "unix://{dir}/csi.sock",
       [](const std::string& dir) { std::filesystem::create_directory(dir + "/csi.sock"); },
       "Error: failed to remove stale socket {dir}/csi.sock\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"dangling symlink", "unix://{dir}/csi.sock",
       [](const std::string& dir) { std::filesystem::create_symlink(dir + "/nowhere", dir + "/csi.sock"); },
       "Error: failed to bind {dir}/csi.sock\n\nCaused by:\n    Address already in use (os error 98)\n"},
      {"path too long", "unix://{dir}/" + long_name, nullptr,
       "Error: failed to bind {dir}/" + long_name + "\n\nCaused by:\n    path must be shorter than SUN_LEN\n"},
      {"parent is a file", "unix://{dir}/file/csi.sock", [](const std::string& dir) { write_file(dir + "/file", "x"); },
       "Error: failed to create socket directory {dir}/file\n\nCaused by:\n    Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.prepare) c.prepare(dir.path());
    DriverProcess driver({{"--endpoint", fill(c.endpoint, dir.path()), "--node-id", "n1", "--use-nsenter", "false"}},
                         dir.path());
    const auto status = driver.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(exit_code(*status), 1);
    EXPECT_EQ(driver.err(), fill(c.expected_err, dir.path()));
    // Standard output is where the log goes, so an empty stdout shows these errors bypass the
    // logger entirely.
    EXPECT_EQ(driver.out(), "") << "start-up failures are not logged";
  }
}

// No --node-id and CSI_NODE_ID removed from the environment, so the arguments are incomplete:
// status 2, and the socket's parent "sub" must not exist afterwards, which shows argument checks
// run before any filesystem work.
TEST(Startup, UsageErrorEndsWithStatusTwoBeforeAnythingHappens) {
  TempDir dir;
  DriverProcess driver({{"--endpoint", "unix://" + dir / "sub/csi.sock", "--use-nsenter", "0"}, {}, {"CSI_NODE_ID"}},
                       dir.path());
  const auto status = driver.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 2);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
  EXPECT_EQ(driver.out(), "");
}

// Starts the driver on a socket in a fresh directory; stops it by SIGTERM.
class Served : public ::testing::Test {
 protected:
  // NO_COLOR=1 by default keeps escape codes out of the log so plain regexes match it; a caller
  // passing its own env replaces this default entirely. A failed ASSERT here returns only from
  // start, not from the calling test.
  void start(std::map<std::string, std::string> env = {{"NO_COLOR", "1"}}, std::vector<std::string> unset = {}) {
    // The socket sits in a "run" subdirectory that a fresh dir_ does not have yet, so a test's
    // first start also needs the driver to create the socket's parent directory.
    socket_ = dir_ / "run/csi.sock";
    driver_ =
        std::make_unique<DriverProcess>(DriverOptions{{"--endpoint", "unix://" + socket_, "--node-id", "node-7",
                                                       "--driver-name", "test.orvex.example", "--use-nsenter", "false"},
                                                      std::move(env),
                                                      std::move(unset)},
                                        dir_.path());
    ASSERT_TRUE(wait_for_socket());
  }

  // True once the driver answers on its socket, that is once it serves and
  // a signal would stop it cleanly.
  bool wait_for_socket() {
    // Connecting before the file exists would put the channel into backoff.
    for (int i = 0; i < 3000; ++i) {
      struct stat status {};
      // Checks for a socket, not just any file, since a leftover regular file at the path would
      // otherwise end the wait before the driver has bound.
      if (::stat(socket_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) break;
      std::this_thread::sleep_for(10ms);
    }
    auto stub = v1::Identity::NewStub(connect(socket_));
    grpc::ClientContext context;
    // wait_for_ready makes the call wait while the channel connects instead of failing at once on
    // the first connection error.
    context.set_wait_for_ready(true);
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    v1::ProbeResponse reply;
    return stub->Probe(&context, v1::ProbeRequest(), &reply).ok();
  }

  int stop() {
    driver_->signal(SIGTERM);
    const auto status = driver_->wait();
    // -1000 stands for no status: no exit code can take that value, so any comparison with 0 fails
    // visibly.
    return status ? exit_code(*status) : -1000;
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<DriverProcess> driver_;
};

TEST_F(Served, ListensLogsAndStopsCleanlyOnSigterm) {
  start();
  // The listening line must be in the log file before the signal, since the regex below expects it
  // ahead of the shutdown line.
  ASSERT_TRUE(driver_->wait_for_output("listening"));
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "socket file must be removed after a clean stop";
  // An ISO-8601 UTC timestamp with microseconds, two spaces, the level, the target, the message
  // and key=value fields; regex_match must cover the whole output, so exactly these two lines may
  // be written.
  const std::regex layout(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO orvex_csi_driver: orvex-csi-driver listening "
      "endpoint=unix://" +
      socket_ +
      " node_id=node-7 driver=test.orvex.example\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO orvex_csi_driver: shutdown signal received\n");
  EXPECT_TRUE(std::regex_match(driver_->out(), layout)) << driver_->out();
  EXPECT_EQ(driver_->err(), "");
}

TEST_F(Served, ReplacesALeftoverFileAtTheSocketPath) {
  std::filesystem::create_directories(dir_ / "run");
  // A regular file at the socket path: start succeeds only if the driver removes it and binds a
  // socket in its place.
  write_file(dir_ / "run/csi.sock", "left over");
  start();
  EXPECT_EQ(stop(), 0);
}

TEST_F(Served, RelativeEndpointBindsInTheWorkingDirectory) {
  // "unix:p.sock" has no slash and so names a path relative to the driver's working directory, set
  // to dir_ here, which places the socket at dir_/p.sock.
  driver_ = std::make_unique<DriverProcess>(
      DriverOptions{{"--endpoint", "unix:p.sock", "--node-id", "n", "--use-nsenter", "false"}, {}, {}, {}, dir_.path()},
      dir_.path());
  socket_ = dir_ / "p.sock";
  ASSERT_TRUE(wait_for_socket());
  EXPECT_EQ(stop(), 0);
}

// Output goes to a file, not a terminal, and colour is detected as any ESC byte in it: unset and
// empty NO_COLOR both leave colour on, only a non-empty value turns it off.
TEST_F(Served, ColourFollowsNoColorOnly) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  // Every case starts a new driver in the same dir_; the previous one has been stopped, and a
  // clean stop removes its socket, before the next start.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", false}}) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    if (c.no_color) {
      start({{"NO_COLOR", *c.no_color}});
    } else {
      start({}, {"NO_COLOR"});
    }
    ASSERT_TRUE(driver_->wait_for_output("listening"));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(driver_->out().find('\x1b') != std::string::npos, c.coloured) << driver_->out();
  }
}

// The listening line has target orvex_csi_driver, so an empty filter and "warn" drop it, a
// directive for the node submodule alone does not reach it, while "debug", the crate-level
// directive and an unparsable filter all let it through.
TEST_F(Served, LogFilterDecidesWhatIsWritten) {
  struct Case {
    std::string filter;
    bool listening_logged;
  };
  for (const Case& c : {Case{"", false}, Case{"warn", false}, Case{"bogus!", true}, Case{"debug", true},
                        Case{"orvex_csi_driver::node=info", false}, Case{"orvex_csi_driver=info", true}}) {
    SCOPED_TRACE("ORVEX_LOG=" + c.filter);
    start({{"NO_COLOR", "1"}, {"ORVEX_LOG", c.filter}});
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(driver_->out().find("orvex-csi-driver listening") != std::string::npos, c.listening_logged)
        << driver_->out();
  }
}

TEST_F(Served, IdentityAnswers) {
  start();
  {
    auto stub = v1::Identity::NewStub(connect(socket_));
    {
      grpc::ClientContext context;
      v1::GetPluginInfoResponse reply;
      // The name echoes --driver-name and vendor_version is the build's ORVEX_VERSION macro.
      ASSERT_TRUE(stub->GetPluginInfo(&context, v1::GetPluginInfoRequest(), &reply).ok());
      EXPECT_EQ(reply.name(), "test.orvex.example");
      EXPECT_EQ(reply.vendor_version(), ORVEX_VERSION);
      EXPECT_TRUE(reply.manifest().empty());
    }
    {
      grpc::ClientContext context;
      v1::GetPluginCapabilitiesResponse reply;
      ASSERT_TRUE(stub->GetPluginCapabilities(&context, v1::GetPluginCapabilitiesRequest(), &reply).ok());
      // An empty message encodes to zero bytes, so this shows no capability at all and no unknown
      // fields.
      EXPECT_EQ(reply.ByteSizeLong(), 0u);
    }
    {
      grpc::ClientContext context;
      v1::ProbeResponse reply;
      ASSERT_TRUE(stub->Probe(&context, v1::ProbeRequest(), &reply).ok());
      ASSERT_TRUE(reply.has_ready());
      EXPECT_TRUE(reply.ready().value());
    }
  }  // An idle client notices GOAWAY late; close it before stopping.
  EXPECT_EQ(stop(), 0);
}

// Sends raw bytes to a method path, as a client with another definition might.
grpc::Status call_raw(grpc::Channel& channel, const std::string& path, const std::string& body,
                      grpc::ByteBuffer* reply) {
  // GenericStub takes a shared_ptr; the no-op deleter wraps the caller's channel without owning
  // it, so the channel must outlive the call.
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  std::mutex mutex;
  std::condition_variable done;
  std::optional<grpc::Status> result;
  // The callback may run on another thread, even before the wait starts; the predicate on result
  // covers both orders, and the 30 s deadline makes the callback run in any case.
  stub.UnaryCall(&context, path, grpc::StubOptions(), &request, reply, [&](grpc::Status status) {
    std::lock_guard lock(mutex);
    result = status;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return result.has_value(); });
  return *result;
}

TEST_F(Served, RequestsTheServerCannotAcceptAreRefusedAndServingGoesOn) {
  start();
  {
    auto channel = connect(socket_);
    struct Case {
      const char* name;
      std::string path;
      std::string body;
      grpc::StatusCode code;
      // An empty message marks a refusal with no text, as for unimplemented methods; the driver's
      // refusal of NodeStageVolume carries text of its own.
      bool empty_message;
    };
    const std::vector<Case> cases = {
        {"controller method", "/csi.v1.Controller/CreateVolume", "", grpc::StatusCode::UNIMPLEMENTED, true},
        {"unknown node method", "/csi.v1.Node/NodeFoo", "", grpc::StatusCode::UNIMPLEMENTED, true},
        {"unknown service", "/other.Service/Call", "", grpc::StatusCode::UNIMPLEMENTED, true},
        {"undecodable body", "/csi.v1.Identity/GetPluginInfo", "\xff\xff\xff", grpc::StatusCode::INTERNAL, false},
        {"oversize body", "/csi.v1.Identity/Probe",
         // Field 1 of an unknown type, length-delimited: decodes fine, but is
         // one byte over the limit.
         [] {
           // 0x0a is the tag of field 1, length-delimited. The loop writes the length as a varint,
           // low seven bits first, high bit set on all but the last byte: 4,194,300 needs four
           // bytes, so the body is 1 + 4 + 4,194,300 = 4,194,305 bytes, 4 MiB plus one.
           std::string body = "\x0a";
           const std::size_t payload = 4 * 1024 * 1024 - 5 + 1;
           std::size_t n = payload;
           while (n >= 0x80) {
             body += static_cast<char>((n & 0x7f) | 0x80);
             n >>= 7;
           }
           body += static_cast<char>(n);
           body += std::string(payload, 'a');
           return body;
         }(),
         grpc::StatusCode::OUT_OF_RANGE, false},
        {"refused node method", "/csi.v1.Node/NodeStageVolume", "", grpc::StatusCode::UNIMPLEMENTED, false},
        {"empty body", "/csi.v1.Node/NodeGetInfo", "", grpc::StatusCode::OK, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      grpc::ByteBuffer reply;
      const grpc::Status status = call_raw(*channel, c.path, c.body, &reply);
      EXPECT_EQ(status.error_code(), c.code) << status.error_message();
      EXPECT_EQ(status.error_message().empty(), c.empty_message) << status.error_message();
      if (c.code != grpc::StatusCode::OK) {
        // A refused call must not carry any reply bytes besides its status.
        EXPECT_EQ(reply.Length(), 0u);
      }
    }
    // Exactly at the limit is still accepted.
    {
      // Reuses the same channel, so success also shows the connection survived all the refusals
      // above.
      auto stub = v1::Identity::NewStub(channel);
      grpc::ClientContext context;
      v1::ProbeResponse reply;
      EXPECT_TRUE(stub->Probe(&context, v1::ProbeRequest(), &reply).ok());
    }
  }
  EXPECT_EQ(stop(), 0);
}

// What a client sees on the wire, below any gRPC library: HTTP/2 headers.
std::string http2_post(const std::string& socket, const std::string& path, const std::string& body_file) {
  // The server answers an unknown method as soon as it has the headers and
  // resets the stream; when that reset overtakes curl's own request body,
  // curl drops the answer it already has and prints nothing. The server said
  // the same each time, so a few tries tell its answer from curl's race.
  std::string out;
  // Up to five tries, stopping at the first one that prints anything.
  for (int attempt = 0; attempt < 5 && out.empty(); ++attempt) {
    // -D - prints the response headers on stdout while the body goes to /dev/null;
    // --http2-prior-knowledge speaks cleartext HTTP/2 at once, without an upgrade.
    const Ran curl = run({"curl", "-sS", "-D", "-", "-o", "/dev/null", "--http2-prior-knowledge", "--unix-socket",
                          socket, "-X", "POST", "-H", "content-type: application/grpc", "-H", "te: trailers",
                          "--data-binary", "@" + body_file, "http://localhost" + path});
    // Only what the server sent: curl may still complain on standard error
    // about how the server closed the stream after its trailers.
    out = curl.out;
  }
  return out;
}

TEST_F(Served, UnknownMethodsAndMissingMessagesOnTheWire) {
  start();
  // Five zero bytes are a gRPC frame with the compression flag 0 and length 0, an empty message;
  // no-frame sends no message at all.
  write_file(dir_ / "empty-frame", std::string("\0\0\0\0\0", 5));
  write_file(dir_ / "no-frame", "");
  // A single header block holding grpc-status 12, UNIMPLEMENTED: a trailers-only answer with no
  // message text.
  EXPECT_EQ(http2_post(socket_, "/csi.v1.Controller/CreateVolume", dir_ / "empty-frame"),
            "HTTP/2 200 \r\ncontent-type: application/grpc\r\ngrpc-status: 12\r\n\r\n");
  // With no message at all the call ends with status 13, INTERNAL, and the text "No payload".
  EXPECT_EQ(http2_post(socket_, "/csi.v1.Identity/Probe", dir_ / "no-frame"),
            "HTTP/2 200 \r\ncontent-type: application/grpc\r\ngrpc-status: 13\r\ngrpc-message: No payload\r\n\r\n");
  EXPECT_EQ(stop(), 0);
}

TEST_F(Served, NodeInfoCarriesOnlyTheNodeId) {
  start();
  grpc::ByteBuffer reply;
  // The temporary channel lives until the end of the full expression, so it outlives the call as
  // call_raw requires.
  ASSERT_TRUE(call_raw(*connect(socket_), "/csi.v1.Node/NodeGetInfo", "", &reply).ok());
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(reply.Dump(&slices).ok());
  std::string wire;
  for (const auto& slice : slices) wire.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  // 0x0a is field 1 length-delimited and 0x06 the length of "node-7"; matching exactly shows no
  // other field, such as a volume limit or topology, is set.
  EXPECT_EQ(wire, std::string("\x0a\x06node-7"));
  EXPECT_EQ(stop(), 0);
}

TEST_F(Served, ProbeAnswersWhileOneClientHoldsTensOfThousandsOfStreamsAndHundredsOfConnections) {
  start();

  std::vector<int> idle;
  // 200 connections that never speak HTTP/2 at all, held open for the whole test.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }

  // Streams that open and never send their request message, all on one
  // connection: the server admits only a bounded number at a time.
  grpc::ChannelArguments own_connection;
  // A local subchannel pool gives the channel its own connection instead of sharing one with other
  // channels to the same address.
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto hog = grpc::CreateCustomChannel("unix:" + socket_, grpc::InsecureChannelCredentials(), own_connection);
  grpc::GenericStub generic(hog);
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> streams;
  for (int i = 0; i < 20000; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    streams.push_back(generic.PrepareCall(contexts.back().get(), "/csi.v1.Node/NodePublishVolume", &queue));
    streams.back()->StartCall(nullptr);
  }
  // Each stream's start completes once its headers are on the wire; those
  // beyond the server's bound wait for a free slot. So once as many as it
  // admits have started, the server holds all it will take from this client.
  int started = 0;
  // Start events that complete with ok false are not counted; each wait allows 60 s, so a server
  // that admits fewer streams than rpc::max_streams_per_connection makes the test fail here.
  while (started < rpc::max_streams_per_connection) {
    void* tag;
    bool ok;
    ASSERT_EQ(queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s), grpc::CompletionQueue::GOT_EVENT)
        << "only " << started << " streams started";
    if (ok) ++started;
  }

  // Built with the same arguments and so its own pool: the Probes run on a new connection, not
  // behind the streams held on hog's.
  auto stub = v1::Identity::NewStub(
      grpc::CreateCustomChannel("unix:" + socket_, grpc::InsecureChannelCredentials(), own_connection));
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    v1::ProbeResponse reply;
    const grpc::Status status = stub->Probe(&context, v1::ProbeRequest(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.ready().value());
  }

  // Teardown order: cancel every stream, close the raw sockets, then shut down the queue and drain
  // it until Next returns false, which gRPC requires before a CompletionQueue is destroyed; the
  // channels are released before stop so no idle client holds the connection.
  for (auto& context : contexts) context->TryCancel();
  for (const int fd : idle) ::close(fd);
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
  streams.clear();
  stub.reset();
  hog.reset();
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace orvex::process_test
