// The production Host: real processes, /proc/self/mountinfo and stat(2).
#pragma once

#include "mounter/host.h"

namespace orvex::mounter {

// Stateless, hence safe to share between threads.
class SystemHost final : public Host {
 public:
  std::optional<std::string> run(const std::vector<std::string>& argv) override;
  std::variant<Output, std::string> run_output(const std::vector<std::string>& argv) override;
  std::variant<std::string, IoError> mountinfo() override;
  bool is_live(const std::string& path) override;
};

}  // namespace orvex::mounter
