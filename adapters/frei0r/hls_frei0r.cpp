// hlsfilter as a frei0r filter ("hls"): each instance owns one HLS filter
// and a frame buffer in the filter's layout, allocated at construction.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU General Public License, version 2
// or (at your option) any later version, because it builds on frei0r.h; see
// COPYING in this folder. The rest of hlsfilter is under the MIT licence.
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// frei0r.h declares C functions without saying so.
extern "C" {
#include <frei0r.h>
}

#include "hlsfilter.h"

namespace {

enum Parameter { kHue, kLightness, kSaturation, kRecord, kParameterCount };

struct Instance {
    Filter* filter;
    unsigned width;
    unsigned height;
    size_t stride;
    uint8_t* pixels;               // height rows of RowStride(width) bytes
    double values[kRecord];        // 0 to 1, 0.5 meaning no change
    char* record;                  // owned copy of the "params" string
};

double Clamp01(double value)
{
    if (!(value >= 0.0)) return 0.0;  // also NaN
    return value > 1.0 ? 1.0 : value;
}

// 0..1 onto -span..span, 0.5 onto 0, to the nearest whole number.
long Scale(double value, double span)
{
    return lround((value - 0.5) * 2.0 * span);
}

// The filter takes the record when one is set, otherwise the three values.
void ApplySettings(Instance& in)
{
    FilterBase* base = static_cast<FilterBase*>(in.filter);
    if (in.record != nullptr && in.record[0] != '\0') {
        base->SetParams("HLS  HVAL0 LVAL0 SVAL0;");
        base->SetParams(in.record);
        return;
    }
    char fromValues[64];
    snprintf(fromValues, sizeof fromValues, "HLS  HVAL%ld LVAL%ld SVAL%ld;",
             Scale(in.values[kHue], 180), Scale(in.values[kLightness], 100),
             Scale(in.values[kSaturation], 100));
    base->SetParams(fromValues);
}

// frei0r passes frames without their row length. libavfilter (ffmpeg 5.1
// among its versions) pads rows to a multiple of 64 bytes, which only
// widths that are multiples of 16 fill exactly; other widths would come out
// wrong without a word, so the user is told how to get exact frames.
// libavfilter is found by a symbol that every version of it exports.
void WarnOfPaddedRows(unsigned width)
{
    if (width % 16 == 0 || dlsym(RTLD_DEFAULT, "avfilter_version") == nullptr) return;
    fprintf(stderr,
            "hls: ffmpeg may pad frame rows (5.1 pads them to a multiple of 64 bytes), "
            "which breaks frames %u pixels wide; for exact frames put pad=ceil(iw/16)*16:ih "
            "before the filter and crop=%u:ih:0:0 after it\n",
            width, width);
}

}  // namespace

extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info)
{
    info->name = "hls";
    info->author = "hlsfilter developers";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_BGRA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 0;
    info->minor_version = 1;
    info->num_params = kParameterCount;
    info->explanation = "Hue, lightness and saturation adjustment, exact to the last bit";
}

void f0r_get_param_info(f0r_param_info_t* info, int index)
{
    switch (index) {
    case kHue:
        info->name = "hue";
        info->type = F0R_PARAM_DOUBLE;
        info->explanation = "Hue shift: 0 is -180 degrees, 0.5 no change, 1 is +180 degrees";
        break;
    case kLightness:
        info->name = "lightness";
        info->type = F0R_PARAM_DOUBLE;
        info->explanation = "Lightness: 0 is -100 %, 0.5 no change, 1 is +100 %";
        break;
    case kSaturation:
        info->name = "saturation";
        info->type = F0R_PARAM_DOUBLE;
        info->explanation = "Saturation: 0 is -100 %, 0.5 no change, 1 is +100 %";
        break;
    case kRecord:
        info->name = "params";
        info->type = F0R_PARAM_STRING;
        info->explanation = "A whole parameter record such as \"HLS  HVAL30 LVAL-10 SVAL20;\"; "
                            "when set it takes precedence over the other parameters";
        break;
    default:
        break;
    }
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    Instance* in = static_cast<Instance*>(calloc(1, sizeof(Instance)));
    if (in == nullptr) return nullptr;
    in->width = width;
    in->height = height;
    in->stride = static_cast<size_t>(RowStride(width));
    in->pixels = static_cast<uint8_t*>(malloc(in->stride * height + 1));  // never 0 bytes
    in->filter = CreateInstance();
    in->record = static_cast<char*>(calloc(1, 1));
    if (in->pixels == nullptr || in->filter == nullptr || in->record == nullptr) {
        delete in->filter;
        free(in->pixels);
        free(in->record);
        free(in);
        return nullptr;
    }
    for (double& value : in->values) value = 0.5;
    ApplySettings(*in);
    WarnOfPaddedRows(width);
    return in;
}

void f0r_destruct(f0r_instance_t instance)
{
    Instance* in = static_cast<Instance*>(instance);
    delete in->filter;
    free(in->pixels);
    free(in->record);
    free(in);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    Instance* in = static_cast<Instance*>(instance);
    if (index >= kHue && index < kRecord) {
        in->values[index] = Clamp01(*static_cast<const f0r_param_double*>(param));
    } else if (index == kRecord) {
        const char* text = *static_cast<const f0r_param_string*>(param);
        char* copy = strdup(text != nullptr ? text : "");
        if (copy == nullptr) return;  // out of memory: keep the previous record
        free(in->record);
        in->record = copy;
    } else {
        return;
    }
    ApplySettings(*in);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index)
{
    Instance* in = static_cast<Instance*>(instance);
    if (index >= kHue && index < kRecord) {
        *static_cast<f0r_param_double*>(param) = in->values[index];
    } else if (index == kRecord) {
        *static_cast<f0r_param_string*>(param) = in->record;
    }
}

void f0r_update(f0r_instance_t instance, double, const uint32_t* inframe, uint32_t* outframe)
{
    Instance* in = static_cast<Instance*>(instance);
    // Process computes in its own floating-point state and gives the host's
    // back (hlsfilter.h), so the host's rounding mode needs no guard here.
    const uint8_t* source = reinterpret_cast<const uint8_t*>(inframe);
    for (unsigned y = 0; y < in->height; ++y) {
        const uint8_t* from = source + size_t(y) * in->width * 4;
        uint8_t* to = in->pixels + y * in->stride;
        for (unsigned x = 0; x < in->width; ++x) memcpy(to + 3 * size_t(x), from + 4 * size_t(x), 3);
    }
    in->filter->Process(int32_t(in->width), int32_t(in->height), in->pixels, in->pixels, 0);
    uint8_t* target = reinterpret_cast<uint8_t*>(outframe);
    for (unsigned y = 0; y < in->height; ++y) {
        const uint8_t* from = in->pixels + y * in->stride;
        const uint8_t* alpha = source + size_t(y) * in->width * 4 + 3;
        uint8_t* to = target + size_t(y) * in->width * 4;
        for (unsigned x = 0; x < in->width; ++x) {
            const uint8_t a = alpha[4 * size_t(x)];
            memcpy(to + 4 * size_t(x), from + 3 * size_t(x), 3);
            to[4 * size_t(x) + 3] = a;
        }
    }
}

void f0r_update2(f0r_instance_t instance, double time, const uint32_t* inframe1,
                 const uint32_t*, const uint32_t*, uint32_t* outframe)
{
    f0r_update(instance, time, inframe1, outframe);
}

}  // extern "C"
