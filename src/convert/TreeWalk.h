// The walk over a directory tree, written once for the converter and for
// ZorInspect: a directory's data files first, in name order, then its
// subdirectories, depth-first; a directory reached again through a link is
// passed over, so link cycles end.
#pragma once

#include <string>

#include "convert/ProgramNames.h"

// The directory prefix at which the walk starts, from the one argument the
// converter takes: empty for the current directory (no argument given),
// otherwise the argument as typed, ending in a separator.
std::string StartPrefix(const std::string& argument, bool given);
// The converter's run over the tree at prefix: every data file converted in
// place. A start directory that can't be opened is passed over in silence.
void ConvertTree(std::string prefix);
