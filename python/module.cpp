// hlsfilter._hlsfilter: the filter and the whole-image conversions on numpy
// arrays. Arguments are checked here, with the GIL held; the pixels are then
// processed with the GIL released, by the library's own filter object and
// conversions, so every byte is the plug-in's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdint.h>

#include <algorithm>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hls_filter.h"
#include "strided_pixels.h"

namespace py = pybind11;
using hlspython::ChannelMap;
using hlspython::Operation;
using hlspython::PixelView;
using hlspython::StripTask;

namespace {

constexpr long long kMaxThreads = 1024;

std::string TypeName(py::handle object)
{
    return Py_TYPE(object.ptr())->tp_name;
}

std::string ShapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

long long ReadInteger(py::handle value, const char* name, long long low, long long high)
{
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + ": expected an int, got " + TypeName(value));
    }
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < low || number > high) {
        throw py::value_error(std::string(name) + ": " + py::str(index).cast<std::string>() +
                              " is out of range (" + std::to_string(low) + " to " +
                              std::to_string(high) + ")");
    }
    return number;
}

int32_t ReadValue(py::handle value, const char* name)
{
    return static_cast<int32_t>(ReadInteger(value, name, INT32_MIN, INT32_MAX));
}

// None means every core.
unsigned ReadThreads(py::handle threads)
{
    if (threads.is_none()) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(ReadInteger(threads, "threads", 1, kMaxThreads));
}

// Whether the image's channels are in OpenCV's order.
bool ReadOrder(py::handle order)
{
    const char* expected = "order: expected 'rgb' or 'bgr', got ";
    if (!py::isinstance<py::str>(order)) throw py::type_error(expected + TypeName(order));
    const std::string text = order.cast<std::string>();
    if (text != "rgb" && text != "bgr") throw py::value_error(expected + ("'" + text + "'"));
    return text == "bgr";
}

bool IsBytes(const py::array& array)
{
    return array.dtype().kind() == 'u' && array.dtype().itemsize() == 1;
}

// A uint8 array of shape (H, W, C) for a C in `channels`; array-likes such
// as Pillow images go through numpy.asarray, with no change of type.
py::array ReadImage(py::handle object, const char* name, std::vector<py::ssize_t> channels)
{
    py::array array;
    if (py::isinstance<py::array>(object)) {
        array = py::reinterpret_borrow<py::array>(object);
    } else {
        try {
            array = py::module_::import("numpy").attr("asarray")(object);
        } catch (const py::error_already_set&) {
            throw py::type_error(std::string(name) + ": expected a uint8 array, got " +
                                 TypeName(object));
        }
        if (!IsBytes(array)) {
            throw py::type_error(std::string(name) + ": expected a uint8 array, got " +
                                 TypeName(object));
        }
    }
    if (!IsBytes(array)) {
        throw py::type_error(std::string(name) + ": expected dtype uint8, got " +
                             py::str(array.dtype()).cast<std::string>());
    }
    const bool shaped = array.ndim() == 3 && std::find(channels.begin(), channels.end(),
                                                       array.shape(2)) != channels.end();
    if (!shaped) {
        std::string wanted = "(height, width, " + std::to_string(channels[0]) + ")";
        if (channels.size() > 1) wanted += " or (height, width, " + std::to_string(channels[1]) + ")";
        throw py::value_error(std::string(name) + ": expected shape " + wanted + ", got " +
                              ShapeText(array));
    }
    for (int axis = 0; axis < 2; ++axis) {
        if (array.shape(axis) > INT32_MAX) {
            throw py::value_error(std::string(name) + ": " + std::to_string(array.shape(axis)) +
                                  (axis == 0 ? " rows" : " columns") + " are more than " +
                                  std::to_string(INT32_MAX));
        }
    }
    return array;
}

PixelView ViewOf(const py::array& array)
{
    return PixelView{static_cast<uint8_t*>(const_cast<void*>(array.data())),
                     static_cast<uint32_t>(array.shape(0)),
                     static_cast<uint32_t>(array.shape(1)),
                     static_cast<uint32_t>(array.shape(2)),
                     array.strides(0),
                     array.strides(1),
                     array.strides(2)};
}

