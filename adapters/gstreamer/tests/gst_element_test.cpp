// The element in a harness: properties changed between buffers, while
// buffers flow and under a controller; passthrough; rows at strides of
// upstream's choosing.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version; see COPYING in the
// folder above.
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gst/check/gstharness.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include "reference_frames.h"

namespace {

using hlsgsttest::FormatBytes;

std::vector<uint8_t> Noise(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> noise(bytes);
    for (uint8_t& byte : noise) {
        seed = seed * 1664525u + 1013904223u;
        byte = uint8_t(seed >> 24);
    }
    return noise;
}

std::string Record(int hue, int lightness, int saturation)
{
    char record[64];
    snprintf(record, sizeof record, "HLS  HVAL%d LVAL%d SVAL%d;", hue, lightness, saturation);
    return record;
}

std::vector<uint8_t> Expected(const FormatBytes& format, uint32_t width, uint32_t height,
                              size_t stride, const std::string& record, std::vector<uint8_t> frame)
{
    hlsgsttest::AdjustLikeTheLibrary(format, width, height, stride, record.c_str(), frame.data());
    return frame;
}

class Element : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        GstPlugin* plugin = gst_plugin_load_file(HLS_GST_PLUGIN_PATH, nullptr);
        ASSERT_NE(plugin, nullptr);
        gst_object_unref(plugin);
    }

    // A harness around hlsadjust for frames of this format and size, each
    // buffer a frame in GStreamer's default layout.
    void Start(const FormatBytes& format, uint32_t width, uint32_t height)
    {
        harness = gst_harness_new("hlsadjust");
        ASSERT_NE(harness, nullptr);
        char caps[160];
        snprintf(caps, sizeof caps, "video/x-raw,format=%s,width=%u,height=%u,framerate=25/1",
                 format.name, width, height);
        gst_harness_set_caps_str(harness, caps, caps);
        element = harness->element;
    }

    void TearDown() override
    {
        if (harness != nullptr) gst_harness_teardown(harness);
    }

    // Pushes bytes as a buffer at `time`, with a video meta for `stride`
    // unless it is 0, and returns the bytes that come out.
    std::vector<uint8_t> Push(const std::vector<uint8_t>& bytes, GstClockTime time,
                              const FormatBytes* format = nullptr, uint32_t width = 0,
                              uint32_t height = 0, int stride = 0)
    {
        GstBuffer* in = gst_buffer_new_memdup(bytes.data(), bytes.size());
        GST_BUFFER_PTS(in) = time;
        GST_BUFFER_DURATION(in) = GST_SECOND / 25;
        if (stride != 0) {
            gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
            gint strides[GST_VIDEO_MAX_PLANES] = {stride};
            gst_buffer_add_video_meta_full(in, GST_VIDEO_FRAME_FLAG_NONE,
                                           gst_video_format_from_string(format->name), width,
                                           height, 1, offsets, strides);
        }
        lastIn = in;
        GstBuffer* out = gst_harness_push_and_pull(harness, in);
        std::vector<uint8_t> result;
        if (out == nullptr) return result;
        lastOut = out;
        result.resize(gst_buffer_get_size(out));
        gst_buffer_extract(out, 0, result.data(), result.size());
        gst_buffer_unref(out);
        return result;
    }

    GstHarness* harness = nullptr;
    GstElement* element = nullptr;
    const void* lastIn = nullptr;
    const void* lastOut = nullptr;
};

TEST_F(Element, TakesNewValuesFromTheNextBufferOn)
{
    const FormatBytes& bgrx = *hlsgsttest::FindFormat("BGRx");
    const uint32_t width = 97, height = 5;
    Start(bgrx, width, height);
    const std::vector<uint8_t> frame = Noise(size_t(width) * height * 4, 1);
    struct Step {
        int hue, lightness, saturation;
    };
    const Step steps[] = {{30, 0, 0}, {-60, 10, -5}, {180, -100, 100}, {-180, 0, 40}};
    GstClockTime time = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(Record(step.hue, step.lightness, step.saturation));
        g_object_set(element, "hue", step.hue, "lightness", step.lightness, "saturation",
                     step.saturation, nullptr);
        EXPECT_EQ(Push(frame, time), Expected(bgrx, width, height, width * 4,
                                              Record(step.hue, step.lightness, step.saturation),
                                              frame));
        time += GST_SECOND / 25;
    }
}

