#pragma once

// Sizing and reporting of the fault tests: a CI-sized run by default, the full counts with
// KOLV_SOAK=1, and one "FIGURE " line per measured figure for the test log.

#include <string>

namespace kolv::testing {

// True when the environment has KOLV_SOAK=1.
bool soakMode();

// ci normally, full under KOLV_SOAK=1.
int soakCount(int ci, int full);

// Writes "FIGURE <text>" as one line to standard output.
void printFigure(const std::string& text);

}  // namespace kolv::testing
