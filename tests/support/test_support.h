// Temporary directories and log capture shared by the unit tests.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "log/log.h"

namespace orvex::test_support {

// A sink that keeps what it is given in memory. Pool threads write while the
// test reads, so reading takes the sink's own lock.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

  std::string text_;
};

// Routes every log record to memory while alive.
class LogCapture {
 public:
  LogCapture() { log::TEST_setup_sink(log::Filter{}, sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::TEST_setup_sink(log::Filter{}, std::make_shared<spdlog::sinks::null_sink_mt>()); }

  // Each record without its timestamp: "WARN orvex_csi_driver::mounter: message name=value".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(sink_->text());
    for (std::string line; std::getline(in, line);) {
      std::string rest = line.substr(line.find(' ') + 1);
      rest.erase(0, rest.find_first_not_of(' '));
      out.push_back(rest);
    }
    return out;
  }
  std::string text() const { return sink_->text(); }

 private:
  const std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

}  // namespace orvex::test_support
