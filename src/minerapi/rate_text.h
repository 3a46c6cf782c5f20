#pragma once

// The hashrate texts the API figures fill into the report.

#include <string>

namespace kolv::minerapi {

// A GPU speed in H/s scaled to H/s, kH/s, MH/s, GH/s or TH/s with two decimals: "61.20 MH/s".
std::string gpuRateText(double hashesPerSecond);

}  // namespace kolv::minerapi
