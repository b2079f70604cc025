// Small helpers of the timing programs in bench/: the best wall time of repeated work, the
// machine's load average, printed with every run so that figures can be read against it, and
// the process's memory.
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

// A "/proc/self/status" figure in megabytes ("VmRSS:" resident now, "VmHWM:" its peak); 0 when
// the field is missing.
inline double statusMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
    }
    return 0;
}

}  // namespace sonalith::benchsupport
