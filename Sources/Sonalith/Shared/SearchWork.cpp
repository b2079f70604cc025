/*
 * Counts search work in one thread-local SearchWork, so adding needs no lock and each thread reads
 * a copy of only its own totals.
 */
#include "Sonalith/Shared/SearchWork.hpp"

namespace sonalith {
namespace {

thread_local SearchWork workOnThisThread;

}  // namespace

SearchWork searchWorkOnThisThread() { return workOnThisThread; }

void countRegexSteps(uint64_t steps) { workOnThisThread.regexSteps += steps; }

void countBytesScanned(uint64_t bytes) { workOnThisThread.bytesScanned += bytes; }

}  // namespace sonalith
