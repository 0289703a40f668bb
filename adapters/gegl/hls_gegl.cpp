// hlsfilter as a GEGL 0.4 operation, hlsfilter:adjust: a point filter on
// 8-bit gamma-encoded RGB and RGBA, for the gegl tool, GIMP's GEGL tool and
// any other GEGL application.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 3 or (at your option) any later version, like the GEGL headers it
// builds on; see COPYING.LESSER and COPYING in this folder. The rest of
// hlsfilter is under the MIT licence.
#ifdef GEGL_PROPERTIES

property_int(hue, "Hue", 0)
    description("Rotation of every hue, in degrees")
    value_range(-180, 180)
    ui_range(-180, 180)

property_int(lightness, "Lightness", 0)
    description("Lightening (above 0) or darkening (below 0), in percent")
    value_range(-100, 100)
    ui_range(-100, 100)

property_int(saturation, "Saturation", 0)
    description("Saturating (above 0) or desaturating (below 0), in percent")
    value_range(-100, 100)
    ui_range(-100, 100)

#else

#define GEGL_OP_POINT_FILTER
#define GEGL_OP_NAME hls_adjust
#define GEGL_OP_C_SOURCE hls_gegl.cpp

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "gegl-op.h"
#include "hlsfilter.h"

// Pixels are filtered in runs of this many, through a buffer on the stack.
constexpr glong kRunPixels = 1024;

// The filter of one operation node, configured by prepare() with the node's
// current values; process() only reads it, as Process allows from several
// threads at once.
static Filter* NodeFilter(GeglProperties* o)
{
    return static_cast<Filter*>(o->user_data);
}

// The pixel layout the filter's bytes are defined on: 8-bit samples on the
// input's own curve and primaries, so that 8-bit data arrives unconverted.
static const Babl* PixelFormat(GeglOperation* operation)
{
    const Babl* input = gegl_operation_get_source_format(operation, "input");
    const Babl* space = gegl_operation_get_source_space(operation, "input");
    const bool alpha = input == nullptr || babl_format_has_alpha(input);
    return babl_format_with_space(alpha ? "R'G'B'A u8" : "R'G'B' u8", space);
}

static void prepare(GeglOperation* operation)
{
    GeglProperties* o = GEGL_PROPERTIES(operation);
    const Babl* format = PixelFormat(operation);
    gegl_operation_set_format(operation, "input", format);
    gegl_operation_set_format(operation, "output", format);
    if (o->user_data == nullptr) o->user_data = CreateInstance();
    if (Filter* filter = NodeFilter(o)) {
        char record[64];
        snprintf(record, sizeof record, "HLS  HVAL%d LVAL%d SVAL%d;", o->hue, o->lightness,
                 o->saturation);
        static_cast<FilterBase*>(filter)->SetParams(record);
    }
}

// R, G, B (and A) samples as the filter's B, G, R.
static void ToFilterOrder(const guchar* pixels, int bpp, glong count, uint8_t* bgr)
{
    for (glong i = 0; i < count; ++i, pixels += bpp, bgr += 3) {
        bgr[0] = pixels[2];
        bgr[1] = pixels[1];
        bgr[2] = pixels[0];
    }
}

// The filter's B, G, R back as R, G, B, with alpha copied from the input.
static void FromFilterOrder(const uint8_t* bgr, const guchar* input, int bpp, glong count,
                            guchar* pixels)
{
    for (glong i = 0; i < count; ++i, pixels += bpp, input += bpp, bgr += 3) {
        pixels[0] = bgr[2];
        pixels[1] = bgr[1];
        pixels[2] = bgr[0];
        if (bpp == 4) pixels[3] = input[3];
    }
}

static gboolean process(GeglOperation* operation, void* in_buf, void* out_buf, glong samples,
                        const GeglRectangle*, gint)
{
    const Filter* filter = NodeFilter(GEGL_PROPERTIES(operation));
    const int bpp = babl_format_get_bytes_per_pixel(gegl_operation_get_format(operation, "output"));
    if (filter == nullptr || (bpp != 3 && bpp != 4)) return FALSE;
    const guchar* in = static_cast<const guchar*>(in_buf);
    guchar* out = static_cast<guchar*>(out_buf);
    uint8_t bgr[3 * kRunPixels];
    for (glong done = 0; done < samples; done += kRunPixels) {
        const glong count = MIN(kRunPixels, samples - done);
        ToFilterOrder(in + done * bpp, bpp, count, bgr);
        filter->Process(int32_t(count), 1, bgr, bgr, 0);
        FromFilterOrder(bgr, in + done * bpp, bpp, count, out + done * bpp);
    }
    return TRUE;
}

static void finalize(GObject* object)
{
    GeglProperties* o = GEGL_PROPERTIES(object);
    delete NodeFilter(o);
    o->user_data = nullptr;
    G_OBJECT_CLASS(gegl_op_parent_class)->finalize(object);
}

static void gegl_op_class_init(GeglOpClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalize;
    GeglOperationClass* operation_class = GEGL_OPERATION_CLASS(klass);
    GeglOperationPointFilterClass* point_filter_class = GEGL_OPERATION_POINT_FILTER_CLASS(klass);
    operation_class->prepare = prepare;
    operation_class->opencl_support = FALSE;
    point_filter_class->process = process;
    gegl_operation_class_set_keys(
        operation_class,
        "name", "hlsfilter:adjust",
        "title", "HLS Adjust",
        "categories", "color",
        // Where GIMP versions that list GEGL operations as filters place it.
        "gimp:menu-path", "<Image>/Colors",
        "gimp:menu-label", "HLS Adjust...",
        "description",
        "Rotates every hue and changes lightness and saturation in the HLS colour model, "
        "with the bytes of the hlsfilter library. Works on 8-bit gamma-encoded RGB; alpha "
        "is left as it is.",
        nullptr);
}

#endif
