#include "convert/RunStatistics.h"

RunStatistics Statistics;

void RecordExtremes(float value) {
  if (value > Statistics.maxValue) {
    Statistics.maxValue = value;
    Statistics.maxValueFile = Statistics.currentFile;
  }
  if (value < Statistics.minValue) {
    Statistics.minValue = value;
    Statistics.minValueFile = Statistics.currentFile;
  }
}
