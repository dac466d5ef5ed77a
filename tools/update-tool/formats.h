// The check's findings in the forms other tools read: GCC's diagnostic lines, which editors, CI
// logs and problem matchers jump from, and SARIF 2.1.0 for code-scanning services.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "check.h"

namespace update_tool {

enum class Format { Text, Json, Sarif };
// "text", "json" or "sarif"; nothing for any other name.
std::optional<Format> FormatNamed(const std::string& name);

// Colour for a person at a terminal: the descriptor is one, and NO_COLOR is unset or empty.
bool WantColour(int fd);

// The file findings are reported against, as given on the command line: the list, or the
// staged folder when it has none.
std::string ReportedFile(const CheckResult& result);

// One "FILE:LINE:COL: severity: message [code]" line per finding (FILE: for the update as a
// whole), each followed by the line's text and the fix, indented; then the count.
void PrintDiagnostics(const CheckResult& result, std::ostream& out, bool colour);

// The findings as a SARIF 2.1.0 log of one run. The list is an artifact below the base
// STAGED, the staged folder as an absolute file URI.
nlohmann::json CheckSarif(const CheckResult& result);

}  // namespace update_tool
