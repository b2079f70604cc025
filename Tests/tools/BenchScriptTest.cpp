// scripts/bench as a developer runs it, on a stand-in benchmark program that prints the thread
// count it was given where the real one prints its figure.
#include "ToolRunner.hpp"

#include "Support/TestFiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

namespace sonalith::tooltest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// This thread's processors narrowed to one, as `taskset -c` narrows a shell's; restored afterwards.
class OneProcessorOnly {
public:
    OneProcessorOnly() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneProcessorOnly() { sched_setaffinity(0, sizeof saved_, &saved_); }
    OneProcessorOnly(const OneProcessorOnly&) = delete;
    OneProcessorOnly& operator=(const OneProcessorOnly&) = delete;

private:
    cpu_set_t saved_{};
};

// "All cores" means the processors the run may use: under taskset one thread, not one per CPU
// of the machine, which would make the threads queue for that one processor.
TEST(BenchScriptTest, allCoresAreTheProcessorsTheRunMayUse) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this run may use one processor only";
    testsupport::TemporaryDirectory folder;
    const fs::path program = folder.path() / "build" / "bench" / "OfflineAsrBench";
    fs::create_directories(program.parent_path());
    testsupport::writeFile(program, "#!/bin/sh\n"
                                    "echo \"paraformer: $SONALITH_MODEL_THREADS audio s per wall s\"\n"
                                    "echo \"sensevoice: $SONALITH_MODEL_THREADS audio s per wall s\"\n");
    fs::permissions(program, fs::perms::owner_all);
    ToolRun ran;
    {
        const OneProcessorOnly narrowed;
        ran = runProgram(SONALITH_BENCH_SCRIPT, {"--build", "build", "--sets", "sets", "--only", "offline-asr"}, folder.path());
    }
    EXPECT_EQ(ran.exitStatus, 0) << ran.output << ran.errors;
    EXPECT_THAT(ran.output, HasSubstr("- x real time          1  ")) << "the paraformer and sensevoice rows";
}

}  // namespace
}  // namespace sonalith::tooltest
