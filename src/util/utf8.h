// UTF-8 helpers for the places where bytes from the outside world (argv,
// environment, a child's stderr, paths) meet text with exact rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Decodes the scalar value starting at `pos`. On success returns it and sets
// `len` to its byte length; on an invalid or truncated sequence returns
// `replacement` and sets `len` to the length of the maximal invalid prefix
// (at least 1), the same substitution unit that common lossy decoders use.
char32_t decode(std::string_view bytes, std::size_t pos, std::size_t& len);

bool valid(std::string_view bytes);

// Replaces every invalid sequence with U+FFFD.
std::string lossy(std::string_view bytes);

void append(std::string& out, char32_t scalar);

// Unicode White_Space property.
bool is_white_space(char32_t scalar);

// Removes characters with the White_Space property from both ends.
std::string_view trim(std::string_view text);

}  // namespace orvex::utf8
