// The GStreamer element hlsadjust: a video filter that adjusts hue,
// lightness and saturation in place, in the packed 8-bit RGB formats, with
// a filter object from the library's own factory.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 2.1 or (at your option) any later version, as GStreamer is; see
// COPYING in this folder. The rest of hlsfilter is under the MIT licence.
#include <stdio.h>

#include <thread>

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include "hlsfilter.h"
#include "packed_frame.h"

GST_DEBUG_CATEGORY_STATIC(hls_adjust_debug);
// The category the logging macros here use by default; PluginInit sets it up before it registers
// the element.
#define GST_CAT_DEFAULT hls_adjust_debug

namespace {

// Hue, lightness and saturation as the filter takes them.
struct Adjustment {
    gint hue;
    gint lightness;
    gint saturation;

    // Decides passthrough: with three zeros the frame is left alone and the filter is not called.
    bool IsNone() const { return hue == 0 && lightness == 0 && saturation == 0; }
    bool operator!=(const Adjustment& other) const
    {
        return hue != other.hue || lightness != other.lightness || saturation != other.saturation;
    }
};

// GObject allocates this and casts its pointer to the parent types, so parent must stay the first
// member; gst_hls_adjust_init sets the fields. Values move one way: SetProperty writes wanted,
// BeforeTransform copies it to current, and TransformFrameInPlace brings applied and the filter up
// to current.
struct GstHlsAdjust {
    GstVideoFilter parent;
    // Set from any thread, read by the streaming thread: under the object lock.
    Adjustment wanted;
    guint threads;  // 0: one a core
    // The streaming thread's own: the values of the buffer at hand, taken
    // in before_transform, and what the filter was last set to.
    Adjustment current;
    guint currentThreads;
    Adjustment applied;
    // Owned here: made in Start, deleted in Stop, null outside that span.
    Filter* filter;
};

struct GstHlsAdjustClass {
    GstVideoFilterClass parent_class;
};

// Starts at 1 because GObject reserves property ID 0.
enum Property { kPropertyHue = 1, kPropertyLightness, kPropertySaturation, kPropertyThreads };

// In each of these formats all samples lie in plane 0, three colour bytes and at most one more to
// a pixel, which is what PackedFrame can describe.
#define HLS_FORMATS "{ BGR, RGB, BGRx, RGBx, xBGR, xRGB, BGRA, RGBA, ARGB, ABGR }"

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(HLS_FORMATS)));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(HLS_FORMATS)));

GType gst_hls_adjust_get_type();
// Expects gst_hls_adjust_init and gst_hls_adjust_class_init under exactly these names, defined
// further down.
G_DEFINE_TYPE(GstHlsAdjust, gst_hls_adjust, GST_TYPE_VIDEO_FILTER)

GstHlsAdjust* Self(gpointer object)
{
    return G_TYPE_CHECK_INSTANCE_CAST(object, gst_hls_adjust_get_type(), GstHlsAdjust);
}

