/* Drives hlsfilter:adjust through the GEGL API.
 *
 * gegl_regions make OUT.png WIDTH HEIGHT rgb|rgba|rgba16
 *   writes a fixture of scattered colours (alpha 0 and full among them), of
 *   8 bits a sample or, for rgba16, of 16.
 * gegl_regions compare EXPECTED.png ACTUAL.png
 *   checks that two pictures hold the same samples, compared in 16 bits so
 *   that an 8-bit picture matches a 16-bit one only with samples 257 times
 *   its own.
 * gegl_regions regions INPUT.png EXPECTED.png HUE LIGHTNESS SATURATION
 *   renders the operation on INPUT, held in a buffer of odd tiles at an odd
 *   origin, whole on four threads and as rectangles of odd sizes and
 *   offsets, and checks every one against EXPECTED's bytes.
 * gegl_regions ranges
 *   checks that each property defaults to 0 with a description, takes its
 *   limits, and refuses values past them as GEGL's own operations do, the
 *   previous value kept.
 *
 * Copyright (c) 2026 The hlsfilter developers
 * Free software under the GNU Lesser General Public License, version 3 or
 * (at your option) any later version; see COPYING.LESSER in the folder above.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gegl.h>

static const char kOperation[] = "hlsfilter:adjust";

/* The picture at path as GEGL's loader gives it, or NULL with a message. */
static GeglBuffer *Load(const char *path)
{
  GeglNode *graph = gegl_node_new();
  GeglBuffer *buffer = NULL;
  GeglNode *load = gegl_node_new_child(graph, "operation", "gegl:load", "path", path, NULL);
  GeglNode *sink = gegl_node_new_child(graph, "operation", "gegl:buffer-sink", "buffer", &buffer,
                                       NULL);
  gegl_node_link(load, sink);
  gegl_node_process(sink);
  g_object_unref(graph);
  if (buffer == NULL || gegl_buffer_get_width(buffer) == 0) {
    fprintf(stderr, "%s: cannot be read\n", path);
    if (buffer != NULL) g_object_unref(buffer);
    return NULL;
  }
  return buffer;
}

static gboolean HasAlpha(GeglBuffer *buffer)
{
  return babl_format_has_alpha(gegl_buffer_get_format(buffer));
}

static const Babl *EightBitFormat(GeglBuffer *buffer)
{
  return babl_format(HasAlpha(buffer) ? "R'G'B'A u8" : "R'G'B' u8");
}

static int Make(const char *path, int width, int height, const char *kind)
{
  const gboolean alpha = strcmp(kind, "rgb") != 0, wide = strcmp(kind, "rgba16") == 0;
  const Babl *format = babl_format(wide ? "R'G'B'A u16" : alpha ? "R'G'B'A u8" : "R'G'B' u8");
  const int bpp = babl_format_get_bytes_per_pixel(format);
  guchar *pixels = g_malloc((gsize)width * height * bpp);
  guint32 state = 1;
  for (int i = 0; i < width * height; ++i) {
    guchar *pixel = pixels + (gsize)i * bpp;
    for (int sample = 0; sample < bpp; ++sample) {
      state = state * 1664525u + 1013904223u;
      pixel[sample] = state >> 24;
    }
    /* Alpha 0 and full in the first two columns. */
    if (alpha && i % width < 2) memset(pixel + bpp / 4 * 3, i % width == 0 ? 0 : 255, bpp / 4);
  }
  const GeglRectangle extent = {0, 0, width, height};
  GeglBuffer *buffer = gegl_buffer_new(&extent, format);
  gegl_buffer_set(buffer, &extent, 0, format, pixels, GEGL_AUTO_ROWSTRIDE);
  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer",
                                         buffer, NULL);
  GeglNode *save = gegl_node_new_child(graph, "operation", "gegl:png-save", "path", path,
                                       "bitdepth", wide ? 16 : 8, NULL);
  gegl_node_link(source, save);
  gegl_node_process(save);
  g_object_unref(graph);
  g_object_unref(buffer);
  g_free(pixels);
  if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
    fprintf(stderr, "%s: GEGL wrote nothing\n", path);
    return 1;
  }
  return 0;
}

