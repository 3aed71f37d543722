// What the three commands print: aligned plain text for people (ANSI colour
// only when asked), JSON for machines. Every host value goes through
// printable() or json_string().
#pragma once

#include <string>
#include <vector>

#include "diagnose/queries.h"
#include "diagnose/model.h"

namespace orvex::diagnose {

// Left-aligned columns two spaces apart; the last column is not padded.
// Cells must already be printable; `colors` (may be empty) wraps a cell in
// an ANSI sequence after padding.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::vector<std::string>>& colors = {});

std::string status_text(const std::vector<StatusRow>& rows, bool color);
std::string status_json(const std::vector<StatusRow>& rows);

std::string why_text(const std::string& argument, const std::vector<WhyUnit>& units, bool color);
std::string why_json(const std::string& argument, const std::vector<WhyUnit>& units);

std::string checks_text(const std::vector<Check>& checks, bool color);
std::string checks_json(const std::vector<Check>& checks);

// {"error": "..."} for --json, so a machine reader always gets JSON.
std::string error_json(const std::string& message);

}  // namespace orvex::diagnose
