// Hostile values on their way to systemd: dollars that systemd would expand,
// newlines that would write directives into the unit file, values longer
// than one argument can be, bounds that a pod would lift or systemd would
// read otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_in_a_box.h"
#include "systemd/commands.h"

namespace orvex::e2e {
namespace {

// The arguments the stand-in recorded for `target`, in order.
std::vector<std::string> recorded_args(const std::string& target) {
  std::vector<std::string> args;
  std::istringstream lines(record_of(target, ".rec"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg=")) args.push_back(line.substr(4));
  }
  return args;
}

TEST_F(NodeInABox, DollarsInEveryValueReachTheMountProgramByteForByte) {
  // With X set for every unit, an argument that systemd expanded would show
  // "expanded"; a lone or trailing $ would vanish; $$ would lose one $.
  ASSERT_TRUE(box_exec({"systemctl", "set-environment", "X=expanded"}).ok());
  ASSERT_NO_FATAL_FAILURE(make_bucket("e2e-dollar", {{"$X/file.txt", "dollars kept\n"}}));
  Driver& driver = start_driver("dollar");
  Volume v = volume("pv-dollar", "e2e-dollar");
  v.target = kubelet + "/pods/p$X/volumes/kubernetes.io~csi/${X}$$/mount";
  v.context["prefix"] = "$X";
  v.context["localDir"] = kubelet + "/plugins/orvex/staging/$X/${X}";
  v.context["agent"] = "a $X ${X} $$ $ b$";
  v.context["metadataTtl"] = "$ORVEX_SECRET_KEY";
  // s3fs insists on reading the CA file it is given, even over plain http.
  v.context["tlsCaFile"] = kubelet + "/ca-$X/${ORVEX_SECRET_KEY}$";
  std::filesystem::create_directories(kubelet + "/ca-$X");
  std::ofstream(v.context["tlsCaFile"]) << read_file("/etc/ssl/certs/ca-certificates.crt");
  const grpc::Status status = publish(*driver.node(), v);
  box_exec({"systemctl", "unset-environment", "X"});
  const std::vector<std::string> expected = {
      "e2e-dollar/$X/", v.target, "-f", "--local", v.context["localDir"], "--endpoint-url", endpoint_url, "--region",
      "us-east-1", "--agent", "a $X ${X} $$ $ b$", "--metadata-ttl", "$ORVEX_SECRET_KEY", "--tls-ca-file",
      kubelet + "/ca-$X/${ORVEX_SECRET_KEY}$"};
  EXPECT_EQ(recorded_args(v.target), expected);
  EXPECT_TRUE(succeeded(status));
  EXPECT_EQ(read_at(v.target + "/file.txt"), "dollars kept\n");
  EXPECT_TRUE(succeeded(unpublish(*driver.node(), v)));
  std::filesystem::remove_all(kubelet + "/ca-$X");
}

TEST_F(NodeInABox, ANewlineCannotWriteIntoTheUnitFile) {
  Driver& driver = start_driver("unit-file");
  // What a pod author once turned into a root command on the node.
  const std::string injection = "data\n[Service]\nExecStopPost=/bin/sh -c \"id > /run/pwned\"\n#";
  Volume v = volume("pv-inject", injection);
  v.context.erase("localDir");
  v.context["csi.storage.k8s.io/ephemeral"] = "true";
  const grpc::Status status = publish(*driver.node(), v);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << describe(status);
  EXPECT_EQ(status.error_message(),
            "invalid argument: bucketName must not contain a control character, got "
            "\"data\\n[Service]\\nExecStopPost=/bin/sh -c \\\"id > /run/pwned\\\"\\n#\"");
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  // The refusal is logged, and the value cannot start a line of its own there.
  std::istringstream log(driver.out());
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(line.starts_with("20")) << "a log line that is not a record: " << line;
  }
  EXPECT_TRUE(contains(driver.out(), "data\\n[Service]\\nExecStopPost")) << driver.out();

  // A value longer than one argument can be is refused before it reaches
  // systemd-run, where the kernel would refuse the launch.
  Volume long_value = volume("pv-long-value", "e2e-long-value");
  long_value.context["region"] = std::string(200000, 'r');
  const grpc::Status too_long = publish(*driver.node(), long_value);
  EXPECT_EQ(too_long.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << describe(too_long);
  EXPECT_EQ(too_long.error_message(),
            "invalid argument: region is too long: 200000 bytes, more than one command-line argument holds");
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});

