#pragma once

#include "agent/settings.h"
#include "wire/conn.h"

namespace kolv::agent {

// One metrics tick: gathers the report and sends it as one "metrics" envelope on the link. Returns
// false exactly when writing the frame failed, which ends the session.
bool runMetricsTick(const wire::Link& link, const Settings& settings);

}  // namespace kolv::agent