/* The samples of rect of buffer, in format; g_free them. */
static guchar *Samples(GeglBuffer *buffer, const GeglRectangle *rect, const Babl *format)
{
  guchar *samples =
      g_malloc((gsize)rect->width * rect->height * babl_format_get_bytes_per_pixel(format));
  gegl_buffer_get(buffer, rect, 1.0, format, samples, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  return samples;
}

/* 0 when rect of actual holds the samples of rect moved by (dx, dy) in
 * expected, both read in format. */
static int CompareRect(GeglBuffer *expected, GeglBuffer *actual, const Babl *format,
                       const GeglRectangle *rect, int dx, int dy, const char *what)
{
  const GeglRectangle moved = {rect->x + dx, rect->y + dy, rect->width, rect->height};
  guchar *want = Samples(expected, &moved, format);
  guchar *got = Samples(actual, rect, format);
  const gsize size = (gsize)rect->width * rect->height * babl_format_get_bytes_per_pixel(format);
  const int differ = memcmp(want, got, size) != 0;
  if (differ) {
    fprintf(stderr, "%s: %d x %d at (%d, %d) differs from the expected bytes\n", what,
            rect->width, rect->height, rect->x, rect->y);
  }
  g_free(got);
  g_free(want);
  return differ;
}

static int Compare(const char *expectedPath, const char *actualPath)
{
  GeglBuffer *expected = Load(expectedPath);
  GeglBuffer *actual = Load(actualPath);
  int status = 1;
  if (expected != NULL && actual != NULL) {
    const GeglRectangle *extent = gegl_buffer_get_extent(expected);
    if (!gegl_rectangle_equal(extent, gegl_buffer_get_extent(actual)) ||
        HasAlpha(expected) != HasAlpha(actual)) {
      fprintf(stderr, "%s: not of the shape of %s\n", actualPath, expectedPath);
    } else if (CompareRect(expected, actual,
                           babl_format(HasAlpha(expected) ? "R'G'B'A u16" : "R'G'B' u16"),
                           extent, 0, 0, actualPath) == 0) {
      printf("%s: %d x %d pixels as expected\n", actualPath, extent->width, extent->height);
      status = 0;
    }
  }
  if (actual != NULL) g_object_unref(actual);
  if (expected != NULL) g_object_unref(expected);
  return status;
}

static int Regions(const char *inputPath, const char *expectedPath, int hue, int lightness,
                   int saturation)
{
  GeglBuffer *input = Load(inputPath);
  GeglBuffer *expected = Load(expectedPath);
  if (input == NULL || expected == NULL) return 1;
  const int width = gegl_buffer_get_width(input), height = gegl_buffer_get_height(input);
  const Babl *format = EightBitFormat(input);
  /* Tiles of 37 x 23 with the picture's corner at (-37, 19): no rectangle
   * below falls on tile bounds. */
  const int left = -37, top = 19;
  GeglBuffer *tiled = g_object_new(GEGL_TYPE_BUFFER, "x", left, "y", top, "width", width,
                                   "height", height, "tile-width", 37, "tile-height", 23,
                                   "format", format, NULL);
  const GeglRectangle placed = {left, top, width, height};
  gegl_buffer_copy(input, NULL, GEGL_ABYSS_NONE, tiled, &placed);

  GeglNode *graph = gegl_node_new();
  GeglNode *source = gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer",
                                         tiled, NULL);
  GeglNode *adjust = gegl_node_new_child(graph, "operation", kOperation, "hue", hue,
                                         "lightness", lightness, "saturation", saturation, NULL);
  GeglBuffer *whole = NULL;
  GeglNode *sink = gegl_node_new_child(graph, "operation", "gegl:buffer-sink", "buffer", &whole,
                                       NULL);
  gegl_node_link_many(source, adjust, sink, NULL);
  gegl_node_process(sink);
  int failures = CompareRect(expected, whole, format, &placed, -left, -top, "whole");
  g_object_unref(whole);

  /* Rectangles in the picture's own coordinates. */
  static const GeglRectangle rects[] = {
      {0, 0, 1, 1},     {1, 2, 3, 5},     {13, 7, 97, 51},   {36, 22, 2, 2},
      {5, 3, 250, 1},   {0, 1, 1, 129},   {101, 33, 77, 91}, {200, 100, 57, 31},
  };
  for (gsize i = 0; i < G_N_ELEMENTS(rects); ++i) {
    GeglRectangle rect = rects[i];
    gegl_rectangle_intersect(&rect, &rect, &(GeglRectangle){0, 0, width, height});
    const int bpp = babl_format_get_bytes_per_pixel(format);
    const GeglRectangle there = {rect.x + left, rect.y + top, rect.width, rect.height};
    guchar *got = g_malloc((gsize)rect.width * rect.height * bpp);
    gegl_node_blit(adjust, 1.0, &there, format, got, GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
    guchar *want = Samples(expected, &rect, format);
    if (memcmp(got, want, (gsize)rect.width * rect.height * bpp) != 0) {
      fprintf(stderr, "blit: %d x %d at (%d, %d) differs from the expected bytes\n", rect.width,
              rect.height, rect.x, rect.y);
      ++failures;
    }
    g_free(want);
    g_free(got);
  }
  if (failures == 0) {
    printf("%s: whole and %d rectangles as expected\n", inputPath, (int)G_N_ELEMENTS(rects));
  }
  g_object_unref(graph);
  g_object_unref(tiled);
  g_object_unref(expected);
  g_object_unref(input);
  return failures != 0;
}

/* Sets name to a value outside its range after good; 0 when good stays. */
static int Refused(const char *operation, const char *name, double good, double bad)
{
  GeglNode *graph = gegl_node_new();
  GeglNode *node = gegl_node_new_child(graph, "operation", operation, NULL);
  GParamSpec *spec = gegl_operation_find_property(operation, name);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(spec));
  GValue number = G_VALUE_INIT;
  g_value_init(&number, G_TYPE_DOUBLE);
  g_value_set_double(&number, good);
  g_value_transform(&number, &value);
  gegl_node_set_property(node, name, &value);
  g_value_set_double(&number, bad);
  g_value_transform(&number, &value);
  gegl_node_set_property(node, name, &value);
  gegl_node_get_property(node, name, &value);
  g_value_transform(&value, &number);
  const double kept = g_value_get_double(&number);
  g_object_unref(graph);
  if (kept != good) {
    fprintf(stderr, "%s %s: %g set after %g left %g\n", operation, name, bad, good, kept);
    return 1;
  }
  printf("%s %s: %g refused, %g kept\n", operation, name, bad, good);
  return 0;
}

