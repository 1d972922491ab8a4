// SPDX-License-Identifier: MIT
#pragma once
// The `p` quantile of measured values (0.5: the median), by the nearest rank.

#include <algorithm>
#include <cmath>
#include <vector>

inline double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto rank = std::size_t(std::ceil(p * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}
