// The built-in test chart: a hue x lightness field at full saturation, a
// grey ramp and saturation steps, shown before and after an adjustment.
#ifndef HLSFILTER_HOST_DEMO_CHART_H
#define HLSFILTER_HOST_DEMO_CHART_H

#include <string>

#include "picture.h"

// The chart alone, without labels.
Picture RenderChart();

// Before and after side by side, each under its label.
Picture ComposeBeforeAfter(const Picture& before, const Picture& after,
                           const std::string& afterLabel);

#endif
