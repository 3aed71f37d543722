// What the journal says about a unit: its export format read back, and the
// one wording of how a unit's main process ended.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::systemd {

// One journal entry: field name to value, bytes as stored.
using JournalEntry = std::map<std::string, std::string, std::less<>>;

// Entries of `journalctl -o export` output, in order. Fields in the binary
// form (name, newline, 64-bit little-endian size, data, newline) come back
// byte for byte; a truncated or malformed tail is dropped, never read past.
std::vector<JournalEntry> parse_export(std::string_view text);

// "exit status 1", "signal 9 (SIGKILL)", "signal 6 (SIGABRT), core dumped"
// for systemd's way of saying it: `code` is "exited", "killed" or "dumped"
// (the journal's EXIT_CODE) or 1, 2 or 3 (ExecMainCode); empty when `code`
// says nothing.
std::string describe_exit(std::string_view code, std::string_view status);

}  // namespace orvex::systemd
