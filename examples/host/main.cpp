// A minimal host: loads the installed plug-in, shifts the hue of a small
// image by 120 degrees, and converts the result to packed HLS.
#include <dlfcn.h>
#include <stdio.h>

#include <vector>

#include "hls_image.h"
#include "hlsfilter.h"

int main()
{
    void* library = dlopen(HLSFILTER_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fprintf(stderr, "example_host: %s\n", dlerror());
        return 1;
    }
    CreateInstanceFn create = reinterpret_cast<CreateInstanceFn>(dlsym(library, "CreateInstance"));
    Filter* filter = create != nullptr ? create() : nullptr;
    if (filter == nullptr) {
        fprintf(stderr, "example_host: %s has no usable CreateInstance\n", HLSFILTER_PLUGIN_PATH);
        return 1;
    }

    // Two pixels, pure red and pure blue (blue, green, red), in one padded row.
    const uint32_t width = 2, height = 1;
    std::vector<uint8_t> image(RowStride(width) * height, 0);
    image[2] = 255;
    image[3] = 255;

    FilterBase* settings = static_cast<FilterBase*>(filter);
    settings->SetParams("HLS  HVAL120;");
    const int32_t processed = filter->Process(width, height, image.data(), image.data(), 0);
    printf("record: %s\n", settings->GetParams());
    printf("after hue +120: (%d, %d, %d) (%d, %d, %d)\n", image[0], image[1], image[2], image[3],
           image[4], image[5]);
    delete filter;
    dlclose(library);

    std::vector<uint8_t> packed(image.size());
    const int32_t converted = RgbToHlsImage(width, height, image.data(), packed.data());
    printf("packed HLS: (%d, %d, %d) (%d, %d, %d)\n", packed[0], packed[1], packed[2], packed[3],
           packed[4], packed[5]);

    // Red turned green, blue turned red; green's hue is 120 degrees.
    const bool ok = processed == 1 && converted == 1 && image[1] == 255 && image[5] == 255 &&
                    packed[0] == 60 && packed[3] == 0;
    puts(ok ? "example host: ok" : "example host: unexpected result");
    return ok ? 0 : 1;
}
