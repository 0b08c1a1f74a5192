/*
 * Defines the storage behind the shared run totals.
 */
#include "convert/RunStatistics.h"

// Both extremes start at 0, so without negative values minValueFile stays empty.
RunStatistics Statistics;
