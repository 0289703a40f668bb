// Drives the built plug-in exactly as a host does: dlopen, CreateInstance,
// the virtual operations, delete. The global allocation operators are
// replaced here, as some hosts do, to prove the library never uses them for
// its objects.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "hls_adjust.h"
#include "hlsfilter.h"
#include "counting_allocator.h"
#include "test_images.h"

namespace {

class LoadedPlugin : public testing::Test {
protected:
    void SetUp() override
    {
        library_ = dlopen(HLSFILTER_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        dlerror();
        create_ = reinterpret_cast<CreateInstanceFn>(dlsym(library_, "CreateInstance"));
        ASSERT_EQ(dlerror(), nullptr);
        ASSERT_NE(create_, nullptr);
    }
    void TearDown() override
    {
        if (library_) dlclose(library_);
    }

    void* library_ = nullptr;
    CreateInstanceFn create_ = nullptr;
};

TEST_F(LoadedPlugin, DrivesAFilterThroughTheInterfaceOnly)
{
    testimages::Image source = testimages::Blank(37, 19);
    for (size_t i = 0; i < source.bytes.size(); ++i) source.bytes[i] = uint8_t(i * 7919 >> 3);
    testimages::Image expected = testimages::Blank(37, 19);
    hlscolor::AdjustImage(hlscolor::HlsKernel::kScalar, {30, -10, 0}, 37, 19, source.bytes.data(), expected.bytes.data());
    testimages::Image output = testimages::Blank(37, 19);

    const long newsBefore = countingallocator::News();
    const long deletesBefore = countingallocator::Deletes();
    Filter* filter = create_();
    ASSERT_NE(filter, nullptr);
    const FilterId id = filter->GetId();
    FilterBase* base = static_cast<FilterBase*>(filter);
    const char* rest = base->SetParams("HLS  HVAL30 LVAL-10 SVAL0;");
    const int32_t status =
        filter->Process(37, 19, source.bytes.data(), output.bytes.data(), 0);
    const char* record = base->GetParams();
    char recordCopy[64] = {};
    if (record != nullptr) strncpy(recordCopy, record, sizeof recordCopy - 1);
    delete filter;
    EXPECT_EQ(countingallocator::News() - newsBefore, 0);
    EXPECT_EQ(countingallocator::Deletes() - deletesBefore, 0);

    EXPECT_EQ(id, 0x20534C48u);
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(recordCopy, "HLS  HVAL30 LVAL-10 SVAL0;");
    EXPECT_TRUE(output.bytes == expected.bytes);
}

TEST_F(LoadedPlugin, ObjectsAreIndependent)
{
    Filter* first = create_();
    Filter* second = create_();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    uint8_t pixel[4] = {0, 0, 255, 0};
    uint8_t a[4] = {}, b[4] = {};
    static_cast<FilterBase*>(first)->SetParams("HLS  HVAL120;");
    EXPECT_EQ(first->Process(1, 1, pixel, a, 0), 1);
    EXPECT_EQ(second->Process(1, 1, pixel, b, 0), 1);
    delete first;
    delete second;
    EXPECT_EQ(a[1], 255);
    EXPECT_EQ(b[2], 255);
}

// 64-bit FNV-1a: enough to tell any two of these outputs apart.
uint64_t Digest(const std::vector<uint8_t>& bytes)
{
    uint64_t hash = 0xCBF29CE484222325u;
    for (uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001B3u;
    return hash;
}

// The plug-in's bytes for every colour, recorded from the x86-64 build: a
// build for any CPU, with any kernel, must write exactly these.
TEST_F(LoadedPlugin, WritesTheRecordedBytesForEveryColour)
{
    struct Case {
        const char* record;
        uint64_t digest;
    };
    const Case cases[] = {
        {"HLS  HVAL30 LVAL-10 SVAL20;", 0x6F2D287CB66E74F7},
        {"HLS  HVAL-150 LVAL60 SVAL-40;", 0x23C3890D5A585F7F},
        {"HLS  HVAL200 LVAL-99 SVAL99;", 0x0835902B2D1E8165},
    };
    const testimages::Image colours = testimages::AllColours();
    testimages::Image output = testimages::Blank(colours.width, colours.height);
    Filter* filter = create_();
    ASSERT_NE(filter, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(static_cast<FilterBase*>(filter)->SetParams(c.record), nullptr);
        EXPECT_EQ(filter->Process(colours.width, colours.height, colours.bytes.data(),
                                  output.bytes.data(), 0),
                  1);
        EXPECT_EQ(Digest(output.bytes), c.digest);
    }
    delete filter;
}

}  // namespace
