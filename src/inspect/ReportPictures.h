// The pictures of the report page besides the plots of one channel.
#pragma once

#include <string>

#include "inspect/TreeCheck.h"

// The colour of an error's fraction of its bound: light for small, dark red
// at the bound, a colour of its own beyond it, grey for none (below 0).
std::string FractionColour(double fraction);
// The colours with the fractions they stand for, as a line of HTML.
std::string ColourKey();
// Tracks x channels of a pair checked with keepDetail, each cell coloured
// by its channel's worst error; at most maxTracks rows (note then says which).
std::string HeatMapSvg(const PairCheck& pair, const DataFile& file, size_t maxTracks, std::string& note);
// The tree's worst error of every file, track and channel, by 5% of its bound.
std::string FractionHistogramSvg(const TreeCheck& check);
// Each converted file's size before against its ratio; the files that grew stand out.
std::string SizeRatioSvg(const TreeCheck& check);
// How many intervals of each kind have each length.
std::string IntervalLengthsSvg(const TreeCheck& check);
