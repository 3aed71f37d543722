/*
 * Checks the logging module: parse_filter turns a filter string into one level per target, and the
 * trace to error functions write one line per record with a UTC timestamp, a padded level, the
 * target's name, the message and key=value fields. LogTest points the process-wide loggers at an
 * in-memory stream through TEST_setup_sink and swaps in a null sink after each test. EnvGuard puts
 * back variables a test changes, such as TZ, ORVEX_LOG and NO_COLOR. The tests cover line layout,
 * escaping of field values, truncation of huge values, level filtering, concurrent writers,
 * colour, and setup_from_environment with standard output redirected by capture_stdout.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::log {
namespace {

// Maps a level to its name so an EXPECT_STREQ failure prints readable names instead of enum
// values.
const char* level_text(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  // Reached only for a value outside the named enumerators.
  return "?";
}

// One row per filter string: nullopt stands for the variable being unset, and the three levels are
// the expected driver, node and mounter results.
struct FilterCase {
  const char* name;
  std::optional<std::string> value;
  Level driver;
  Level node;
  Level mounter;
};

// Unset, unparsable or invalid UTF-8 input gives info everywhere, while an empty string or only
// commas gives off. A bare level sets every target. A crate directive covers the targets it
// prefixes, the longest prefix winning in any order, and it outranks a global level wherever that
// stands. Targets no directive covers fall to off when no global level is given. One bad entry
// makes the whole string fall back to info.
TEST(ParseFilter, DirectivesGiveLevelsPerTarget) {
  using enum Level;
  const std::vector<FilterCase> cases = {
      {"unset", std::nullopt, info, info, info},
      {"global level", "debug", debug, debug, debug},
      {"global off", "off", off, off, off},
      {"set but empty", "", off, off, off},
      {"unknown level", "bogus", info, info, info},
      {"global plus one target", "warn,orvex_csi_driver::node=debug", warn, debug, warn},
      {"prefix covers every target", "orvex_csi_driver=debug", debug, debug, debug},
      {"longest prefix wins", "orvex_csi_driver=warn,orvex_csi_driver::mounter=trace", warn, warn, trace},
      {"longest prefix wins in any order", "orvex_csi_driver::mounter=trace,orvex_csi_driver=warn", warn, warn,
       trace},
      {"target directive beats a later global", "orvex_csi_driver::node=off,debug", debug, off, debug},
      {"target directive alone silences the rest", "orvex_csi_driver::node=debug", off, debug, off},
      {"directive for another crate only", "hyper=trace", off, off, off},
      {"empty entries skipped", "debug,,", debug, debug, debug},
      {"only empty entries", ",,", off, off, off},
      {"leading empty entries", ",,error", error, error, error},
      {"invalid UTF-8", "debug\xff", info, info, info},
      {"one bad level spoils all", "info,foo=bar", info, info, info},
      {"bad level after good target", "orvex_csi_driver::node=debug,verbose", info, info, info},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Converting to optional<string_view> keeps the unset case and the empty-string case apart.
    const Filter filter = parse_filter(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_STREQ(level_text(filter.driver), level_text(c.driver));
    EXPECT_STREQ(level_text(filter.node), level_text(c.node));
    EXPECT_STREQ(level_text(filter.mounter), level_text(c.mounter));
  }
}

// getline drops each newline, and a trailing newline adds no empty last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// UTC in ISO 8601 form with six fractional digits and a Z, the form every record starts with.
const std::string timestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// Current UTC time to whole seconds, in the same text form as a record timestamp's first 19
// characters, so the two can be compared as strings.
std::string utc_now_seconds() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  // The format yields 19 characters for a four-digit year, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// The loggers are process-wide; each test installs its own sink and leaves
// a sink behind that outlives every test, so no record reaches a dead stream.
class LogTest : public ::testing::Test {
 protected:
  // Detaching after each test drops the sink that writes into out_ before the fixture, and out_
  // with it, is destroyed.
  void TearDown() override { detach(); }
  static void detach() { TEST_setup_sink(Filter{}, std::make_shared<spdlog::sinks::null_sink_mt>()); }

  // The _mt sink guards writes with a mutex, which the concurrent-writer test relies on.
  void capture(const Filter& filter) {
    TEST_setup_sink(filter, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  // Everything written so far, split into lines.
  std::vector<std::string> lines() const { return split_lines(out_.str()); }

  std::ostringstream out_;
};

// Restores variables that a test changes for the whole process.
class EnvGuard {
 public:
  // Records each variable's current value, or nullopt when unset, at the same index as its name.
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& name : names_) {
      const char* value = std::getenv(name.c_str());
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // A variable unset at construction is unset again rather than set to empty. tzset makes the C
  // library reread TZ, so a zone a test set stops affecting later time conversions.
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
    ::tzset();
  }
  // A copy would restore the same variables a second time.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LogTest, LineLayoutPerLevelAndTarget) {
  // A local zone far from UTC shows a formatter that used local time.
  const EnvGuard env({"TZ"});
  ::setenv("TZ", "XYZ-13", 1);
  ::tzset();
  // Trace on every target so all five records pass the filter.
  capture({Level::trace, Level::trace, Level::trace});

  // before and after bracket the records' timestamps. XYZ-13 in POSIX TZ notation is 13 hours
  // ahead of UTC, so a timestamp in local time would fall outside the bracket.
  const std::string before = utc_now_seconds();
  trace(Target::driver, "starting", {{"endpoint", "unix:///csi/csi.sock"}});
  debug(Target::node, "publish", {{"volume", "v-1"}, {"target", "/var/lib/kubelet/pods/p/mount"}});
  info(Target::mounter, "mounted");
  warn(Target::node, "unit stop failed", {{"error", "exit status 5"}});
  // With an empty message the message slot stays empty, leaving two spaces before the field, and
  // an empty value is written bare after the equals sign.
  error(Target::driver, "", {{"a", ""}});
  const std::string after = utc_now_seconds();

  // Level names are right-aligned to five characters. The driver target prints as the bare crate
  // name, node and mounter as crate::module.
  const std::vector<std::string> expected_tails = {
      "TRACE orvex_csi_driver: starting endpoint=unix:///csi/csi.sock",
      "DEBUG orvex_csi_driver::node: publish volume=v-1 target=/var/lib/kubelet/pods/p/mount",
      " INFO orvex_csi_driver::mounter: mounted",
      " WARN orvex_csi_driver::node: unit stop failed error=exit status 5",
      "ERROR orvex_csi_driver:  a=",
  };
  const auto got = lines();
  // ASSERT, since the loop below indexes expected_tails by each line's position.
  ASSERT_EQ(got.size(), expected_tails.size()) << out_.str();
  const std::regex layout("(" + timestamp + ") (.*)");
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i]);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(got[i], match, layout));
    EXPECT_EQ(match[2].str(), expected_tails[i]);
    // The first 19 characters drop the microseconds and the Z, matching utc_now_seconds.
    // Fixed-width, zero-padded fields make string order the same as time order.
    const std::string seconds = match[1].str().substr(0, 19);
    EXPECT_LE(before, seconds);
    EXPECT_GE(after, seconds);
  }
}

TEST_F(LogTest, FieldValuesFromOutsideCannotForgeARecordOrDriveTheTerminal) {
  capture({Level::info, Level::info, Level::info});
  info(Target::mounter, "launching orvex mount",
       {{"bucket", "data\n2026-01-01T00:00:00.000000Z ERROR orvex_csi_driver: forged"},
        {"target", "/mnt/\x1b[2Jx"},
        {"unit", "plain \"quoted\" back\\slash"},
        {"error", "bidi \xE2\x80\xAE and bad \xFF"}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u) << out_.str();
  EXPECT_TRUE(got[0].ends_with(
      " INFO orvex_csi_driver::mounter: launching orvex mount "
      "bucket=\"data\\n2026-01-01T00:00:00.000000Z ERROR orvex_csi_driver: forged\" "
      "target=\"/mnt/\\u{1b}[2Jx\" unit=plain \"quoted\" back\\slash "
      "error=\"bidi \\u{202e} and bad \xEF\xBF\xBD\""))
      << got[0];
}

TEST_F(LogTest, AHugeValueIsCutToTheQuotedBound) {
  capture({Level::info, Level::info, Level::info});
  // 3 * 1024 * 1024 is 3145728 bytes, the size the line must report.
  info(Target::mounter, "launching orvex mount", {{"bucket", std::string(3 * 1024 * 1024, 'b')}, {"unit", "u"}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  // Only the first 256 bytes stay inside the quotes, followed by an ellipsis and the full length
  // in bytes. The next field still follows on the same line.
  EXPECT_TRUE(got[0].ends_with(" bucket=\"" + std::string(256, 'b') + "\"\u2026 (3145728 bytes) unit=u")) << got[0].size();
}

TEST_F(LogTest, RecordsBelowTheTargetLevelAreNotWritten) {
  // Filter fields go driver, node, mounter: driver at info, node at debug, mounter off.
  capture({Level::info, Level::debug, Level::off});
  debug(Target::driver, "driver debug");
  info(Target::driver, "driver info");
  trace(Target::node, "node trace");
  debug(Target::node, "node debug");
  error(Target::mounter, "mounter error");

  const auto got = lines();
  // Of the five records, only driver info and node debug pass their targets' levels.
  ASSERT_EQ(got.size(), 2u) << out_.str();
  EXPECT_TRUE(got[0].ends_with(" INFO orvex_csi_driver: driver info")) << got[0];
  EXPECT_TRUE(got[1].ends_with("DEBUG orvex_csi_driver::node: node debug")) << got[1];
  EXPECT_FALSE(enabled(Target::driver, Level::debug));
  EXPECT_TRUE(enabled(Target::node, Level::debug));
  // enabled applies the same rule as writing: with mounter off, even error is disabled.
  EXPECT_FALSE(enabled(Target::mounter, Level::error));
}

TEST_F(LogTest, ConcurrentWritersProduceOnlyWholeLines) {
  // 8 writers times 2000 records gives 16000 lines to expect.
  constexpr int writers = 8;
  constexpr int records = 2000;
  capture({Level::info, Level::info, Level::info});
  {
    // Each jthread joins as the block ends, so all writing is done before lines() reads out_.
    std::vector<std::jthread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([t] {
        const std::string writer = std::to_string(t);
        for (int i = 0; i < records; ++i) {
          const std::string seq = std::to_string(i);
          info(Target::node, "record", {{"writer", writer}, {"seq", seq}, {"pad", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}});
        }
      });
    }
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(writers * records));
  // One \d suffices because writers are numbered 0 to 7. The two spaces before INFO are the
  // separator plus the level's padding.
  const std::regex layout(timestamp + R"(  INFO orvex_csi_driver::node: record writer=(\d) seq=(\d+) pad=x{30})");
  // Next sequence number expected from each writer, all starting at 0.
  std::array<int, writers> next_seq{};
  for (const std::string& line : got) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
    const int writer = std::stoi(match[1].str());
    // Each writer's records arrive whole and in its own order.
    ASSERT_EQ(std::stoi(match[2].str()), next_seq[writer]) << line;
    ++next_seq[writer];
  }
}

std::string read_all(std::FILE* file) {
  // fflush pushes buffered writes into the file, and rewind moves back to its start before
  // reading.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

TEST_F(LogTest, ColourSurroundsOnlyTheLevel) {
  // tmpfile's file is removed once it is closed.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // color_mode::always forces escape sequences even though the file is not a terminal.
  TEST_setup_sink({Level::info, Level::info, Level::info},
                  std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
                      file, spdlog::color_mode::always));
  info(Target::driver, "orvex-csi-driver listening", {{"node_id", "n1"}});
  error(Target::mounter, "publish failed", {{"volume", "v"}});
  detach();  // the sink must let go of the file before it is closed
  const std::string text = read_all(file);
  std::fclose(file);

  const auto got = split_lines(text);
  ASSERT_EQ(got.size(), 2u) << text;
  // One or more SGR escape sequences before the level, and a reset of ESC [ m or ESC [ 0 m after
  // it. The regexes require them to wrap exactly the padded level.
  const std::string colour = R"((?:\x1b\[[0-9;]*m)+)";
  const std::string reset = R"(\x1b\[0?m)";
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(timestamp + " " + colour + " INFO" + reset + " orvex_csi_driver: orvex-csi-driver listening node_id=n1")))
      << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(timestamp + " " + colour + "ERROR" + reset + " orvex_csi_driver::mounter: publish failed volume=v")))
      << got[1];
}

// Runs `body` with standard output sent to a temporary file; returns what
// was written there.
template <typename Body>
std::string capture_stdout(Body body) {
  // Flushing first keeps output buffered before the redirect out of the file.
  std::fflush(stdout);
  std::FILE* file = std::tmpfile();
  // Without a temporary file nothing is redirected, and this marker is returned instead of output.
  if (file == nullptr) return "<no tmpfile>";
  // saved keeps the original standard output descriptor so dup2 can put it back after the body
  // runs.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  body();
  // A second flush sends what the body wrote through stdout into the file before the descriptor is
  // switched back.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  const std::string text = read_all(file);
  std::fclose(file);
  return text;
}

// One environment per row: nullopt unsets the variable, and the flags say which records must
// appear and whether any escape byte is present.
struct EnvironmentCase {
  const char* name;
  std::optional<std::string> filter;
  std::optional<std::string> no_color;
  bool debug_written;
  bool info_written;
  bool coloured;
};

// By default output is coloured even though it goes to a file, so colour does not depend on a
// terminal. A non-empty NO_COLOR turns colour off and an empty one does not. An unparsable
// ORVEX_LOG falls back to info, and an empty one writes nothing.
TEST_F(LogTest, EnvironmentChoosesFilterAndColour) {
  const std::vector<EnvironmentCase> cases = {
      {"defaults", std::nullopt, std::nullopt, false, true, true},
      {"NO_COLOR set", std::nullopt, "1", false, true, false},
      {"NO_COLOR empty", std::nullopt, "", false, true, true},
      {"debug filter", "debug", "1", true, true, false},
      {"unparsable filter", "loud", "1", false, true, false},
      {"empty filter", "", std::nullopt, false, false, false},
  };
  // Built before the loop so both variables return to the caller's values after the last case.
  const EnvGuard env({"ORVEX_LOG", "NO_COLOR"});
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets or unsets both variables, so nothing carries over from the previous row.
    for (const auto& [name, value] : {std::pair{"ORVEX_LOG", c.filter}, std::pair{"NO_COLOR", c.no_color}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    const std::string text = capture_stdout([] {
      setup_from_environment();
      debug(Target::driver, "debug record");
      info(Target::driver, "info record");
      // Detaching inside the body drops the stdout sink before standard output is switched back,
      // and the next row's setup starts from the null sink.
      detach();
    });
    EXPECT_EQ(text.find("debug record") != std::string::npos, c.debug_written) << text;
    EXPECT_EQ(text.find("info record") != std::string::npos, c.info_written) << text;
    // Any escape byte in the output counts as colour.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.coloured) << text;
  }
}

}  // namespace
}  // namespace orvex::log