bool IsEmpty(const py::array& array)
{
    return array.shape(0) == 0 || array.shape(1) == 0;
}

// The lowest and highest byte addresses of a non-empty array.
std::pair<uintptr_t, uintptr_t> ByteRange(const py::array& array)
{
    intptr_t low = 0;
    intptr_t high = 0;
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        const intptr_t span = static_cast<intptr_t>(array.shape(axis) - 1) * array.strides(axis);
        (span < 0 ? low : high) += span;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(array.data());
    return {base + low, base + high};
}

bool SameView(const py::array& a, const py::array& b)
{
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.strides(axis) != b.strides(axis)) return false;
    }
    return a.data() == b.data();
}

bool MayOverlap(const py::array& a, const py::array& b)
{
    const auto ra = ByteRange(a);
    const auto rb = ByteRange(b);
    return ra.first <= rb.second && rb.first <= ra.second;
}

// Whether two elements could share a byte: axes taken by growing stride,
// each must step past everything the smaller ones span. (A few exotic
// layouts without shared bytes are refused too.)
bool MayShareElements(const py::array& array)
{
    std::vector<std::pair<py::ssize_t, py::ssize_t>> axes;  // |stride|, extent
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (array.shape(axis) > 1) {
            const py::ssize_t stride = array.strides(axis);
            axes.emplace_back(stride < 0 ? -stride : stride, array.shape(axis));
        }
    }
    std::sort(axes.begin(), axes.end());
    py::ssize_t spanned = 0;
    for (const auto& [stride, extent] : axes) {
        if (stride <= spanned) return true;
        spanned += stride * (extent - 1);
    }
    return false;
}

py::array NewImage(py::ssize_t height, py::ssize_t width, py::ssize_t channels)
{
    return py::array_t<uint8_t>({height, width, channels});
}

// `out` checked against the image; None gives a new array.
py::array ReadOut(py::handle out, const py::array& image)
{
    if (out.is_none()) return NewImage(image.shape(0), image.shape(1), image.shape(2));
    if (!py::isinstance<py::array>(out)) {
        throw py::type_error("out: expected a numpy array, got " + TypeName(out));
    }
    const py::array array = py::reinterpret_borrow<py::array>(out);
    if (!IsBytes(array)) {
        throw py::type_error("out: expected dtype uint8, got " +
                             py::str(array.dtype()).cast<std::string>());
    }
    const bool sameShape = array.ndim() == 3 && array.shape(0) == image.shape(0) &&
                           array.shape(1) == image.shape(1) && array.shape(2) == image.shape(2);
    if (!sameShape) {
        throw py::value_error("out: expected the image's shape " + ShapeText(image) + ", got " +
                              ShapeText(array));
    }
    if (!array.writeable()) throw py::value_error("out: the array is read-only");
    if (MayShareElements(array)) {
        throw py::value_error("out: pixels of the array share memory (a broadcast view?)");
    }
    return array;
}

void Run(const StripTask& task, unsigned threads)
{
    bool ran;
    {
        py::gil_scoped_release release;
        ran = hlspython::RunStripTask(task, threads);
    }
    if (!ran) throw std::bad_alloc();
}

py::array Adjust(const HlsFilter& filter, py::handle imageObject, py::handle order,
                 py::handle outObject, py::handle threadsObject)
{
    py::array image = ReadImage(imageObject, "image", {3, 4});
    const bool bgr = ReadOrder(order);
    const unsigned threads = ReadThreads(threadsObject);
    py::array out = ReadOut(outObject, image);
    if (IsEmpty(image)) return out;
    const bool inPlace = SameView(image, out);
    // A source that the output would overwrite before reading is read from a copy.
    if (!inPlace && MayOverlap(image, out)) image = image.attr("copy")();

    HlsFilter values;  // a caller's Filter may be changed by another thread meanwhile
    values.SetValues(filter.hue, filter.lightness, filter.saturation);
    const ChannelMap channels = hlspython::ColourChannels(bgr);
    const StripTask task{Operation::kAdjust, &values, ViewOf(image), channels, ViewOf(out),
                         channels, !inPlace && image.shape(2) == 4};
    Run(task, threads);
    return out;
}

