#include "Platform/ModelRuntime/FreshPages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace sonalith::ml {
namespace {

// A fresh anonymous mapping: none of its pages is mapped until something asks for it.
class FreshPagesTest : public ::testing::Test {
protected:
    static constexpr size_t pageCount = 64;

    void SetUp() override {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* memory = ::mmap(nullptr, pageCount * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        ::madvise(memory, pageCount * page_, MADV_NOHUGEPAGE);
        memory_ = static_cast<uint8_t*>(memory);
    }
    void TearDown() override {
        if (memory_ != nullptr) ::munmap(memory_, pageCount * page_);
    }

    std::vector<bool> residentPages() const {
        std::vector<unsigned char> flags(pageCount);
        EXPECT_EQ(::mincore(memory_, pageCount * page_, flags.data()), 0);
        std::vector<bool> resident(pageCount);
        for (size_t i = 0; i < pageCount; ++i) resident[i] = (flags[i] & 1) != 0;
        return resident;
    }

    size_t page_ = 0;
    uint8_t* memory_ = nullptr;
};

// Kernels before 5.14 refuse the request, and fresh pages then fault in on first write as before.
bool kernelMapsAhead() {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool maps = ::madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, page);
    return maps;
#else
    return false;
#endif
}

TEST_F(FreshPagesTest, mapsEveryWholePageOfTheRangeAndNothingAroundIt) {
    if (!kernelMapsAhead()) GTEST_SKIP() << "this kernel cannot map pages ahead of their first write";
    ASSERT_EQ(residentPages(), std::vector<bool>(pageCount, false));
    // From inside the first page to inside the last: only the whole pages between are asked for,
    // so a buffer's neighbours in the same pages never grow the process.
    mapForWriting(memory_ + 100, (pageCount - 1) * page_);
    std::vector<bool> expected(pageCount, true);
    expected.front() = false;
    expected.back() = false;
    EXPECT_EQ(residentPages(), expected);
}

TEST_F(FreshPagesTest, leavesBuffersBelowTheThresholdToFaultIn) {
    mapForWriting(memory_, minMappedAheadBytes - 1);
    EXPECT_EQ(residentPages(), std::vector<bool>(pageCount, false));
}

TEST_F(FreshPagesTest, keepsWhatMappedPagesHold) {
    std::memset(memory_, 0x5a, pageCount * page_);
    mapForWriting(memory_, pageCount * page_);
    EXPECT_EQ(residentPages(), std::vector<bool>(pageCount, true));
    for (size_t i = 0; i < pageCount * page_; i += 997) ASSERT_EQ(memory_[i], 0x5a) << "byte " << i;
}

// Dropping a file mapping's whole pages makes them read the file again: a private copy made of
// each page (by writing it) goes back to the file's bytes, while the part pages at either end of
// the range keep what this process wrote.
TEST(DropFilePagesTest, wholePagesInsideReadTheFileAgain) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    constexpr size_t pages = 8;
    char path[] = "/tmp/sonalith-drop-pages-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::vector<uint8_t> contents(pages * page, 0x11);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    void* mapping = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(mapping);
    std::memset(bytes, 0x22, pages * page);

    dropFilePages(bytes + page / 2, (pages - 1) * page);

    for (size_t i = 0; i < pages; ++i) {
        const uint8_t expected = i == 0 || i == pages - 1 ? 0x22 : 0x11;
        EXPECT_EQ(bytes[i * page], expected) << "page " << i;
        EXPECT_EQ(bytes[i * page + page - 1], expected) << "page " << i;
    }
    ::munmap(mapping, pages * page);
}

}  // namespace
}  // namespace sonalith::ml