  // Were such a value to get past the checks, the description made from the
  // unit name alone still keeps it out of the unit file's directives. Run the
  // command line the driver builds, with the value among the arguments.
  const std::string unit = "orvex-e2e-injection-0000000000000000";
  const auto argv = systemd::systemd_run_argv(unit, "", {}, "/bin/sh", {"-c", "exec sleep 600", "sh", injection});
  ASSERT_TRUE(box_exec(argv).ok());
  const Ran file = box_exec({"cat", "/run/systemd/transient/" + unit + ".service"});
  ASSERT_TRUE(file.ok()) << file.err;
  std::istringstream lines(file.out);
  int service_sections = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("ExecStopPost")) << file.out;
    EXPECT_FALSE(line.starts_with("#") && line != "#" && !line.starts_with("# This is a transient unit")) << file.out;
    if (line == "[Service]") ++service_sections;
  }
  EXPECT_EQ(service_sections, 1) << file.out;
  EXPECT_TRUE(contains(file.out, "\nDescription=Orvex mount " + unit + "\n")) << file.out;
  // Reloading reads the file again; stopping would run an injected ExecStopPost.
  ASSERT_TRUE(box_exec({"systemctl", "daemon-reload"}).ok());
  box_exec({"systemctl", "stop", unit + ".service"});
  EXPECT_FALSE(box_exec({"test", "-e", "/run/pwned"}).ok()) << "the injected command ran";
}

// A bound becomes a property that systemd parses and writes into the unit
// file: it comes only from an administrator's PersistentVolume, and only as
// a word of its grammar.
TEST_F(NodeInABox, BoundsReachSystemdOnlyFromAVolumesAdministratorAndInTheirGrammar) {
  Driver& driver = start_driver("bound-values");
  auto node = driver.node();
  struct Case {
    const char* why;
    std::map<std::string, std::string> context;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a pod lifting the bound",
       {{"csi.storage.k8s.io/ephemeral", "true"}, {"memoryMax", "infinity"}},
       "invalid argument: memoryMax cannot be set on an inline ephemeral volume: its attributes come from the pod"},
      {"a directive after a newline",
       {{"memoryMax", "1G\n[Service]\nExecStopPost=/bin/sh -c \"id > /run/pwned\""}},
       "invalid argument: memoryMax must be a size in bytes above 0"},
      {"a sum that systemd would take", {{"memoryHigh", "1G 512M"}}, "invalid argument: memoryHigh must be a size"},
      {"a variable", {{"cpuQuota", "$X%"}}, "invalid argument: cpuQuota must be a whole percentage"},
      {"a second assignment", {{"tasksMax", "64;TasksMax=infinity"}}, "invalid argument: tasksMax must be a whole"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].why);
    Volume v = volume("pv-bound-value-" + std::to_string(i), "e2e-bound-values");
    if (cases[i].context.contains("csi.storage.k8s.io/ephemeral")) v.context.erase("localDir");
    v.context.insert(cases[i].context.begin(), cases[i].context.end());
    const grpc::Status status = publish(*node, v);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << describe(status);
    EXPECT_TRUE(status.error_message().starts_with(cases[i].refusal)) << status.error_message();
  }
  EXPECT_EQ(orvex_units(), std::vector<std::string>{});
  EXPECT_FALSE(box_exec({"test", "-e", "/run/pwned"}).ok());

  // Why the grammar is narrower than systemd's: systemd-run takes "1G 512M"
  // as the sum of the two.
  const std::string unit = "orvex-e2e-bound-sum-0000000000000000";
  ASSERT_TRUE(box_exec(systemd::systemd_run_argv(unit, "", {}, "/bin/sleep", {"600"}, {.memory_max = "1G 512M"})).ok());
  EXPECT_EQ(trim(box_exec({"systemctl", "show", "-p", "MemoryMax", "--value", unit + ".service"}).out), "1610612736");
  box_exec({"systemctl", "stop", unit + ".service"});
}

}  // namespace
}  // namespace orvex::e2e