py::array Convert(Operation operation, py::handle imageObject, py::handle order,
                  py::handle threadsObject)
{
    const bool toHls = operation == Operation::kRgbToHls;
    const py::array image = toHls ? ReadImage(imageObject, "image", {3, 4})
                                  : ReadImage(imageObject, "packed", {3});
    const bool bgr = ReadOrder(order);
    const unsigned threads = ReadThreads(threadsObject);
    py::array out = NewImage(image.shape(0), image.shape(1), 3);
    if (IsEmpty(image)) return out;
    const ChannelMap colour = hlspython::ColourChannels(bgr);
    const ChannelMap packed = hlspython::PackedChannels();
    const StripTask task{operation, nullptr, ViewOf(image), toHls ? colour : packed,
                         ViewOf(out), toHls ? packed : colour, false};
    Run(task, threads);
    return out;
}

// A Filter object of the module; HlsFilter keeps its own heap for hosts.
struct PyFilter {
    HlsFilter filter;
};

PyFilter* MakeFilter(py::handle hue, py::handle lightness, py::handle saturation)
{
    auto* made = new PyFilter;
    made->filter.SetValues(ReadValue(hue, "hue"), ReadValue(lightness, "lightness"),
                           ReadValue(saturation, "saturation"));
    return made;
}

void SetParams(PyFilter& self, const std::string& record)
{
    if (record.find('\0') != std::string::npos) {
        throw py::value_error("params: the record holds a NUL character");
    }
    if (record.find(';') == std::string::npos) {
        throw py::value_error("params: a parameter record ends with ';', got '" + record + "'");
    }
    self.filter.SetParams(record.c_str());
}

const char kModuleDoc[] = R"(The hue, lightness and saturation filter on numpy arrays.

Images are uint8 arrays of shape (height, width, 3) or (height, width, 4),
with any strides (a cropped or flipped view works). order="rgb" is Pillow's
and imageio's channel order, order="bgr" OpenCV's; a fourth channel passes
through untouched. Every result holds exactly the bytes that the plug-in's
Process writes for the same pixels.)";

const char kAdjustDoc[] = R"(adjust(image, hue=0, lightness=0, saturation=0, *, order="rgb", out=None, threads=None)

Returns the image with every hue rotated by `hue` degrees and lightness and
saturation changed by `lightness` and `saturation` percent (beyond -100 and
100 they act as -100 and 100).

image: uint8 array of shape (H, W, 3) or (H, W, 4), any strides.
order: "rgb" or "bgr", the order of the first three channels.
out: None for a new array, or a writable uint8 array of the image's shape,
    which may be the image itself; it is returned.
threads: threads that share the rows (None: every core). The GIL is
    released while pixels are processed.

Raises TypeError for a wrong type or dtype, ValueError for a wrong shape or
value. An empty image gives an empty result.)";

const char kToHlsDoc[] = R"(to_hls(image, *, order="rgb", threads=None)

Returns the packed HLS image of shape (H, W, 3): per pixel the hue in
degrees halved (0 to 179), the saturation (0 to 255) and the lightness
(0 to 255), all truncated. A fourth channel of the image is ignored.)";

const char kFromHlsDoc[] = R"(from_hls(packed, *, order="rgb", threads=None)

Returns the colour image of shape (H, W, 3), channels in `order`, of a
packed HLS image as to_hls makes (any bytes are accepted).)";

const char kFilterDoc[] = R"(Filter(hue=0, lightness=0, saturation=0)

The filter's settings, applied by calling the object like adjust():
filter(image, *, order="rgb", out=None, threads=None). `params` reads and
writes the parameter record, e.g. "HLS  HVAL30 LVAL-10 SVAL0;".)";

}  // namespace

