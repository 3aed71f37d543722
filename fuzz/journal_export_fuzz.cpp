// parse_export on any bytes: never reads past its input, and what it gives
// back, written out again in the binary form, reads back the same.
#include <string>

#include "records.h"
#include "systemd/journal.h"

namespace {

std::string write(const std::vector<orvex::systemd::JournalEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    for (const auto& [name, value] : entry) {
      text += name + "\n";
      for (int i = 0; i < 8; ++i) text += static_cast<char>((value.size() >> (8 * i)) & 0xFF);
      text += value + "\n";
    }
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvex::fuzz::check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entries = orvex::systemd::parse_export(text);
  for (const auto& entry : entries) {
    check(!entry.empty(), "an empty entry");
    for (const auto& [name, value] : entry) {
      check(name.find('\n') == std::string::npos, "a field name with a newline");
    }
  }
  // Names with "=" cannot be written back in either form; such input is not
  // the journal's.
  bool writable = true;
  for (const auto& entry : entries) {
    for (const auto& [name, value] : entry) writable = writable && name.find('=') == std::string::npos && !name.empty();
  }
  if (writable) check(orvex::systemd::parse_export(write(entries)) == entries, "written back, reads differently");
  return 0;
}
