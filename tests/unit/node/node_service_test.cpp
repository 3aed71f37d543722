// The Node service in process, over a fake host: what reaches the mount layer
// from a request, and how the outcome of a job comes back as a status.
#include "node/node_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sstream>

#include "csi.grpc.pb.h"
#include "fake_host.h"
#include "mounter/unit_name.h"
#include "node/status.h"
#include "test_support.h"

namespace orvex::node {
namespace {

namespace v1 = ::csi::v1;
using test_support::FakeHost;

// Builds the whole Node service over a FakeHost and serves it on an in-process gRPC channel. Each
// test then drives real RPCs while the host only records and scripts commands.
class NodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<FakeHost>();
    // The raw pointer is kept because ownership of the fake moves into the Mounter below. Tests
    // use it to script command results and to read what ran.
    host = fake.get();
    // The table events are taken before the move, while fake still points at the host.
    auto events = fake->table_events();
    // The 50 ms ready timeout makes a mount that never appears end quickly as DEADLINE_EXCEEDED
    // instead of stalling a test.
    auto mounter = std::make_shared<mounter::Mounter>(
        std::move(fake), std::move(events),
        mounter::Mounter::Options{.orvex_path = "/opt/orvex/bin/orvex", .use_nsenter = false,
                                  .ready_timeout = std::chrono::milliseconds(50)});
    // The service shares the fixture's one-worker pool and its metrics, so tests can keep the
    // worker busy and scrape what the service counted.
    service = std::make_unique<NodeService>("node-1", std::move(mounter), pool, &metrics);
    grpc::ServerBuilder builder;
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    // Calls go through an in-process channel, so no port is opened.
    stub = v1::Node::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
    // The launch mounts its target (after systemd-run's five words, the
    // program and the source), as a working mount program would.
    host->on_run("systemd-run", [this](const std::vector<std::string>& argv) { host->add_mount(argv.at(7)); });
  }
  void TearDown() override {
    // Shutdown then Wait drains calls in flight before the stub, server, service and pool members
    // are destroyed in reverse order.
    server->Shutdown();
    server->Wait();
  }

  // A minimal valid publish has a mount capability and a bucketName in the volume context. Tests
  // copy it and change one thing at a time.
  v1::NodePublishVolumeRequest request(const std::string& target) {
    v1::NodePublishVolumeRequest r;
    r.set_volume_id("vol-1");
    r.set_target_path(target);
    r.mutable_volume_capability()->mutable_mount();
    (*r.mutable_volume_context())["bucketName"] = "b";
    return r;
  }
  grpc::Status publish(const v1::NodePublishVolumeRequest& r) {
    grpc::ClientContext context;
    v1::NodePublishVolumeResponse reply;
    return stub->NodePublishVolume(&context, r, &reply);
  }
  grpc::Status unpublish(const std::string& target) {
    grpc::ClientContext context;
    v1::NodeUnpublishVolumeRequest r;
    r.set_volume_id("vol-1");
    r.set_target_path(target);
    v1::NodeUnpublishVolumeResponse reply;
    return stub->NodeUnpublishVolume(&context, r, &reply);
  }

