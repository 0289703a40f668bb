// Drives the built plug-in exactly as a host does: dlopen, CreateInstance,
// the virtual operations, delete. The global allocation operators are
// replaced here, as some hosts do, to prove the library never uses them for
// its objects.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

// The plug-in's bytes for every colour after one adjustment, as the
// scalar kernel on x86-64 writes them (kernel_test pins the same digest): a
// build for any CPU, with the kernel it chooses, must write exactly these.
TEST_F(LoadedPlugin, WritesTheReferenceBytesForEveryColour)
{
    const testimages::Image colours = testimages::AllColours();
    testimages::Image output = testimages::Blank(colours.width, colours.height);
    Filter* filter = create_();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(static_cast<FilterBase*>(filter)->SetParams("HLS  HVAL30 LVAL-10 SVAL20;"), nullptr);
    EXPECT_EQ(filter->Process(colours.width, colours.height, colours.bytes.data(),
                              output.bytes.data(), 0),
              1);
    delete filter;
    EXPECT_EQ(testimages::Digest(output), 0xC8C168951E8D411Cu);
}

}  // namespace
