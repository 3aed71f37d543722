// The driver stopped under its mounts: killed, or told to stop while a
// publish is in flight, and the next one taking over.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "node_in_a_box.h"

namespace orvex::e2e {
namespace {

TEST_F(NodeInABox, MountsOutliveAKilledDriverAndTheNextOneAdoptsThem) {
  std::vector<Volume> volumes;
  std::map<std::string, std::string> objects;
  // Each volume gets its own prefix and file content, so a target serving another volume's data
  // would show the wrong text.
  for (int i = 0; i < 3; ++i) {
    objects["vol-" + std::to_string(i) + "/file.txt"] = "volume " + std::to_string(i) + "\n";
    volumes.push_back(volume("pv-survive-" + std::to_string(i), "e2e-survive"));
    volumes.back().context["prefix"] = "vol-" + std::to_string(i);
  }
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-survive", objects));

  Driver& first = start_driver("survive-first");
  {
    auto node = first.node();
    for (const Volume& v : volumes) ASSERT_TRUE(succeeded(publish(*node, v)));
  }
  first.signal(SIGKILL);
  const auto killed = first.wait();
  ASSERT_TRUE(killed) << "the driver did not die";
  // A death by signal is reported as the negative signal number.
  EXPECT_EQ(exit_code(*killed), -SIGKILL);

  // Nobody serves the socket now; the mounts must not care.
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // With the driver dead, the mounts still serve their files, because each one runs in its own
    // unit.
    EXPECT_EQ(read_at(volumes[i].target + "/file.txt"), "volume " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(orvex_units().size(), volumes.size());

  Driver& second = start_driver("survive-second");
  auto node = second.node();
  for (const Volume& v : volumes) EXPECT_TRUE(succeeded(publish(*node, v)));
  // Every republish finds its live mount and takes it over: one "already mounted" line per volume,
  // and no new launch.
  EXPECT_EQ(count_of(second.out(), "already mounted; nothing to do"), volumes.size());
  EXPECT_FALSE(contains(second.out(), "launching orvex mount")) << "a live mount was mounted again";
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    // Each target still has exactly one mount, not a second one stacked on top.
    EXPECT_EQ(mounts_at(volumes[i].target), 1);
    EXPECT_EQ(read_at(volumes[i].target + "/file.txt"), "volume " + std::to_string(i) + "\n");
  }

  for (const Volume& v : volumes) EXPECT_TRUE(succeeded(unpublish(*node, v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  for (const Volume& v : volumes) {
    EXPECT_EQ(mounts_at(v.target), 0);
    EXPECT_FALSE(exists(v.target));
  }
}

TEST_F(NodeInABox, SigtermDuringAPublishAnswersItThenExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-sigterm", {{"file.txt", "still here\n"}}));
  Driver& driver = start_driver("sigterm");
  auto node = driver.node();
  const Volume v = volume("pv-sigterm", "e2e-sigterm");

  // The publish runs in the background, so the signal can arrive while the call is still in
  // flight.
  auto reply = std::async(std::launch::async, [&node, vp = &v] { return publish(*node, *vp); });
  // SIGTERM is sent only once the driver has begun launching the mount.
  ASSERT_TRUE(driver.wait_for_output("launching orvex mount")) << "the publish never started";
  driver.signal(SIGTERM);
  // A bound on the wait keeps a lost reply from hanging the test.
  ASSERT_EQ(reply.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(succeeded(reply.get()));
  const auto status = driver.wait();
  ASSERT_TRUE(status) << "the driver did not exit";
  EXPECT_EQ(exit_code(*status), 0);
  // A clean exit also removes the driver's socket.
  EXPECT_FALSE(exists(socket_path)) << "socket left behind";
  const std::string log = driver.out();
  // find gives npos, the largest value, when a line is missing, so a missing shutdown line also
  // fails this check.
  EXPECT_LT(log.find("shutdown signal received"), log.find("mount is ready"))
      << "the signal did not arrive while the publish was in flight:\n"
      << log;

  EXPECT_EQ(read_at(v.target + "/file.txt"), "still here\n");
  // A new driver can unpublish a mount that the previous driver published.
  Driver& next = start_driver("sigterm-next");
  EXPECT_TRUE(succeeded(unpublish(*next.node(), v)));
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::e2e
