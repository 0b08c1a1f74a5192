/*
 * Hands the arguments unchanged to RunConverter and exits with its result.
 */
#include "driver/CommandLine.h"

int main(int argc, char** argv) { return RunConverter(argc, argv); }
