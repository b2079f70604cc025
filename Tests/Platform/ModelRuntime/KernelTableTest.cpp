#include "Platform/ModelRuntime/KernelTestSupport.hpp"
#include "Platform/ModelRuntime/Kernels/KernelFamilies.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <stdexcept>

namespace sonalith::ml::kerneltest {
namespace {

// Every <Family>KernelsTest file lists the ops it covers with markTested; the lists are filled
// by static initialisers, so they are complete in every process that runs one test.
TEST(KernelTableTest, everyRowHasTestCases) {
    std::vector<std::string> untested;
    for (const auto& [op, kernel] : kernelTable()) {
        if (testedOps().count(op) == 0) untested.push_back(op);
    }
    std::sort(untested.begin(), untested.end());
    EXPECT_THAT(untested, ::testing::IsEmpty()) << "table rows without test cases";
}

TEST(KernelTableTest, everyTestedOpIsARow) {
    std::vector<std::string> unknown;
    for (const std::string& op : testedOps()) {
        if (findKernel(op) == nullptr) unknown.push_back(op);
    }
    EXPECT_THAT(unknown, ::testing::IsEmpty()) << "ops marked tested that the table does not have";
}

TEST(KernelTableTest, findsRowsByExactName) {
    EXPECT_NE(findKernel("add"), nullptr);
    EXPECT_EQ(findKernel("add"), kernelTable().at("add"));
    EXPECT_EQ(findKernel("Add"), nullptr);
    EXPECT_EQ(findKernel("no_such_op"), nullptr);
    EXPECT_EQ(findKernel(""), nullptr);
}

void noop(OpContext&) {}

TEST(KernelTableTest, refusesASecondRowForOneOp) {
    KernelTable table;
    registerKernel(table, "relu", noop);
    EXPECT_THAT([&] { registerKernel(table, "relu", noop); },
                ::testing::ThrowsMessage<std::logic_error>(::testing::StrEq("kernel registered twice: \"relu\"")));
}

}  // namespace
}  // namespace sonalith::ml::kerneltest