  // Each series of a scrape, to its value.
  std::map<std::string, std::string> scraped() const {
    std::map<std::string, std::string> series;
    std::istringstream in(metrics.exposition());
    for (std::string line; std::getline(in, line);) {
      // Lines starting with # are skipped, and each other line splits at its last space, so a
      // label holding spaces stays in the key; for example a{x="1"} 2 becomes key a{x="1"} with
      // value 2.
      if (!line.empty() && line.front() != '#')
        series[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    return series;
  }

  test_support::TempDir dir;
  // Captures log records so tests can compare the exact lines written.
  test_support::LogCapture logs;
  metrics::Metrics metrics{"test"};
  // One worker, so that a test can hold jobs in the queue behind a busy one.
  rpc::BlockingPool pool{1};
  FakeHost* host = nullptr;
  std::unique_ptr<NodeService> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<v1::Node::Stub> stub;
};

// A mount is read-only when the request's readonly flag is set or its access mode is a reader-only
// one. The flag wins even when paired with a multi-writer mode.
TEST_F(NodeServiceTest, ReadOnlyComesFromTheFlagOrAReaderOnlyAccessMode) {
  using Mode = v1::VolumeCapability::AccessMode;
  struct Case {
    bool flag;
    std::optional<Mode::Mode> mode;
    bool read_only;
  };
  const std::vector<Case> cases = {
      {false, Mode::SINGLE_NODE_READER_ONLY, true},
      {false, Mode::MULTI_NODE_READER_ONLY, true},
      {false, Mode::MULTI_NODE_MULTI_WRITER, false},
      {false, Mode::SINGLE_NODE_WRITER, false},
      {true, std::nullopt, true},
      {false, std::nullopt, false},
      {true, Mode::MULTI_NODE_MULTI_WRITER, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own target, t0 to t6, and n - 1 doubles as the case index in failure
    // messages.
    auto r = request(dir / ("t" + std::to_string(n++)));
    r.set_readonly(c.flag);
    if (c.mode) r.mutable_volume_capability()->mutable_access_mode()->set_mode(*c.mode);
    ASSERT_TRUE(publish(r).ok());
    // --read-only is checked as the last word of the most recent host command, so the decision is
    // read from what was actually launched.
    EXPECT_EQ(host->runs().back().argv.back() == "--read-only", c.read_only) << "case " << n - 1;
  }
}

// A failed launch is reported as INTERNAL with the host's text. Exactly two lines are logged: the
// mounter's launch record, then one ERROR from the node layer.
TEST_F(NodeServiceTest, MountErrorIsLoggedOnceAndMappedToItsCode) {
  host->fail("systemd-run", "systemd-run exited with exit status: 1: no");
  const grpc::Status status = publish(request(dir / "t"));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "host command failed: systemd-run exited with exit status: 1: no");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "INFO orvex_csi_driver::mounter: launching orvex mount volume=vol-1 bucket=b target=" + dir / "t" +
                    " unit=" + mounter::unit_name(dir / "t"),
                "ERROR orvex_csi_driver::node: NodePublishVolume failed volume=vol-1 error=host command failed: "
                "systemd-run exited with exit status: 1: no"}));
}