/* 0 when name defaults to 0 and has a description. */
static int Described(const char *name)
{
  GParamSpec *spec = gegl_operation_find_property(kOperation, name);
  const GValue *value = spec != NULL ? g_param_spec_get_default_value(spec) : NULL;
  if (value == NULL || g_value_get_int(value) != 0 || g_param_spec_get_blurb(spec) == NULL ||
      *g_param_spec_get_blurb(spec) == '\0') {
    fprintf(stderr, "%s %s: no description or not 0 by default\n", kOperation, name);
    return 1;
  }
  return 0;
}

static int Ranges(void)
{
  /* Each limit is taken, the next value past it refused. */
  return Described("hue") | Described("lightness") | Described("saturation") |
         Refused("gegl:gaussian-blur", "std-dev-x", 2.0, 2000.0) |
         Refused(kOperation, "hue", 180, 181) | Refused(kOperation, "hue", -180, -181) |
         Refused(kOperation, "lightness", 100, 101) |
         Refused(kOperation, "lightness", -100, -101) |
         Refused(kOperation, "saturation", 100, 101) |
         Refused(kOperation, "saturation", -100, -101);
}

int main(int argc, char **argv)
{
  gegl_init(&argc, &argv);
  g_object_set(gegl_config(), "threads", 4, NULL);
  int status = 2;
  if (!gegl_has_operation(kOperation)) {
    fprintf(stderr, "gegl_regions: GEGL does not find %s\n", kOperation);
    status = 1;
  } else if (argc == 6 && strcmp(argv[1], "make") == 0) {
    status = Make(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
  } else if (argc == 4 && strcmp(argv[1], "compare") == 0) {
    status = Compare(argv[2], argv[3]);
  } else if (argc == 7 && strcmp(argv[1], "regions") == 0) {
    status = Regions(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
  } else if (argc == 2 && strcmp(argv[1], "ranges") == 0) {
    status = Ranges();
  } else {
    fprintf(stderr, "usage: gegl_regions make OUT.png WIDTH HEIGHT rgb|rgba|rgba16\n"
                    "       gegl_regions compare EXPECTED.png ACTUAL.png\n"
                    "       gegl_regions regions INPUT.png EXPECTED.png HUE LIGHTNESS "
                    "SATURATION\n"
                    "       gegl_regions ranges\n");
  }
  gegl_exit();
  return status;
}
