/* The libvips pipeline of bench/photo_bench.sh in one process: to LCh, a
 * linear change (lightness 90 %, chroma 120 %, hue + 30 degrees), back to
 * sRGB, saved with the save options given after the output's name, e.g.
 * "out.jpg[Q=92]". libvips streams the picture through the whole chain.
 *
 *   vips_pipeline INPUT OUTPUT[OPTIONS]
 */
#include <stdio.h>
#include <vips/vips.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vips_pipeline INPUT OUTPUT[OPTIONS]\n");
        return 2;
    }
    if (VIPS_INIT(argv[0])) vips_error_exit(NULL);
    VipsImage* in = vips_image_new_from_file(argv[1], "access", VIPS_ACCESS_SEQUENTIAL, NULL);
    VipsImage *lch, *moved, *srgb;
    const double scale[] = {0.9, 1.2, 1}, offset[] = {0, 0, 30};
    if (in == NULL || vips_colourspace(in, &lch, VIPS_INTERPRETATION_LCH, NULL) ||
        vips_linear(lch, &moved, scale, offset, 3, NULL) ||
        vips_colourspace(moved, &srgb, VIPS_INTERPRETATION_sRGB, NULL) ||
        vips_image_write_to_file(srgb, argv[2], NULL)) {
        vips_error_exit(NULL);
    }
    return 0;
}
