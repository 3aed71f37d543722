// The three questions orvex-csi-inspect answers, asked of a Host through the
// systemd layer, which alone reads what the host's commands print. Every host
// command is a question (systemctl list-units/show, journalctl, cat, stat,
// test): nothing here changes the node. Mounts are probed all at once, each
// under the driver's default --probe-timeout, so that the tool and the driver
// agree on "hung" and N hung mounts cost that bound once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnose/model.h"
#include "host/host.h"

namespace orvex::diagnose {

struct Settings {
  bool use_nsenter = true;
  std::string orvex_path;
  std::string kubelet_dir;
  // Every host command the tool runs is killed past this: a stalled systemd
  // must not hold an operator's terminal.
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(10);
};

// Every Orvex mount in our mount table and every Orvex unit on the host, or
// the text of what stopped the inspection.
std::variant<std::vector<StatusRow>, std::string> collect_status(host::Host& host, const Settings& settings);

enum class Journal { lines, empty, unavailable };

struct WhyUnit {
  std::string unit;
  std::optional<std::string> target;
  std::optional<KubeletTarget> pod;
  // The other targets of its shared mount (mounter::shared_unit_name); empty
  // for a unit of one target.
  std::vector<std::string> shared_with;
  MountState mount = MountState::not_mounted;
  std::string state;  // unit_state()
  std::optional<UnitInfo> info;
  // systemd-analyze's rating of a unit systemd knows ("4.0 OK"), or why
  // there is none.
  std::optional<std::string> exposure;
  std::string exposure_note;
  Journal journal = Journal::unavailable;
  std::vector<std::string> journal_lines;  // at most journal_line_count entries
  std::string journal_note;                // why there are none
};

inline constexpr int journal_line_count = 20;

// The units that `argument` (a target path, a unit or a pod UID) points to,
// with their state, their exposure as systemd-analyze rates it and the end
// of their journal. Empty when nothing on the node knows the argument.
std::variant<std::vector<WhyUnit>, std::string> collect_why(host::Host& host, const Settings& settings,
                                                            const std::string& argument);

// Asks the driver's socket for a Probe: nullopt when it answered ready, else
// what went wrong.
using Prober = std::function<std::optional<std::string>()>;

// The node's fitness for the driver, one Check each, in a fixed order.
std::vector<Check> run_checks(host::Host& host, const Settings& settings, const Prober& probe);

}  // namespace orvex::diagnose
