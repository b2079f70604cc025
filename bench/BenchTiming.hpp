// Small helpers of the timing programs in bench/: the best wall time of repeated work, and the
// machine's load average, printed with every run so that figures can be read against it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace sonalith::benchsupport {

template <typename Work>
double bestSeconds(int repetitions, Work&& work) {
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

inline void printLoadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string average;
    std::getline(load, average);
    std::printf("load average: %s\n", average.c_str());
}

}  // namespace sonalith::benchsupport
