// How the benches print a figure measured many times: its median and its range.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vantoro::bench {

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median [lowest-highest]", with `decimals` places and `unit` after each number.
inline std::string Spread(const std::vector<double>& values, int decimals, const char* unit) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[128];
    std::snprintf(text, sizeof text, "%.*f%s [%.*f%s-%.*f%s]", decimals, Median(values), unit,
                  decimals, *low, unit, decimals, *high, unit);
    return text;
}

}  // namespace vantoro::bench