// Also runs on the streaming thread, when gst_object_sync_values in BeforeTransform sets a
// controlled property. Ranges need no check here, since GObject validates a value against its
// GParamSpec first.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec)
{
    GstHlsAdjust* self = Self(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case kPropertyHue: self->wanted.hue = g_value_get_int(value); break;
    case kPropertyLightness: self->wanted.lightness = g_value_get_int(value); break;
    case kPropertySaturation: self->wanted.saturation = g_value_get_int(value); break;
    case kPropertyThreads: self->threads = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
    // Worked out under the lock but used after it: gst_base_transform_set_passthrough takes the
    // same object lock, which is not recursive, so calling it before the unlock would deadlock.
    const bool none = self->wanted.IsNone();
    GST_OBJECT_UNLOCK(self);
    // Settles the state for negotiation; each buffer settles it again.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), none);
}

// Reports the wanted values, which may be newer than those of the frame being processed.
void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    GstHlsAdjust* self = Self(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
    case kPropertyHue: g_value_set_int(value, self->wanted.hue); break;
    case kPropertyLightness: g_value_set_int(value, self->wanted.lightness); break;
    case kPropertySaturation: g_value_set_int(value, self->wanted.saturation); break;
    case kPropertyThreads: g_value_set_uint(value, self->threads); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

gboolean Start(GstBaseTransform* transform)
{
    GstHlsAdjust* self = Self(transform);
    self->filter = CreateInstance();
    if (self->filter == nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("out of memory for the filter"), (nullptr));
        return FALSE;
    }
    // Goes with the new filter, which has had no record yet. Any values other than three zeros now
    // differ from applied, so the first frame to be adjusted sets the filter; three zeros never
    // reach it.
    self->applied = Adjustment{0, 0, 0};
    return TRUE;
}

gboolean Stop(GstBaseTransform* transform)
{
    GstHlsAdjust* self = Self(transform);
    delete self->filter;
    self->filter = nullptr;
    return TRUE;
}

// Brings controlled properties to the buffer's time, then takes the values
// this buffer gets: all three 0 passes it through untouched.
void BeforeTransform(GstBaseTransform* transform, GstBuffer* buffer)
{
    GstHlsAdjust* self = Self(transform);
    // Control bindings work in stream time, so the timestamp is converted through the segment. A
    // buffer without a timestamp, or outside the segment, gives an invalid time and keeps the
    // values last set.
    const GstClockTime time = gst_segment_to_stream_time(&transform->segment, GST_FORMAT_TIME,
                                                         GST_BUFFER_TIMESTAMP(buffer));
    // Must come before the lock is taken, because it sets properties through SetProperty, which
    // locks the object itself.
    if (GST_CLOCK_TIME_IS_VALID(time)) gst_object_sync_values(GST_OBJECT(self), time);
    // One copy for the whole frame, so a property set meanwhile waits for the next buffer. Each
    // property is set under its own lock, so a buffer arriving between two sets gets the first new
    // value and the second old one.
    GST_OBJECT_LOCK(self);
    self->current = self->wanted;
    self->currentThreads = self->threads;
    GST_OBJECT_UNLOCK(self);
    gst_base_transform_set_passthrough(transform, self->current.IsNone());
}

// Resolves the property to a real count: 4 stays 4, while 0 becomes the number of cores.
unsigned Threads(guint wanted)
{
    if (wanted != 0) return wanted;
    // The standard lets this return 0 when the number is unknown; one thread is used then.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores != 0 ? cores : 1;
}

GstFlowReturn TransformFrameInPlace(GstVideoFilter* videoFilter, GstVideoFrame* frame)
{
    GstHlsAdjust* self = Self(videoFilter);
    // GstBaseTransform can call an in-place transform in passthrough mode too, where the buffer
    // may not be writable, so nothing may be written here.
    if (self->current.IsNone()) return GST_FLOW_OK;
    // The record is formatted and set only when the values change, not for each frame.
    if (self->current != self->applied) {
        // The longest record, with -180, -100 and -100, takes 32 characters and the terminating
        // zero. Hue 30, lightness 0 and saturation -20 give "HLS  HVAL30 LVAL0 SVAL-20;".
        char record[64];
        snprintf(record, sizeof record, "HLS  HVAL%d LVAL%d SVAL%d;", self->current.hue,
                 self->current.lightness, self->current.saturation);
        static_cast<FilterBase*>(self->filter)->SetParams(record);
        self->applied = self->current;
    }
    // The byte offsets come from the negotiated format, so one path serves every caps entry: BGRx
    // gives blue 0, green 1, red 2 with 4-byte pixels, xRGB gives blue 3, green 2, red 1. The row
    // stride is the frame's own, as rows may be padded.
    const hlsgst::PackedFrame packed{
        static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)),
        uint32_t(GST_VIDEO_FRAME_WIDTH(frame)),
        uint32_t(GST_VIDEO_FRAME_HEIGHT(frame)),
        GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0),
        uint32_t(GST_VIDEO_FRAME_COMP_PSTRIDE(frame, 0)),
        uint32_t(GST_VIDEO_FRAME_COMP_POFFSET(frame, GST_VIDEO_COMP_B)),
        uint32_t(GST_VIDEO_FRAME_COMP_POFFSET(frame, GST_VIDEO_COMP_G)),
        uint32_t(GST_VIDEO_FRAME_COMP_POFFSET(frame, GST_VIDEO_COMP_R)),
    };
    // On failure some rows may already be adjusted, so the frame is given up with a flow error.
    if (!hlsgst::AdjustPackedFrame(*self->filter, packed, Threads(self->currentThreads))) {
        GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
                          ("out of memory for a row of %u pixels", packed.width), (nullptr));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

void gst_hls_adjust_class_init(GstHlsAdjustClass* klass)
{
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filterClass = GST_VIDEO_FILTER_CLASS(klass);

    objectClass->set_property = SetProperty;
    objectClass->get_property = GetProperty;
    // Controllable lets a control binding animate the three adjustments over time. Static strings
    // are not copied, so names and descriptions must be literals or live as long as the class.
    const GParamFlags flags = GParamFlags(G_PARAM_READWRITE | GST_PARAM_CONTROLLABLE |
                                          G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        objectClass, kPropertyHue,
        g_param_spec_int("hue", "Hue", "Hue shift in degrees", -180, 180, 0, flags));
    g_object_class_install_property(
        objectClass, kPropertyLightness,
        g_param_spec_int("lightness", "Lightness", "Lightness change in percent", -100, 100, 0,
                         flags));
    g_object_class_install_property(
        objectClass, kPropertySaturation,
        g_param_spec_int("saturation", "Saturation", "Saturation change in percent", -100, 100, 0,
                         flags));
    // Not controllable, unlike the three above; a change still takes effect at the next buffer.
    g_object_class_install_property(
        objectClass, kPropertyThreads,
        g_param_spec_uint("threads", "Threads",
                          "Threads sharing the rows of a frame (0: one a core)", 0, 1024, 0,
                          GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(
        elementClass, "HLS adjustment", "Filter/Effect/Video",
        "Adjusts hue, lightness and saturation, exact to the last bit", "hlsfilter developers");
    gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
    gst_element_class_add_static_pad_template(elementClass, &srcTemplate);

    transformClass->start = Start;
    transformClass->stop = Stop;
    transformClass->before_transform = BeforeTransform;
    filterClass->transform_frame_ip = TransformFrameInPlace;
}

void gst_hls_adjust_init(GstHlsAdjust* self)
{
    self->wanted = self->current = self->applied = Adjustment{0, 0, 0};
    self->threads = self->currentThreads = 0;
    self->filter = nullptr;
    // Matches the three zeros set above; SetProperty and BeforeTransform update it from then on.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

gboolean PluginInit(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(hls_adjust_debug, "hlsadjust", 0, "HLS adjustment");
    // With rank NONE, autoplugging elements do not pick it; a pipeline has to name hlsadjust.
    return gst_element_register(plugin, "hlsadjust", GST_RANK_NONE, gst_hls_adjust_get_type());
}

}  // namespace

// Stands outside the unnamed namespace because GStreamer's loader must find the symbols it
// defines. They are built from the name hlsadjust, which has to agree with the library's file
// name.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, hlsadjust,
                  "Hue, lightness and saturation adjustment", PluginInit, HLSFILTER_VERSION,
                  "LGPL", "hlsfilter", "hlsfilter")
