/*
 * Checks the parser for the journal export stream, where a blank line ends an entry. Each field is
 * either a NAME=value text line or a name line followed by an 8-byte little-endian length, the raw
 * bytes and a newline. An unfinished trailing entry is dropped, and the last entry may lack its
 * blank line. It also checks how an exit code word and status turn into one phrase.
 */
#include "systemd/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvex::systemd {
namespace {

// Writes the size least significant byte first over eight bytes; for example, 19 gives 0x13
// followed by seven zero bytes.
std::string binary_field(const std::string& name, const std::string& value) {
  std::string text = name + "\n";
  for (int i = 0; i < 8; ++i) text += static_cast<char>((value.size() >> (8 * i)) & 0xFF);
  return text + value + "\n";
}

TEST(JournalExport, TextAndBinaryFieldsEntryByEntry) {
  const std::string text = "__CURSOR=a\nMESSAGE=plain=with equals\n_SYSTEMD_UNIT=u.service\n\n" +
                           binary_field("MESSAGE", std::string("two\nlines\0and a NUL", 19)) + "UNIT=u.service\n\n";
  const auto entries = parse_export(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("MESSAGE"), "plain=with equals");
  EXPECT_EQ(entries[0].at("_SYSTEMD_UNIT"), "u.service");
  EXPECT_EQ(entries[1].at("MESSAGE"), std::string("two\nlines\0and a NUL", 19));
  EXPECT_EQ(entries[1].at("UNIT"), "u.service");
}

// An incomplete final field discards its unfinished entry but keeps every complete entry before
// it.
TEST(JournalExport, ATailCutShortIsDropped) {
  const std::string whole = "MESSAGE=a\n\n";
  const std::vector<std::string> cut = {
      "MESSAGE=b",                                                   // no newline
      "MESSAGE\n\x05\x00\x00",                                       // size cut short
      std::string("MESSAGE\n\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16) + "x\n",  // size past the end
      binary_field("MESSAGE", "abc").substr(0, 19) + "X",            // data without its newline
  };
  for (const auto& tail : cut) {
    const auto entries = parse_export(whole + tail);
    ASSERT_EQ(entries.size(), 1u) << tail.size();
    EXPECT_EQ(entries[0].at("MESSAGE"), "a");
  }
  // The last entry may end without its blank line.
  EXPECT_EQ(parse_export("MESSAGE=a\n").size(), 1u);
  EXPECT_TRUE(parse_export("").empty());
}

// The code word may be a journal name or a number, and both map to the same phrase. Code 0 with
// status 0 and empty input both yield empty text.
TEST(DescribeExit, JournalAndSystemctlWordsAlike) {
  EXPECT_EQ(describe_exit("exited", "1"), "exit status 1");
  EXPECT_EQ(describe_exit("1", "0"), "exit status 0");
  EXPECT_EQ(describe_exit("killed", "9"), "signal 9 (SIGKILL)");
  EXPECT_EQ(describe_exit("2", "15"), "signal 15 (SIGTERM)");
  EXPECT_EQ(describe_exit("dumped", "6"), "signal 6 (SIGABRT), core dumped");
  EXPECT_EQ(describe_exit("0", "0"), "");
  EXPECT_EQ(describe_exit("", ""), "");
}

}  // namespace
}  // namespace orvex::systemd
