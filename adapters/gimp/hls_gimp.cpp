// hlsfilter as a GIMP 2.10 plug-in: the procedure plug-in-hls-adjust under
// Colors, with a dialog and a live preview, callable from scripts.
//
// Copyright (c) 2026 The hlsfilter developers
// This file is free software under the GNU Lesser General Public License,
// version 3 or (at your option) any later version, like the libgimp it builds
// on; see COPYING.LESSER and COPYING in this folder. The rest of hlsfilter is
// under the MIT licence.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include "hlsfilter.h"

namespace {

constexpr char kProcedure[] = "plug-in-hls-adjust";
constexpr char kBinary[] = "hls-adjust";
// GIMP's help system looks the procedure's help ID up in this domain, whose
// pages lie in the folder help/ beside the plug-in.
constexpr char kHelpDomain[] = "hlsfilter-gimp-help";
constexpr int kResponseReset = 1;
// Rows are filtered in strips of about this many bytes of drawable pixels.
constexpr gsize kStripBytes = gsize(1) << 20;

// The three adjustments; also what "Repeat last" keeps through gimp_set_data.
struct Adjustment {
    gint hue;         // degrees, -180..180
    gint lightness;   // percent, -100..100
    gint saturation;  // percent, -100..100
};

struct Setting {
    const char* name;
    gint Adjustment::*field;
    gint limit;  // the setting runs from -limit to limit
    const char* label;
    const char* tooltip;
};

constexpr Setting kSettings[] = {
    {"hue", &Adjustment::hue, 180, "_Hue:", "Rotation of every hue, in degrees"},
    {"lightness", &Adjustment::lightness, 100, "_Lightness:", "Lightening or darkening, in percent"},
    {"saturation", &Adjustment::saturation, 100, "_Saturation:",
     "Saturating or desaturating, in percent"},
};

// Why a run fails, as GIMP shows it to the person or the script.
char failure[256];

// The folder the plug-in was started from, absolute.
gchar* pluginFolder = nullptr;

GimpPDBStatusType Fail(GimpPDBStatusType status, const char* format, ...) G_GNUC_PRINTF(2, 3);
GimpPDBStatusType Fail(GimpPDBStatusType status, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(failure, sizeof failure, format, arguments);
    va_end(arguments);
    return status;
}

void Configure(Filter& filter, const Adjustment& values)
{
    char record[64];
    snprintf(record, sizeof record, "HLS  HVAL%d LVAL%d SVAL%d;", values.hue, values.lightness,
             values.saturation);
    static_cast<FilterBase&>(filter).SetParams(record);
}

// The one pixel layout the filter's bytes are defined on: 8-bit samples with
// sRGB's curve, as GIMP stores an 8-bit gamma-integer image.
const Babl* PixelFormat(gint32 drawable)
{
    return babl_format(gimp_drawable_has_alpha(drawable) ? "R'G'B'A u8" : "R'G'B' u8");
}

// Refuses what the filter would corrupt: anything but an RGB layer of 8-bit
// gamma-integer precision.
GimpPDBStatusType CheckDrawable(gint32 image, gint32 drawable)
{
    gchar* name = gimp_item_get_name(drawable);
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    const GimpPrecision precision = gimp_image_get_precision(image);
    if (!gimp_drawable_is_rgb(drawable)) {
        status = Fail(GIMP_PDB_EXECUTION_ERROR,
                      "\"%s\" is not an RGB layer; convert with Image > Mode > RGB", name);
    } else if (gimp_item_is_group(drawable)) {
        status = Fail(GIMP_PDB_EXECUTION_ERROR,
                      "\"%s\" is a layer group; choose one of its layers", name);
    } else if (precision != GIMP_PRECISION_U8_GAMMA) {
        const gchar* description = "unknown";
        gimp_enum_get_value(GIMP_TYPE_PRECISION, precision, nullptr, nullptr, &description,
                            nullptr);
        status = Fail(GIMP_PDB_EXECUTION_ERROR,
                      "the image is %s, not 8-bit gamma integer; convert with "
                      "Image > Precision > 8 bit integer and Perceptual gamma (sRGB)",
                      description);
    }
    g_free(name);
    return status;
}

// One row of drawable pixels, R, G, B (and A) bytes, as the filter's B, G, R.
void ToFilterRow(const guchar* pixels, int bpp, int width, uint8_t* bgr)
{
    for (int x = 0; x < width; ++x, pixels += bpp, bgr += 3) {
        bgr[0] = pixels[2];
        bgr[1] = pixels[1];
        bgr[2] = pixels[0];
    }
}

// The filter's B, G, R back into a row of drawable pixels, alpha left as is.
void FromFilterRow(const uint8_t* bgr, int bpp, int width, guchar* pixels)
{
    for (int x = 0; x < width; ++x, pixels += bpp, bgr += 3) {
        pixels[0] = bgr[2];
        pixels[1] = bgr[1];
        pixels[2] = bgr[0];
    }
}

// Runs the filter in place over `rows` rows of `width` drawable pixels of
// `bpp` bytes, through `scratch`: rows of RowStride(width) bytes.
void FilterPixels(const Filter& filter, guchar* pixels, int bpp, int width, int rows,
                  uint8_t* scratch)
{
    const size_t stride = size_t(RowStride(uint32_t(width)));
    const size_t pixelRow = size_t(width) * bpp;
    for (int y = 0; y < rows; ++y) ToFilterRow(pixels + y * pixelRow, bpp, width, scratch + y * stride);
    filter.Process(width, rows, scratch, scratch, 0);
    for (int y = 0; y < rows; ++y) FromFilterRow(scratch + y * stride, bpp, width, pixels + y * pixelRow);
}

// Adjusts the selected part of the drawable through its shadow buffer, which
// GIMP merges as one undo step, blending a partial selection.
GimpPDBStatusType AdjustDrawable(gint32 drawable, const Adjustment& values)
{
    gint left, top, width, height;
    if (!gimp_drawable_mask_intersect(drawable, &left, &top, &width, &height)) {
        return GIMP_PDB_SUCCESS;  // the selection misses the drawable
    }
    const Babl* format = PixelFormat(drawable);
    const int bpp = babl_format_get_bytes_per_pixel(format);
    const int strip = int(MAX(gsize(1), MIN(gsize(height), kStripBytes / (gsize(width) * bpp))));
    guchar* pixels = static_cast<guchar*>(g_try_malloc(gsize(width) * bpp * strip));
    uint8_t* scratch = static_cast<uint8_t*>(g_try_malloc(RowStride(uint32_t(width)) * strip));
    Filter* filter = CreateInstance();
    if (pixels == nullptr || scratch == nullptr || filter == nullptr) {
        delete filter;
        g_free(scratch);
        g_free(pixels);
        return Fail(GIMP_PDB_EXECUTION_ERROR, "out of memory for a strip of %d x %d pixels",
                    width, strip);
    }
    Configure(*filter, values);

    GeglBuffer* source = gimp_drawable_get_buffer(drawable);
    GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
    gimp_progress_init("HLS adjustment");
    for (int y = 0; y < height; y += strip) {
        const GeglRectangle rows = {left, top + y, width, MIN(strip, height - y)};
        gegl_buffer_get(source, &rows, 1.0, format, pixels, GEGL_AUTO_ROWSTRIDE,
                        GEGL_ABYSS_NONE);
        FilterPixels(*filter, pixels, bpp, width, rows.height, scratch);
        gegl_buffer_set(shadow, &rows, 0, format, pixels, GEGL_AUTO_ROWSTRIDE);
        gimp_progress_update(double(y + rows.height) / height);
    }
    g_object_unref(shadow);  // flushes it to GIMP before the merge
    g_object_unref(source);
    delete filter;
    g_free(scratch);
    g_free(pixels);

    gimp_drawable_merge_shadow(drawable, TRUE);
    gimp_drawable_update(drawable, left, top, width, height);
    return GIMP_PDB_SUCCESS;
}

struct Dialog {
    Adjustment* values;
    Filter* filter;
    GtkObject* scales[G_N_ELEMENTS(kSettings)];
};

// Draws the drawable, at the preview's zoom, as the current values adjust it.
void DrawPreview(GimpPreview* preview, Dialog* dialog)
{
    gint width, height, bpp;
    guchar* pixels = gimp_zoom_preview_get_source(GIMP_ZOOM_PREVIEW(preview), &width, &height,
                                                  &bpp);
    uint8_t* scratch = static_cast<uint8_t*>(g_try_malloc(RowStride(uint32_t(width)) * height));
    if (pixels != nullptr && scratch != nullptr) {
        Configure(*dialog->filter, *dialog->values);
        FilterPixels(*dialog->filter, pixels, bpp, width, height, scratch);
        gimp_preview_draw_buffer(preview, pixels, width * bpp);
    }
    g_free(scratch);
    g_free(pixels);
}

// Shows the dialog; success when the person chose OK, with the values set.
GimpPDBStatusType RunDialog(gint32 drawable, Adjustment& values)
{
    Dialog state = {&values, CreateInstance(), {}};
    if (state.filter == nullptr) return Fail(GIMP_PDB_EXECUTION_ERROR, "out of memory");
    gimp_ui_init(kBinary, TRUE);

    GtkWidget* window = gimp_dialog_new("HLS Adjust", kBinary, nullptr, GtkDialogFlags(0),
                                        gimp_standard_help_func, kProcedure,
                                        "_Reset", kResponseReset,
                                        "_Cancel", GTK_RESPONSE_CANCEL,
                                        "_OK", GTK_RESPONSE_OK,
                                        nullptr);
    gtk_dialog_set_alternative_button_order(GTK_DIALOG(window), kResponseReset, GTK_RESPONSE_OK,
                                            GTK_RESPONSE_CANCEL, -1);
    gimp_window_set_transient(GTK_WINDOW(window));

    GtkWidget* box = gtk_vbox_new(FALSE, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(window))), box, TRUE,
                       TRUE, 0);
    GtkWidget* preview = gimp_zoom_preview_new_from_drawable_id(drawable);
    gtk_box_pack_start(GTK_BOX(box), preview, TRUE, TRUE, 0);
    g_signal_connect(preview, "invalidated", G_CALLBACK(DrawPreview), &state);

    GtkWidget* table = gtk_table_new(G_N_ELEMENTS(kSettings), 3, FALSE);
    gtk_table_set_col_spacings(GTK_TABLE(table), 6);
    gtk_table_set_row_spacings(GTK_TABLE(table), 6);
    gtk_box_pack_start(GTK_BOX(box), table, FALSE, FALSE, 0);
    for (guint i = 0; i < G_N_ELEMENTS(kSettings); ++i) {
        const Setting& setting = kSettings[i];
        gint& value = values.*setting.field;
        state.scales[i] = gimp_scale_entry_new(GTK_TABLE(table), 0, i, setting.label, 240, 6,
                                               value, -setting.limit, setting.limit, 1, 10, 0,
                                               TRUE, 0, 0, setting.tooltip, nullptr);
        g_signal_connect(state.scales[i], "value-changed",
                         G_CALLBACK(gimp_int_adjustment_update), &value);
        g_signal_connect_swapped(state.scales[i], "value-changed",
                                 G_CALLBACK(gimp_preview_invalidate), preview);
    }
    gtk_widget_show_all(window);

    gint response;
    while ((response = gimp_dialog_run(GIMP_DIALOG(window))) == kResponseReset) {
        for (GtkObject* scale : state.scales) gtk_adjustment_set_value(GTK_ADJUSTMENT(scale), 0);
    }
    gtk_widget_destroy(window);
    delete state.filter;
    return response == GTK_RESPONSE_OK ? GIMP_PDB_SUCCESS : GIMP_PDB_CANCEL;
}

