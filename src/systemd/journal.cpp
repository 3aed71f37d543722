/*
 * Reads journalctl export output into ordered entries, and words a unit's exit from systemd's code
 * and status.
 */
#include "systemd/journal.h"

#include <cstdint>
#include <cstring>

namespace orvex::systemd {

std::vector<JournalEntry> parse_export(std::string_view text) {
  std::vector<JournalEntry> entries;
  JournalEntry entry;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) break;  // a line cut short
    const std::string_view line = text.substr(0, newline);
    if (line.empty()) {
      if (!entry.empty()) entries.push_back(std::move(entry));
      entry.clear();
      text.remove_prefix(1);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      entry.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
      text.remove_prefix(newline + 1);
      continue;
    }
    // Binary form: the name alone on its line, then the size and the data.
    text.remove_prefix(newline + 1);
    if (text.size() < 8) break;
    std::uint64_t size = 0;
    // The size is little-endian, so reading bytes 7 down to 0 shifts the most significant in
    // first: 05 00 00 00 00 00 00 00 gives 5.
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    text.remove_prefix(8);
    // Testing size against the remaining length first keeps text[size] in range.
    if (size >= text.size() || text[size] != '\n') break;
    entry.insert_or_assign(std::string(line), std::string(text.substr(0, size)));
    text.remove_prefix(size + 1);
  }
  // The last entry is kept only when the input is used up, so a tail cut inside a text line drops
  // it.
  if (!entry.empty() && text.empty()) entries.push_back(std::move(entry));
  return entries;
}

std::string describe_exit(std::string_view code, std::string_view status) {
  if (code == "exited" || code == "1") return "exit status " + std::string(status);
  const bool dumped = code == "dumped" || code == "3";
  if (!dumped && code != "killed" && code != "2") return "";
  std::string text = "signal " + std::string(status);
  int number = 0;
  // Only digits count, and the number stops growing once it reaches 1000, so "9" gives 9 and a
  // long status cannot overflow.
  for (const char c : status) number = c >= '0' && c <= '9' && number < 1000 ? number * 10 + (c - '0') : number;
  // sigabbrev_np returns the name without SIG, or null for an unknown number, in which case
  // nothing is added.
  if (const char* name = ::sigabbrev_np(number); name != nullptr) text += " (SIG" + std::string(name) + ")";
  if (dumped) text += ", core dumped";
  return text;
}

}  // namespace orvex::systemd