// When the job itself throws, the status carries the exception text behind a mount or unmount
// prefix. No ERROR record is written, and the target is freed for the next request.
TEST_F(NodeServiceTest, AJobThatThrowsEndsAsInternalWithoutALogRecord) {
  host->on_run("systemd-run", [](const std::vector<std::string>&) { throw std::runtime_error("injected fault"); });
  host->on_run("systemctl", [](const std::vector<std::string>&) { throw std::runtime_error("injected fault"); });
  const grpc::Status published = publish(request(dir / "t"));
  EXPECT_EQ(published.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(published.error_message(), "mount task panicked: injected fault");
  const grpc::Status unpublished = unpublish(dir / "t");
  EXPECT_EQ(unpublished.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(unpublished.error_message(), "unmount task panicked: injected fault");
  for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
  // The target is not left locked: the next request runs.
  host->on_run("systemctl", {});
  // With the systemctl handler emptied the stop succeeds, which shows the earlier throw left the
  // target free.
  EXPECT_TRUE(unpublish(dir / "t").ok());
}

// A request whose caller is gone while it waits behind a busy worker must never reach the host,
// log anything or create its target directory. This holds both when the deadline lapses and when
// the call is cancelled.
TEST_F(NodeServiceTest, AJobWhoseCallerHasGoneBeforeItStartsIsNotRun) {
  struct Case {
    const char* name;
    bool cancel;  // otherwise the deadline passes
  };
  for (const Case c : {Case{"deadline", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    // This occupies the only worker until release is set, so the publish below can only queue.
    pool.submit([done = release.get_future().share()] { done.wait(); });

    grpc::ClientContext context;
    // The deadline case has 100 ms to expire while queued; the cancel case gets 10 s, so only
    // TryCancel can end it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(c.cancel ? 10000 : 100));
    const auto gone = request(dir / "gone");
    v1::NodePublishVolumeResponse reply;
    std::promise<grpc::Status> answered;
    stub->async()->NodePublishVolume(&context, &gone, &reply,
                                     [&answered](grpc::Status status) { answered.set_value(status); });
    if (c.cancel) {
      // Cancelled once it waits for the worker, not before it arrived.
      while (pool.load().queued == 0) std::this_thread::yield();
      context.TryCancel();
    }
    // The caller's non-OK answer arrives while the worker is still held, so it cannot come from
    // running the job.
    EXPECT_NE(answered.get_future().get().error_code(), grpc::StatusCode::OK);
    release.set_value();

    // The single worker takes jobs in order, so this one runs after the
    // abandoned one would have.
    EXPECT_TRUE(publish(request(dir / ("later-" + std::string(c.name)))).ok());
    // No host command, log line or directory may mention the abandoned target.
    for (const auto& run : host->runs()) {
      for (const auto& word : run.argv) EXPECT_EQ(word.find("gone"), std::string::npos) << word;
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("gone"), std::string::npos) << line;
    EXPECT_FALSE(host->has_directory(dir / "gone"));
  }
}

// Walks one target through a refused, timed-out, successful, repeated, unpublished and
// launch-failed publish. It checks the health gauge between steps and every call and failure
// counter at the end.
TEST_F(NodeServiceTest, MetricsCountEveryCallAndFailedPublishAndFollowTheVolumesHealth) {
  const std::string uid = "0f0e6c1a-7b9e-4c8e-9a53-2f0a8d4c6b21";
  // The target follows the pod volume path layout, and the health series takes its pod_uid label
  // from the uid inside it.
  const std::string target = dir / ("pods/" + uid + "/volumes/kubernetes.io~csi/pv-1/mount");
  const std::string health = "orvex_csi_volume_healthy{pod_uid=\"" + uid + "\",volume_id=\"vol-1\"}";
  const auto valid = request(target);
  // umount removes the mount in the fake, so the unpublish below really clears it.
  host->on_run("umount", [&](const std::vector<std::string>&) { host->remove_mount(target); });

  auto block = valid;
  block.mutable_volume_capability()->mutable_block();
  // A block capability is refused as INVALID_ARGUMENT, and the health series already reads 0
  // afterwards.
  EXPECT_EQ(publish(block).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(scraped().at(health), "0");
  auto no_bucket = valid;  // an inline volume must name its bucket
  no_bucket.mutable_volume_context()->erase("bucketName");
  (*no_bucket.mutable_volume_context())["csi.storage.k8s.io/ephemeral"] = "true";
  EXPECT_EQ(publish(no_bucket).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  host->on_run("systemd-run", {});  // the mount never comes
  // With no mount appearing, the ready timeout ends the call as DEADLINE_EXCEEDED and counts it as
  // timed_out.
  EXPECT_EQ(publish(valid).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  host->on_run("systemd-run", [this](const std::vector<std::string>& argv) { host->add_mount(argv.at(7)); });
  ASSERT_TRUE(publish(valid).ok());
  EXPECT_EQ(scraped().at(health), "1");
  ASSERT_TRUE(publish(valid).ok());  // the kubelet's republish of a live mount
  EXPECT_EQ(scraped().at(health), "1");
  ASSERT_TRUE(unpublish(target).ok());
  // Unpublish removes the health series altogether rather than setting it to 0. The failed launch
  // that follows brings it back as 0.
  EXPECT_EQ(scraped().count(health), 0u);
  host->fail("systemd-run", "systemd-run exited with exit status: 1: no");
  EXPECT_EQ(publish(valid).error_code(), grpc::StatusCode::INTERNAL);
  {
    grpc::ClientContext context;
    v1::NodeStageVolumeResponse reply;
    // NodeStageVolume is not served, yet it is still counted under its own method with
    // UNIMPLEMENTED.
    EXPECT_EQ(stub->NodeStageVolume(&context, v1::NodeStageVolumeRequest(), &reply).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }

  const auto all = scraped();
  // Six publishes (block, no bucket, timed out, two OK, launch failed) give a duration count of 6.
  // The two invalid ones count as refused failures, and program_ended and io show 0 without ever
  // occurring.
  const std::map<std::string, std::string> expected = {
      {"orvex_csi_calls_total{code=\"INVALID_ARGUMENT\",method=\"/csi.v1.Node/NodePublishVolume\"}", "2"},
      {"orvex_csi_calls_total{code=\"DEADLINE_EXCEEDED\",method=\"/csi.v1.Node/NodePublishVolume\"}", "1"},
      {"orvex_csi_calls_total{code=\"OK\",method=\"/csi.v1.Node/NodePublishVolume\"}", "2"},
      {"orvex_csi_calls_total{code=\"INTERNAL\",method=\"/csi.v1.Node/NodePublishVolume\"}", "1"},
      {"orvex_csi_calls_total{code=\"OK\",method=\"/csi.v1.Node/NodeUnpublishVolume\"}", "1"},
      {"orvex_csi_calls_total{code=\"UNIMPLEMENTED\",method=\"/csi.v1.Node/NodeStageVolume\"}", "1"},
      {"orvex_csi_call_duration_seconds_count{method=\"/csi.v1.Node/NodePublishVolume\"}", "6"},
      {"orvex_csi_call_duration_seconds_count{method=\"/csi.v1.Node/NodeUnpublishVolume\"}", "1"},
      {"orvex_csi_mount_failures_total{reason=\"refused\"}", "2"},
      {"orvex_csi_mount_failures_total{reason=\"timed_out\"}", "1"},
      {"orvex_csi_mount_failures_total{reason=\"launch_failed\"}", "1"},
      {"orvex_csi_mount_failures_total{reason=\"program_ended\"}", "0"},
      {"orvex_csi_mount_failures_total{reason=\"io\"}", "0"},
      {health, "0"},
  };
  for (const auto& [series, value] : expected) {
    // A missing series prints as (absent) instead of throwing, so every mismatch is reported.
    EXPECT_EQ(all.count(series) ? all.at(series) : "(absent)", value) << series;
  }
}

// to_status bounds the message size clients receive while keeping the error's code, and the cut
// never splits a character.
TEST(StatusMessage, NoTextOutgrowsWhatClientsAcceptAndCodesStay) {
  const std::string long_stderr(20000, 'e');
  const grpc::Status status = to_status(mounter::HostCommand{"systemd-run exited with exit status: 1: " + long_stderr});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // The 32 spare bytes leave room for the ellipsis and byte-count suffix added after the cut.
  EXPECT_LE(status.error_message().size(), max_message_bytes + 32);
  // 20061 is the full text's length: 21 bytes of "host command failed: ", 40 of the systemd-run
  // prefix and the 20000 bytes of stderr.
  EXPECT_TRUE(status.error_message().ends_with("\u2026 (20061 bytes)")) << status.error_message().substr(4000);
  // A cut never splits a character.
  const std::string text = std::string(max_message_bytes - 1, 'a') + "\xC3\xA9" + "tail";
  // The multibyte character placed after max_message_bytes - 1 bytes of a would straddle the
  // bound. The cut therefore backs off to before it, and the suffix reports the uncut length.
  EXPECT_EQ(bounded_message(text), std::string(max_message_bytes - 1, 'a') + "\u2026 (" +
                                       std::to_string(text.size()) + " bytes)");
  // Text within the bound comes back unchanged, with no suffix.
  EXPECT_EQ(bounded_message("short"), "short");
  // A call whose time ran out is the caller's DEADLINE_EXCEEDED, as a mount
  // that did not come in time is.
  const grpc::Status out = to_status(mounter::OutOfTime{"stopping orvex-u"});
  // OutOfTime's text becomes the clause after "while".
  EXPECT_EQ(out.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(out.error_message(), "the call's time ran out while stopping orvex-u");
}

}  // namespace
}  // namespace orvex::node
