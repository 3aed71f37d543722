/*
 * Checks the text the mounter gives durations and each kind of MountError. format_duration writes
 * a duration in the largest of s, ms, µs or ns that it reaches, never minutes. It keeps every
 * significant fractional digit down to the nanosecond and drops trailing zeros. NotReady reports
 * either its time limit or, with a ProgramEnd, how the program ended and the lines it wrote, and
 * both forms end with the journalctl command for the unit.
 */
#include "mounter/mount_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace orvex::mounter {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, LargestUnitEveryDigit) {
  // 999999ns stays in µs because it falls short of 1ms. 1s+1ns needs nine fractional digits to
  // keep its last nanosecond.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {15s, "15s"},
      {90s, "90s"},
      {2500ms, "2.5s"},
      {1s + 1ns, "1.000000001s"},
      {250ms, "250ms"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {100ms + 1ns, "100.000001ms"},
      {999999ns, "999.999\u00B5s"},
      {1us, "1\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(format_duration(duration), text) << duration.count();
  }
}

TEST(MountErrorText, EachVariant) {
  const std::string eacces = std::strerror(EACCES);
  const std::vector<std::pair<MountError, std::string>> cases = {
      {MissingField{"target_path"}, "missing required field: target_path"},
      {InvalidArgument{"bad"}, "invalid argument: bad"},
      {HostCommand{"false exited with exit status: 1: "}, "host command failed: false exited with exit status: 1: "},
      {NotReady{"orvex-u-1", 15s},
       "mount orvex-u-1 did not become ready within 15s; inspect `journalctl -u orvex-u-1.service` on the node"},
      {NotReady{"u", 250ms},
       "mount u did not become ready within 250ms; inspect `journalctl -u u.service` on the node"},
      {NotReady{"u", 1500ms},
       "mount u did not become ready within 1.5s; inspect `journalctl -u u.service` on the node"},
      {NotReady{"u", 15s, ProgramEnd{"signal 9 (SIGKILL)", {}}},
       "mount u failed: the mount program ended before the mount appeared (signal 9 (SIGKILL)); inspect `journalctl "
       "-u u.service` on the node"},
      {NotReady{"u", 15s, ProgramEnd{"", {"a \"b\"", std::string(300, 'x'), "tag\xF3\xA0\x80\x81"}}},
       "mount u failed: the mount program ended before the mount appeared; it wrote: \"a \\\"b\\\"\" \"" +
           std::string(200, 'x') + "\"\u2026 (300 bytes) \"tag\\u{e0001}\"; inspect `journalctl -u u.service` on the node"},
      {Io{io_error_from_errno(EACCES)}, eacces + " (os error 13)"},
      {Io{IoError{0, "stream ended early"}}, "stream ended early"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
  }
}

}  // namespace
}  // namespace orvex::mounter
