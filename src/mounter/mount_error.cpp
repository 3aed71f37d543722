/*
 * Renders a MountError as the one-line text for the operator, picking the wording per alternative
 * through std::visit; a NotReady also points to the unit's journal.
 */
#include "mounter/mount_error.h"

#include <type_traits>

#include "util/os_error.h"
#include "util/quoted.h"

namespace orvex::mounter {
namespace {

// Bytes of one line of the mount program's shown in an error text.
constexpr std::size_t journal_line_bound = 200;

}  // namespace

std::string to_string(const MountError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MissingField>) {
          return "missing required field: " + std::string(e.field);
        } else if constexpr (std::is_same_v<T, InvalidArgument>) {
          return "invalid argument: " + e.message;
        } else if constexpr (std::is_same_v<T, HostCommand>) {
          return "host command failed: " + e.message;
        } else if constexpr (std::is_same_v<T, NotReady>) {
          const std::string hint = "; inspect `journalctl -u " + e.unit + ".service` on the node";
          // Without a recorded end the wait ran out, so the text names only the timeout, as
          // format_duration writes it.
          if (!e.ended) return "mount " + e.unit + " did not become ready within " + format_duration(e.timeout) + hint;
          std::string text = "mount " + e.unit + " failed: the mount program ended before the mount appeared";
          if (!e.ended->how.empty()) text += " (" + e.ended->how + ")";
          // The first line follows "; it wrote: " and each later line follows a single space; each
          // is quoted and cut to journal_line_bound bytes.
          for (std::size_t i = 0; i < e.ended->lines.size(); ++i) {
            text += i == 0 ? "; it wrote: " : " ";
            text += quoted_form(e.ended->lines[i], journal_line_bound);
          }
          return text + hint;
        } else if constexpr (std::is_same_v<T, OutOfTime>) {
          return "the call's time ran out while " + e.doing;
        } else {
          // Only Io reaches this branch, since every other alternative has its own branch above.
          return to_string(e.error);
        }
      },
      error);
}

}  // namespace orvex::mounter