PYBIND11_MODULE(_hlsfilter, m)
{
    // The docstrings carry the signatures as Python callers write them.
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = HLSFILTER_VERSION;

    m.def(
        "adjust",
        [](py::handle image, py::handle hue, py::handle lightness, py::handle saturation,
           py::handle order, py::handle out, py::handle threads) {
            HlsFilter filter;
            filter.SetValues(ReadValue(hue, "hue"), ReadValue(lightness, "lightness"),
                             ReadValue(saturation, "saturation"));
            return Adjust(filter, image, order, out, threads);
        },
        kAdjustDoc, py::arg("image"), py::arg("hue") = 0, py::arg("lightness") = 0,
        py::arg("saturation") = 0, py::kw_only(), py::arg("order") = "rgb",
        py::arg("out") = py::none(), py::arg("threads") = py::none());

    m.def(
        "to_hls",
        [](py::handle image, py::handle order, py::handle threads) {
            return Convert(Operation::kRgbToHls, image, order, threads);
        },
        kToHlsDoc, py::arg("image"), py::kw_only(), py::arg("order") = "rgb",
        py::arg("threads") = py::none());

    m.def(
        "from_hls",
        [](py::handle packed, py::handle order, py::handle threads) {
            return Convert(Operation::kHlsToRgb, packed, order, threads);
        },
        kFromHlsDoc, py::arg("packed"), py::kw_only(), py::arg("order") = "rgb",
        py::arg("threads") = py::none());

    py::class_<PyFilter>(m, "Filter", kFilterDoc)
        .def(py::init(&MakeFilter), "__init__(hue=0, lightness=0, saturation=0)",
             py::arg("hue") = 0, py::arg("lightness") = 0, py::arg("saturation") = 0)
        .def_static(
            "from_params",
            [](const std::string& record) {
                auto* made = new PyFilter;
                SetParams(*made, record);
                return made;
            },
            "from_params(record)\n\nA filter with the values of a parameter record such as "
            "\"HLS  HVAL30 LVAL-10;\"; keys it lacks stay 0.",
            py::arg("record"))
        .def_property(
            "params", [](PyFilter& self) { return std::string(self.filter.GetParams()); },
            &SetParams,
            "The parameter record \"HLS  HVAL<hue> LVAL<lightness> SVAL<saturation>;\". "
            "Setting it reads the keys of the text's first record, in any order; a key "
            "it lacks keeps its value.")
        .def_property(
            "hue", [](const PyFilter& self) { return self.filter.hue; },
            [](PyFilter& self, py::handle v) { self.filter.hue = ReadValue(v, "hue"); },
            "Hue rotation in degrees.")
        .def_property(
            "lightness", [](const PyFilter& self) { return self.filter.lightness; },
            [](PyFilter& self, py::handle v) { self.filter.lightness = ReadValue(v, "lightness"); },
            "Lightness change in percent; beyond -100 and 100 it acts as -100 and 100.")
        .def_property(
            "saturation", [](const PyFilter& self) { return self.filter.saturation; },
            [](PyFilter& self, py::handle v) {
                self.filter.saturation = ReadValue(v, "saturation");
            },
            "Saturation change in percent; beyond -100 and 100 it acts as -100 and 100.")
        .def(
            "__call__",
            [](const PyFilter& self, py::handle image, py::handle order, py::handle out,
               py::handle threads) { return Adjust(self.filter, image, order, out, threads); },
            "__call__(image, *, order=\"rgb\", out=None, threads=None)\n\n"
            "Adjusts an image as adjust() does with this filter's values.",
            py::arg("image"),
            py::kw_only(), py::arg("order") = "rgb", py::arg("out") = py::none(),
            py::arg("threads") = py::none())
        .def("__repr__",
             [](const PyFilter& self) {
                 const HlsFilter& f = self.filter;
                 return "hlsfilter.Filter(hue=" + std::to_string(f.hue) +
                        ", lightness=" + std::to_string(f.lightness) +
                        ", saturation=" + std::to_string(f.saturation) + ")";
             })
        .def(
            "__eq__",
            [](const PyFilter& self, const PyFilter& other) {
                const HlsFilter& a = self.filter;
                const HlsFilter& b = other.filter;
                return a.hue == b.hue && a.lightness == b.lightness &&
                       a.saturation == b.saturation;
            },
            py::is_operator())
        .def(py::pickle(
            [](const PyFilter& self) {
                return py::make_tuple(self.filter.hue, self.filter.lightness,
                                      self.filter.saturation);
            },
            [](const py::tuple& state) {
                if (state.size() != 3) throw py::value_error("Filter: bad pickled state");
                return MakeFilter(state[0], state[1], state[2]);
            }));
}