// Reads the values of a non-interactive call, refusing any out of range.
GimpPDBStatusType ReadArguments(gint count, const GimpParam* arguments, Adjustment& values)
{
    if (count != 3 + gint(G_N_ELEMENTS(kSettings))) {
        return Fail(GIMP_PDB_CALLING_ERROR, "%d arguments given, 6 expected", count);
    }
    for (guint i = 0; i < G_N_ELEMENTS(kSettings); ++i) {
        const Setting& setting = kSettings[i];
        const gint32 value = arguments[3 + i].data.d_int32;
        if (value < -setting.limit || value > setting.limit) {
            return Fail(GIMP_PDB_CALLING_ERROR, "%s %d is outside %d..%d", setting.name, value,
                        -setting.limit, setting.limit);
        }
        values.*setting.field = value;
    }
    return GIMP_PDB_SUCCESS;
}

// Registers the help pages beside the plug-in, wherever it is installed.
void RegisterHelp()
{
    gchar* folder = g_build_filename(pluginFolder, "help", nullptr);
    gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
    if (uri != nullptr) gimp_plugin_help_register(kHelpDomain, uri);
    g_free(uri);
    g_free(folder);
}

void Query()
{
    static GimpParamDef arguments[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
         const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), "
                           "RUN-WITH-LAST-VALS (2) }")},
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
        {GIMP_PDB_INT32, const_cast<gchar*>("hue"),
         const_cast<gchar*>("Hue rotation in degrees (-180 <= hue <= 180)")},
        {GIMP_PDB_INT32, const_cast<gchar*>("lightness"),
         const_cast<gchar*>("Lightness change in percent (-100 <= lightness <= 100)")},
        {GIMP_PDB_INT32, const_cast<gchar*>("saturation"),
         const_cast<gchar*>("Saturation change in percent (-100 <= saturation <= 100)")},
    };
    RegisterHelp();
    gimp_install_procedure(
        kProcedure, "Adjust hue, lightness and saturation, exact to the last bit",
        "Rotates every hue and changes lightness and saturation in the HLS colour model, "
        "with the bytes of the hlsfilter library. Works on the selection of an RGB or RGBA "
        "layer of 8-bit gamma-integer precision; alpha is left as it is.",
        "hlsfilter developers", "Copyright (c) 2026 The hlsfilter developers", "2026",
        "H_LS Adjust...", "RGB*", GIMP_PLUGIN, G_N_ELEMENTS(arguments), 0, arguments, nullptr);
    // The group of hue filters at the top of Colors has no placeholder that a
    // plug-in could join, so the entry goes to the end of the menu.
    gimp_plugin_menu_register(kProcedure, "<Image>/Colors");
}

