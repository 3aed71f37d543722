// The one written form of a duration in texts for operators (errors, logs).
#pragma once

#include <chrono>
#include <string>

namespace orvex {

// "15s", "2.5s", "250ms", "1.5µs", "0ns": the largest unit that keeps whole
// seconds, every significant digit written, never rounded.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace orvex
