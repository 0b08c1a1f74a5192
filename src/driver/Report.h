// The statistics printed after the walk.
#pragma once

#include <string>

// General notation with six significant digits, the exponent with at least
// two digits, the same text on every platform.
std::string FormatFloat(float value);
// The report text, or empty when no report is due.
std::string ReportText();
void PrintReport();
