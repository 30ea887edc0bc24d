#pragma once
// What every benchmark needs: the median of its runs and settings from the environment.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace ferrow::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

} // namespace ferrow::bench
