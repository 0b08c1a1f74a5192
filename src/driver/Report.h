// The report printed after the walk; its text is built in convert/Report.
#pragma once

#include "convert/run/Report.h"

void PrintReport(const RunStatistics& statistics);