TEST_F(Element, PassesFramesThroughWhenEveryValueIsZero)
{
    const FormatBytes& rgb = *hlsgsttest::FindFormat("RGB");
    Start(rgb, 31, 3);
    const std::vector<uint8_t> frame = Noise(hlsgsttest::DefaultStride(rgb, 31) * 3, 2);
    EXPECT_EQ(Push(frame, 0), frame);
    EXPECT_EQ(lastOut, lastIn);  // the very buffer, not a copy
    EXPECT_TRUE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(element)));

    g_object_set(element, "lightness", 20, nullptr);
    EXPECT_FALSE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(element)));
    EXPECT_EQ(Push(frame, GST_SECOND), Expected(rgb, 31, 3, hlsgsttest::DefaultStride(rgb, 31),
                                                Record(0, 20, 0), frame));
    g_object_set(element, "lightness", 0, nullptr);
    EXPECT_EQ(Push(frame, 2 * GST_SECOND), frame);
}

// A controller sets the values for each buffer's time: saturation 0, 50 and
// -100 at 0, 1 and 2 seconds, each held until the next.
TEST_F(Element, FollowsItsControllerFromBufferToBuffer)
{
    const FormatBytes& argb = *hlsgsttest::FindFormat("ARGB");
    Start(argb, 9, 4);
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_NONE, nullptr);
    GstTimedValueControlSource* values = GST_TIMED_VALUE_CONTROL_SOURCE(source);
    gst_timed_value_control_source_set(values, 0, 0.5);  // 0..1 spans -100..100
    gst_timed_value_control_source_set(values, GST_SECOND, 0.75);
    gst_timed_value_control_source_set(values, 2 * GST_SECOND, 0.0);
    gst_object_add_control_binding(
        GST_OBJECT(element), gst_direct_control_binding_new(GST_OBJECT(element), "saturation", source));
    gst_object_unref(source);
    g_object_set(element, "hue", 45, nullptr);

    const std::vector<uint8_t> frame = Noise(9 * 4 * 4, 3);
    const int saturation[] = {0, 0, 50, -100};
    const GstClockTime times[] = {0, GST_SECOND / 2, GST_SECOND, 3 * GST_SECOND};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Push(frame, times[i]), Expected(argb, 9, 4, 36, Record(45, 0, saturation[i]), frame));
    }
    int now = 0;
    g_object_get(element, "saturation", &now, nullptr);
    EXPECT_EQ(now, -100);
}

// Rows further apart than GStreamer's default, as a video meta says: every
// byte after a row's last pixel stays as it was.
TEST_F(Element, ReadsRowsAtUpstreamsStrides)
{
    struct Case {
        const char* format;
        uint32_t width, height;
        int stride;
        unsigned threads;
    };
    const Case cases[] = {
        {"BGR", 101, 7, 101 * 3 + 9, 1},
        {"BGR", 640, 400, 640 * 3 + 64, 4},  // several strips
        {"RGB", 33, 5, 33 * 3 + 1, 1},
        {"RGBA", 45, 6, 45 * 4 + 12, 1},
        {"xBGR", 700, 300, 700 * 4 + 32, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " stride " + std::to_string(c.stride));
        const FormatBytes& format = *hlsgsttest::FindFormat(c.format);
        Start(format, c.width, c.height);
        g_object_set(element, "hue", -100, "lightness", -7, "saturation", 60, "threads", c.threads,
                     nullptr);
        const std::vector<uint8_t> frame = Noise(size_t(c.stride) * c.height, c.width);
        EXPECT_EQ(Push(frame, 0, &format, c.width, c.height, c.stride),
                  Expected(format, c.width, c.height, size_t(c.stride), Record(-100, -7, 60), frame));
        gst_harness_teardown(harness);
        harness = nullptr;
    }
}

// A value set from another thread while frames flow, in and out of
// passthrough: each frame comes out whole under one setting or the other.
TEST_F(Element, TakesValuesFromAnyThreadWhileFramesFlow)
{
    const FormatBytes& bgr = *hlsgsttest::FindFormat("BGR");
    const uint32_t width = 300, height = 600;  // several strips
    Start(bgr, width, height);
    g_object_set(element, "hue", 90, nullptr);
    const size_t stride = hlsgsttest::DefaultStride(bgr, width);
    const std::vector<uint8_t> frame = Noise(stride * height, 4);
    const std::vector<uint8_t> adjusted = Expected(bgr, width, height, stride, Record(90, 0, 0), frame);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; !done.load(); ++i) {
            g_object_set(element, "hue", i % 2 == 0 ? 0 : 90, nullptr);
            std::this_thread::yield();
        }
    });
    int matched[2] = {0, 0};
    for (int i = 0; i < 60; ++i) {
        const std::vector<uint8_t> out = Push(frame, GstClockTime(i) * GST_SECOND / 25);
        if (out == frame) {
            ++matched[0];
        } else if (out == adjusted) {
            ++matched[1];
        } else {
            ADD_FAILURE() << "frame " << i << " is under neither setting";
            break;
        }
    }
    done.store(true);
    setter.join();
    EXPECT_EQ(matched[0] + matched[1], 60);
}

}  // namespace
