// Timings of one contender over several rounds: the best and the median.
#pragma once
#include <algorithm>
#include <vector>

struct series {
    std::vector<double> v;
    double best() const { return *std::min_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};
