// The patterns that state the driver's grammars for other tools (the chart's
// values schema) take exactly what the driver's own checks take.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "main/args.h"
#include "util/pattern.h"

namespace orvex {
namespace {

// Tests that the regex patterns published for other tools accept exactly the values the driver's
// own parsing accepts. Pattern texts are compiled as ECMAScript regexes, and a value counts as
// matched only when every pattern of its list finds a match in it. The number-range test compares
// `whole_number` and `zero_padded_number` with a direct range check over many integers. The
// grammar tests pass one shared corpus both through `parse_args` or `log::is_filter` and through
// each option's patterns, and expect the same verdict on every value.
bool matches_all(const std::vector<std::regex>& patterns, const std::string& value) {
  for (const auto& compiled : patterns) {
    if (!std::regex_search(value, compiled)) return false;
  }
  return true;
}

// Uses ECMAScript syntax, the regex flavour the patterns are written for; a pattern that fails to
// compile throws `std::regex_error` and fails the test.
std::vector<std::regex> compile(const pattern::Patterns& patterns) {
  std::vector<std::regex> out;
  for (const auto& text : patterns) out.emplace_back(text, std::regex::ECMAScript);
  return out;
}

TEST(Pattern, NumbersInARangeAndNothingElse) {
  struct Range {
    std::uint64_t least, most;
    std::size_t digits;  // for the zero-padded form
  };
  for (const Range& r : {Range{1, 9, 3}, Range{1, 255, 4}, Range{3, 1234, 5}, Range{1, 65535, 5}, Range{1, 76861433, 9},
                         Range{100, 100, 3}, Range{19, 2001, 4}}) {
    SCOPED_TRACE(std::to_string(r.least) + ".." + std::to_string(r.most));
    const std::regex plain(pattern::whole(pattern::whole_number(r.least, r.most)));
    const std::regex padded(pattern::whole(pattern::zero_padded_number(r.least, r.most, r.digits)));
    std::vector<std::uint64_t> candidates;
    // Every integer up to 20000 covers small ranges completely and the low end of large ones; the
    // loop below adds values next to `most` and well beyond it.
    for (std::uint64_t n = 0; n <= 20000; ++n) candidates.push_back(n);
    for (const std::uint64_t n : {r.most - 1, r.most, r.most + 1, r.most * 10, std::uint64_t{99999999}}) {
      candidates.push_back(n);
    }
    for (const std::uint64_t n : candidates) {
      const bool in = n >= r.least && n <= r.most;
      const std::string text = std::to_string(n);
      EXPECT_EQ(std::regex_search(text, plain), in) << text;
      // The padded pattern also takes unpadded numbers of up to `digits` characters, so for
      // Range{1, 9, 3} "7" is accepted by both patterns.
      EXPECT_EQ(std::regex_search(text, padded), in && text.size() <= r.digits) << text;
      if (n > 0 && n < 1000) {
        // Adds leading zeros until the text is one character longer than `digits`, so one overlong
        // form is always tried: for 7 with 3 digits, "07" and "007" are padded matches and "0007"
        // is not. The plain pattern must reject every one of them.
        for (std::size_t zeros = 1; text.size() + zeros <= r.digits + 1; ++zeros) {
          const std::string zero_padded = std::string(zeros, '0') + text;
          EXPECT_FALSE(std::regex_search(zero_padded, plain)) << zero_padded;
          EXPECT_EQ(std::regex_search(zero_padded, padded), in && zero_padded.size() <= r.digits) << zero_padded;
        }
      }
    }
  }
  // The top of the full 64-bit range is 18446744073709551615, so a 20-digit value just above it
  // must be rejected while the 19-digit run of nines stays below it.
  const std::regex all(pattern::whole(pattern::whole_number(1, UINT64_MAX)));
  EXPECT_TRUE(std::regex_search("18446744073709551615", all));
  EXPECT_FALSE(std::regex_search("18446744073709551616", all));
  EXPECT_FALSE(std::regex_search("99999999999999999999", all));
  EXPECT_TRUE(std::regex_search("9999999999999999999", all));
}

// The driver's verdict on one value of one option, given as "--option=value".
bool driver_accepts(const options::Spec& option, const std::string& value) {
  // The result holds `Args` only when parsing succeeded. `--node-id` is passed alongside the
  // option under test.
  return std::holds_alternative<Args>(
      parse_args({"orvex-csi-driver", "--node-id", "n", std::string(option.name) + "=" + value}));
}

// Values near each grammar's edges, and every string of up to three
// characters from an alphabet of what the grammars are made of, and longer
// random ones: the driver and the patterns agree on each.
std::vector<std::string> corpus() {
  // clang-format off
  std::vector<std::string> values = {
      "", "true", "false", "True", "1", "0", "10s", "500ms", "2m", "0s", "000000001s", "0000000001s", "999999999ms",
      "1000000000ms", "76861433m", "76861434m", "076861433m", "1h", "1.5s", " 1s", "1s ", "1S", "-1s",
      "0.0.0.0:9810", "0.0.0.0:0", "127.0.0.1:65535", "127.0.0.1:65536", "1.2.3.4:00080", "1.2.3.4:000080",
      "01.2.3.4:80", "256.1.1.1:80", "1.2.3:80", "1.2.3.4.5:80", "localhost:80", "a-b.example:1", "-a.example:1",
      "a-.example:1", "a..b:1", ".a:1", "a.:1", "4a.1.2.3:9", "1.2.3.4a:9", "1-2:9", ":80", "host:", "host:x",
      "a:b:80", std::string(63, 'a') + ":1", std::string(64, 'a') + ":1",
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd') + ":1",
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd') + ":1",
      "512M", "1G", "16777215T", "16777216T", "17179869183G", "18446744073709551615", "18446744073709551616",
      "100%", "101%", "1000000%", "1000001%", "0%", "050%", "infinity", "Infinity", "4194304", "4194305",
      "orvex.slice", "-.slice", "a--b.slice", "orvex-.slice", "a\\x2db.slice", std::string(249, 'a') + ".slice",
      std::string(250, 'a') + ".slice", ".slice", "orvex.slice.", "a-b-c.slice", "a b.slice",
      "info", "DEBUG", "Warn", "info,orvex_csi_driver::mounter=debug", "orvex_csi_driver=trace", "=debug",
      "info,", ",info", ",,", "info,,off", "x=y=debug", "verbose", "info debug", "a,b=off", "off=off"};
  // clang-format on
  const std::string alphabet = "019:.%-mskMGTi,=af\\ ";
  // With 20 alphabet characters this adds 20 + 400 + 8000 strings.
  for (const char a : alphabet) {
    values.emplace_back(1, a);
    for (const char b : alphabet) {
      values.push_back(std::string{a, b});
      for (const char c : alphabet) values.push_back(std::string{a, b, c});
    }
  }
  // A fixed seed makes the corpus the same on every run, so a reported value can be reproduced.
  std::mt19937 random(33);
  const std::string wider = alphabet + "2345678bcdefghlnortwxyz_:";
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 1 to 14; ':' appears in both `alphabet` and the added text, so it is drawn
    // twice as often as other characters.
    std::string value(1 + random() % 14, ' ');
    for (char& c : value) c = wider[random() % wider.size()];
    values.push_back(value);
  }
  return values;
}

TEST(Grammar, EachOptionsPatternsTakeWhatTheDriverTakes) {
  const auto values = corpus();
  const auto grammars = option_grammars();
  ASSERT_FALSE(grammars.empty());
  for (const OptionGrammar& grammar : grammars) {
    SCOPED_TRACE(grammar.option.name);
    // `matches_all` returns true for an empty pattern list, which would let such a grammar match
    // everything.
    ASSERT_FALSE(grammar.patterns.empty());
    const auto compiled = compile(grammar.patterns);
    int accepted = 0;
    for (const std::string& value : values) {
      const bool driver = driver_accepts(grammar.option, value);
      accepted += driver;
      // Checked both ways: a pattern that is too loose and one that is too strict both fail here.
      EXPECT_EQ(matches_all(compiled, value), driver) << "'" << value << "'";
    }
    // The corpus reaches into each grammar, not only around it.
    EXPECT_GE(accepted, 2);
  }
}

TEST(Grammar, TheLogFiltersPatternsTakeWhatTheFilterReads) {
  const auto compiled = compile(log::filter_patterns());
  int accepted = 0;
  for (const std::string& value : corpus()) {
    accepted += log::is_filter(value);
    // Filters accepted by `is_filter` must match every pattern, and rejected ones must fail at
    // least one.
    EXPECT_EQ(matches_all(compiled, value), log::is_filter(value)) << "'" << value << "'";
  }
  EXPECT_GE(accepted, 10);
}

}  // namespace
}  // namespace orvex