void Run(const gchar*, gint count, const GimpParam* arguments, gint* resultCount,
         GimpParam** results)
{
    static GimpParam result[2];
    gegl_init(nullptr, nullptr);
    const GimpRunMode mode = GimpRunMode(arguments[0].data.d_int32);
    Adjustment values = {0, 0, 0};
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    gint32 image = -1;
    gint32 drawable = -1;
    if (count < 3) {
        status = Fail(GIMP_PDB_CALLING_ERROR, "%d arguments given, 6 expected", count);
    } else {
        image = arguments[1].data.d_image;
        drawable = arguments[2].data.d_drawable;
        if (mode == GIMP_RUN_NONINTERACTIVE) {
            status = ReadArguments(count, arguments, values);
        } else {
            gimp_get_data(kProcedure, &values);
        }
    }
    if (status == GIMP_PDB_SUCCESS) status = CheckDrawable(image, drawable);
    if (status == GIMP_PDB_SUCCESS && mode == GIMP_RUN_INTERACTIVE) {
        status = RunDialog(drawable, values);
    }
    if (status == GIMP_PDB_SUCCESS) status = AdjustDrawable(drawable, values);
    if (status == GIMP_PDB_SUCCESS && mode != GIMP_RUN_NONINTERACTIVE) {
        gimp_set_data(kProcedure, &values, sizeof values);
        gimp_displays_flush();
    }

    result[0].type = GIMP_PDB_STATUS;
    result[0].data.d_status = status;
    *resultCount = 1;
    if (status == GIMP_PDB_EXECUTION_ERROR || status == GIMP_PDB_CALLING_ERROR) {
        result[1].type = GIMP_PDB_STRING;
        result[1].data.d_string = failure;
        *resultCount = 2;
    }
    *results = result;
}

const GimpPlugInInfo kPlugInInfo = {nullptr, nullptr, Query, Run};

}  // namespace

int main(int argc, char* argv[])
{
    gchar* path = g_canonicalize_filename(argc > 0 ? argv[0] : kBinary, nullptr);
    pluginFolder = g_path_get_dirname(path);
    g_free(path);
    return gimp_main(&kPlugInInfo, argc, argv);
}
