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

#include "hls_adjust.h"
#include "hls_filter.h"
#include "kernel_choice.h"
#include "strided_pixels.h"

namespace py = pybind11;
using hlspython::ChannelMap;
using hlspython::Operation;
using hlspython::PixelView;
using hlspython::StripTask;

namespace {

// The highest count a caller may ask for; the core count used for None is not held to it.
constexpr long long kMaxThreads = 1024;

// Gives error messages the type's tp_name, such as "float" for 1.5.
std::string TypeName(py::handle object)
{
    return Py_TYPE(object.ptr())->tp_name;
}

// Writes the shape as Python prints a tuple: one dimension keeps its trailing comma, as in "(5,)",
// and no dimensions give "()".
std::string ShapeText(const py::array& array)
{
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// Takes whatever supports __index__, so numpy integers pass and floats do not. A bool supports it
// too and has to be refused by name. Both bounds are inclusive.
long long ReadInteger(py::handle value, const char* name, long long low, long long high)
{
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(name) + ": expected an int, got " + TypeName(value));
    }
    // PyNumber_Index returns a new reference, which the steal takes over without counting it
    // again. Null means that __index__ itself raised, and error_already_set carries that exception
    // on to the caller.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // On overflow the number reads -1, which can lie within the range, so the flag has to be
    // tested as well. The message prints the Python int rather than the number, so 2**70 appears
    // in full.
    if (overflow != 0 || number < low || number > high) {
        throw py::value_error(std::string(name) + ": " + py::str(index).cast<std::string>() +
                              " is out of range (" + std::to_string(low) + " to " +
                              std::to_string(high) + ")");
    }
    return number;
}

// Lets the whole 32-bit range through, which makes the cast lossless; percentages beyond -100 and
// 100 are not refused here.
int32_t ReadValue(py::handle value, const char* name)
{
    return static_cast<int32_t>(ReadInteger(value, name, INT32_MIN, INT32_MAX));
}

// None means every core (counted once: the count is a file read away).
unsigned ReadThreads(py::handle threads)
{
    // hardware_concurrency may answer 0 when the count is unknown; the maximum turns that into one
    // thread.
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (threads.is_none()) return cores;
    return static_cast<unsigned>(ReadInteger(threads, "threads", 1, kMaxThreads));
}

// The colour channels of an image of `channels` channels in `order`.
ChannelMap ReadOrder(py::handle order, py::ssize_t channels)
{
    // The shared start of two messages: a wrong type is completed with the type's name, an unknown
    // order with the quoted text.
    const char* expected =
        "order: expected 'rgb', 'bgr' or, for 4 channels, 'rgba', 'bgra', 'argb' or 'abgr', got ";
    if (!py::isinstance<py::str>(order)) throw py::type_error(expected + TypeName(order));
    const std::string text = order.cast<std::string>();
    ChannelMap map;
    // Tested ahead of the general check so that "rgba" for a 3-channel image gets a message about
    // the channel count instead of the list of orders.
    if (text.size() == 4 && channels == 3) {
        throw py::value_error("order: '" + text + "' names 4 channels, the image has 3");
    }
    // ColourChannels gets a C string, which ends at the first NUL: "rgb" followed by a NUL and
    // more text would be taken for "rgb". Such text is therefore refused before the call.
    if (text.find('\0') != std::string::npos ||
        !hlspython::ColourChannels(text.c_str(), static_cast<uint32_t>(channels), &map)) {
        throw py::value_error(expected + ("'" + text + "'"));
    }
    return map;
}

// Kind 'u' with one byte per element is uint8 alone: bool has the kind 'b' and int8 the kind 'i'.
bool IsBytes(const py::array& array)
{
    return array.dtype().kind() == 'u' && array.dtype().itemsize() == 1;
}

// A uint8 array of shape (H, W, C) or a stack of them (N, H, W, C), for a C
// in `channels`; array-likes such as Pillow images go through
// numpy.asarray, with no change of type.
py::array ReadImage(py::handle object, const char* name, std::vector<py::ssize_t> channels)
{
    py::array array;
    // An existing array is borrowed, not copied. Its address and strides stay those of the
    // caller's array, which is what lets SameView recognise an image passed as its own output.
    if (py::isinstance<py::array>(object)) {
        array = py::reinterpret_borrow<py::array>(object);
    } else {
        // Whatever Python error the conversion raises becomes a TypeError that names the argument.
        try {
            array = py::module_::import("numpy").attr("asarray")(object);
        } catch (const py::error_already_set&) {
            throw py::type_error(std::string(name) + ": expected a uint8 array, got " +
                                 TypeName(object));
        }
        // For a converted object the message names the type the caller passed, not a dtype the
        // caller never chose: a list of Python ints becomes a wider integer array and is reported
        // as "list". The dtype message below is thus left to real arrays.
        if (!IsBytes(array)) {
            throw py::type_error(std::string(name) + ": expected a uint8 array, got " +
                                 TypeName(object));
        }
    }
    if (!IsBytes(array)) {
        throw py::type_error(std::string(name) + ": expected dtype uint8, got " +
                             py::str(array.dtype()).cast<std::string>());
    }
    const py::ssize_t dimensions = array.ndim();
    // The number of dimensions is tested first because the last axis is looked up next, and an
    // array without dimensions has none.
    const bool shaped = (dimensions == 3 || dimensions == 4) &&
                        std::find(channels.begin(), channels.end(),
                                  array.shape(dimensions - 1)) != channels.end();
    if (!shaped) {
        // The callers pass either {3, 4} or {3}, so the text needs room for two counts at most.
        std::string counts = std::to_string(channels[0]);
        if (channels.size() > 1) counts += " or " + std::to_string(channels[1]);
        throw py::value_error(std::string(name) + ": expected shape (height, width, " + counts +
                              ") or (frames, height, width, " + counts + "), got " +
                              ShapeText(array));
    }
    // Rows are counted through the frames.
    const py::ssize_t frames = dimensions == 4 ? array.shape(0) : 1;
    const py::ssize_t height = array.shape(dimensions - 3);
    const py::ssize_t width = array.shape(dimensions - 2);
    if (width > INT32_MAX) {
        throw py::value_error(std::string(name) + ": " + std::to_string(width) +
                              " columns are more than " + std::to_string(INT32_MAX));
    }
    // Dividing keeps the test itself from overflowing. With a height of 1000000000, INT32_MAX /
    // height is 2, so 2 frames pass and 3 are refused. A height of 0 skips the division and
    // passes, to be caught later by IsEmpty.
    if (height > INT32_MAX || (height > 0 && frames > INT32_MAX / height)) {
        throw py::value_error(std::string(name) + ": " + std::to_string(frames * height) +
                              " rows in all are more than " + std::to_string(INT32_MAX));
    }
    return array;
}

// Describes the array's memory without holding a reference, so the array must outlive the view.
// The casts to 32 bits rely on the limits checked in ReadImage and on the image not being empty:
// with a height of 0 the number of frames is unchecked.
PixelView ViewOf(const py::array& array)
{
    const py::ssize_t first = array.ndim() - 3;  // the height's axis
    // One view type serves sources and destinations, hence the const_cast; ReadOut has already
    // refused a read-only output. The extents come first, then the byte strides from the outermost
    // axis inwards. A single image counts as one frame with a frame stride of 0.
    return PixelView{static_cast<uint8_t*>(const_cast<void*>(array.data())),
                     first == 0 ? 1u : static_cast<uint32_t>(array.shape(0)),
                     static_cast<uint32_t>(array.shape(first)),
                     static_cast<uint32_t>(array.shape(first + 1)),
                     static_cast<uint32_t>(array.shape(first + 2)),
                     first == 0 ? 0 : array.strides(0),
                     array.strides(first),
                     array.strides(first + 1),
                     array.strides(first + 2)};
}

// Has to be asked before ByteRange and ViewOf: an extent of 0 would make ByteRange compute a span
// of -1 strides.
bool IsEmpty(const py::array& array)
{
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (array.shape(axis) == 0) return true;
    }
    return false;
}

py::ssize_t Channels(const py::array& array)
{
    return array.shape(array.ndim() - 1);
}

// The lowest and highest byte addresses of a non-empty array.
std::pair<uintptr_t, uintptr_t> ByteRange(const py::array& array)
{
    // Negative strides reach down from the data pointer and positive ones up. A vertically flipped
    // (2, 4, 3) array with strides -12, 3 and 1 has the spans -12, 9 and 2, so its bytes lie from
    // base - 12 to base + 11, 24 in all.
    intptr_t low = 0;
    intptr_t high = 0;
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        const intptr_t span = static_cast<intptr_t>(array.shape(axis) - 1) * array.strides(axis);
        (span < 0 ? low : high) += span;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(array.data());
    // A negative low is converted to unsigned and wraps in the addition, which still gives the
    // right address below base.
    return {base + low, base + high};
}

// Compares address and strides alone; both arrays must already have the same shape, as ReadOut
// ensures. True means that each pixel is written back to the bytes it was read from. An axis of
// length 1 whose strides differ gives false, which costs at most a copy.
bool SameView(const py::array& a, const py::array& b)
{
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.strides(axis) != b.strides(axis)) return false;
    }
    return a.data() == b.data();
}

// Compares whole address ranges, with both ends included. Two interleaved views, such as the even
// and the odd columns of one array, count as overlapping although they share no byte; the price is
// a copy of the source.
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
        // An axis of length 1 is never stepped along, so its stride says nothing about sharing.
        if (array.shape(axis) > 1) {
            const py::ssize_t stride = array.strides(axis);
            axes.emplace_back(stride < 0 ? -stride : stride, array.shape(axis));
        }
    }
    std::sort(axes.begin(), axes.end());
    py::ssize_t spanned = 0;
    for (const auto& [stride, extent] : axes) {
        // For rows of 4 packed RGB pixels the strides are 1, 3 and 12. The channels span 2, and 3
        // is more; pixels add 9, making 11, and 12 is more, so nothing is shared. A broadcast axis
        // has stride 0, sorts first and fails at once against the initial 0.
        if (stride <= spanned) return true;
        spanned += stride * (extent - 1);
    }
    return false;
}

// A new array of the image's shape, with `channels` channels.
py::array NewImage(const py::array& image, py::ssize_t channels)
{
    // Only the last extent changes: (2, 480, 640, 4) with 3 channels gives (2, 480, 640, 3).
    std::vector<py::ssize_t> shape(image.shape(), image.shape() + image.ndim());
    shape.back() = channels;
    // The array's bytes start out unset, so the caller has to fill every pixel before Python sees
    // it.
    return py::array_t<uint8_t>(shape);
}

// `out` checked against the image; None gives a new array.
py::array ReadOut(py::handle out, const py::array& image)
{
    if (out.is_none()) return NewImage(image, Channels(image));
    if (!py::isinstance<py::array>(out)) {
        throw py::type_error("out: expected a numpy array, got " + TypeName(out));
    }
    // Borrowing keeps the caller's own object, so the array returned in the end is the very one
    // passed as out.
    const py::array array = py::reinterpret_borrow<py::array>(out);
    if (!IsBytes(array)) {
        throw py::type_error("out: expected dtype uint8, got " +
                             py::str(array.dtype()).cast<std::string>());
    }
    // The dimensions are compared first because std::equal reads as many extents of the output as
    // the image has. The match is exact: (1, H, W, 3) is no output for an image of shape (H, W,
    // 3).
    const bool sameShape = array.ndim() == image.ndim() &&
                           std::equal(image.shape(), image.shape() + image.ndim(), array.shape());
    if (!sameShape) {
        throw py::value_error("out: expected the image's shape " + ShapeText(image) + ", got " +
                              ShapeText(array));
    }
    if (!array.writeable()) throw py::value_error("out: the array is read-only");
    // Pixels are written by several threads in no fixed order, so for shared bytes the result
    // would depend on which write came last.
    if (MayShareElements(array)) {
        throw py::value_error("out: pixels of the array share memory (a broadcast view?)");
    }
    return array;
}

void Run(const StripTask& task, unsigned threads)
{
    // Declared outside the block so that the exception is thrown after the block has ended and the
    // GIL is held again. No Python object may be touched inside the block. pybind11 turns
    // bad_alloc into a MemoryError.
    bool ran;
    {
        py::gil_scoped_release release;
        ran = hlspython::RunStripTask(task, threads);
    }
    if (!ran) throw std::bad_alloc();
}

// All arguments are checked before a pixel is written, so a call that fails on one leaves the
// caller's output as it was. The output comes last because its check needs the image and because
// None allocates.
py::array Adjust(const hlscolor::HlsAdjustment& values, py::handle imageObject,
                 py::handle order, py::handle outObject, py::handle threadsObject)
{
    py::array image = ReadImage(imageObject, "image", {3, 4});
    const ChannelMap channels = ReadOrder(order, Channels(image));
    const unsigned threads = ReadThreads(threadsObject);
    py::array out = ReadOut(outObject, image);
    // Comes after ReadOut, so even an empty image has its output argument checked, and ahead of
    // the overlap test, which needs at least one element.
    if (IsEmpty(image)) return out;
    // A source that the output would overwrite before reading is read from a copy.
    if (!SameView(image, out) && MayOverlap(image, out)) image = image.attr("copy")();

    // The views are taken after a possible copy, so they point at the array that is really read.
    // The task holds bare addresses; the locals image and out keep the memory alive until Run
    // returns. Source and destination share one channel map because their layouts are the same.
    const StripTask task{Operation::kAdjust, hlscolor::ProcessKernel(), values, ViewOf(image),
                         channels, ViewOf(out), channels};
    Run(task, threads);
    return out;
}

// Runs both directions through one task by swapping the channel maps. The result is always a new
// array, so there is no overlap to consider.
py::array Convert(Operation operation, py::handle imageObject, py::handle order,
                  py::handle threadsObject)
{
    const bool toHls = operation == Operation::kRgbToHls;
    // The name goes into the error messages and matches the Python parameter. A packed image has
    // exactly 3 channels, so ReadOrder then refuses four-letter orders for from_hls.
    const py::array image = toHls ? ReadImage(imageObject, "image", {3, 4})
                                  : ReadImage(imageObject, "packed", {3});
    const ChannelMap colour = ReadOrder(order, Channels(image));
    const unsigned threads = ReadThreads(threadsObject);
    py::array out = NewImage(image, 3);
    if (IsEmpty(image)) return out;
    const ChannelMap packed = hlspython::PackedChannels();
    // The packed result has no place for alpha. Setting it to -1 in a copy of the map says that
    // there is none to read, while the colour positions stay.
    ChannelMap colourOnly = colour;
    colourOnly.alpha = -1;
    // The first map describes the source and the second the destination: colour to packed for
    // to_hls, packed to colour for from_hls. The conversions carry no adjustments, so that member
    // stays value-initialised.
    const StripTask task{operation, hlscolor::ProcessKernel(), {}, ViewOf(image),
                         toHls ? colourOnly : packed, ViewOf(out), toHls ? packed : colour};
    Run(task, threads);
    return out;
}

// A Filter object of the module; HlsFilter keeps its own heap for hosts.
struct PyFilter {
    // Held as a member, so new PyFilter uses the global operator new, which throws when memory
    // runs out, instead of HlsFilter's own, which yields null.
    HlsFilter filter;
};

// Serves both the Python constructor and unpickling, so both apply the same type and range checks.
// The caller takes ownership; pybind11 deletes the object together with its Python wrapper.
PyFilter* MakeFilter(py::handle hue, py::handle lightness, py::handle saturation)
{
    auto* made = new PyFilter;
    made->filter.SetValues(ReadValue(hue, "hue"), ReadValue(lightness, "lightness"),
                           ReadValue(saturation, "saturation"));
    return made;
}

// Stricter than HlsFilter::SetParams, which quietly changes nothing when the text has no ';'; here
// that is a ValueError.
void SetParams(PyFilter& self, const std::string& record)
{
    // c_str would end the text at the NUL, and a ';' behind it would satisfy the search below
    // without ever being seen by the filter.
    if (record.find('\0') != std::string::npos) {
        throw py::value_error("params: the record holds a NUL character");
    }
    if (record.find(';') == std::string::npos) {
        throw py::value_error("params: a parameter record ends with ';', got '" + record + "'");
    }
    // The returned position of further records is dropped, so the first record alone counts. One
    // without keys, such as "HLS ;", is accepted and changes nothing.
    self.filter.SetParams(record.c_str());
}

const char kModuleDoc[] = R"(The hue, lightness and saturation filter on numpy arrays.

Images are uint8 arrays of shape (height, width, 3) or (height, width, 4),
or stacks of them (frames, height, width, channels), with any strides (a
cropped or flipped view works). order names the channels: "rgb" is
Pillow's and imageio's order, "bgr" OpenCV's, and "rgba", "bgra", "argb" or
"abgr" say where alpha is (with "rgb" or "bgr", a fourth channel is alpha).
Alpha passes through untouched. Every result holds exactly the bytes that
the plug-in's Process writes for the same pixels.)";

// Python takes the first line, up to the "--", as the signature. It repeats the defaults given
// with py::arg in the module definition, so the two have to change together.
const char kAdjustDoc[] = R"(adjust(image, hue=0, lightness=0, saturation=0, *, order='rgb', out=None, threads=None)
--

Returns the image with every hue rotated by `hue` degrees and lightness and
saturation changed by `lightness` and `saturation` percent (beyond -100 and
100 they act as -100 and 100).

image: uint8 array of shape (H, W, 3) or (H, W, 4), or a stack of them
    (N, H, W, C); any strides.
order: the channels' order, "rgb", "bgr", "rgba", "bgra", "argb" or "abgr".
out: None for a new array, or a writable uint8 array of the image's shape,
    which may be the image itself; it is returned.
threads: threads that share the rows (None: every core). The GIL is
    released while pixels are processed.

Raises TypeError for a wrong type or dtype, ValueError for a wrong shape or
value. An empty image gives an empty result.)";

const char kToHlsDoc[] = R"(to_hls(image, *, order='rgb', threads=None)
--

Returns the packed HLS image, of the image's shape with 3 channels: per
pixel the hue in degrees halved (0 to 179), the saturation (0 to 255) and
the lightness (0 to 255), all truncated - in the order H, S, L. Alpha is
dropped.

OpenCV's cv2.COLOR_RGB2HLS and COLOR_BGR2HLS pack H, L, S instead (and
round their own way); for that channel order:
    hls = hlsfilter.to_hls(image)[..., [0, 2, 1]])";

const char kFromHlsDoc[] = R"(from_hls(packed, *, order='rgb', threads=None)
--

Returns the colour image, of the packed image's shape, channels in `order`
("rgb" or "bgr"), of a packed HLS image in the order H, S, L as to_hls
makes it (any bytes are accepted, hue bytes above 179 included).

For an image packed H, L, S, as OpenCV's cv2.COLOR_RGB2HLS packs it:
    image = hlsfilter.from_hls(hls[..., [0, 2, 1]]))";

const char kFilterDoc[] = R"(The filter's settings, applied by calling the object like adjust():
filter(image, *, order='rgb', out=None, threads=None). `params` reads and
writes the parameter record, e.g. "HLS  HVAL30 LVAL-10 SVAL0;".)";

}  // namespace

// The name given here must match that of the built extension, or Python does not find its init
// function.
PYBIND11_MODULE(_hlsfilter, m)
{
    // The docstrings carry the signatures as Python callers write them, in
    // the form that gives inspect.signature its answer.
    py::options options;
    // Has to precede the definitions below: pybind11 would otherwise put a signature of its own at
    // the head of each docstring, and Python would no longer recognise the written one.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = HLSFILTER_VERSION;

    m.def(
        "adjust",
        [](py::handle image, py::handle hue, py::handle lightness, py::handle saturation,
           py::handle order, py::handle out, py::handle threads) {
            // The values arrive as plain handles so that ReadValue can apply its own rules and
            // name the argument in the error. Braces fix the order of evaluation: a bad hue is
            // reported before a bad lightness, and both before the image is looked at.
            const hlscolor::HlsAdjustment values{ReadValue(hue, "hue"),
                                                 ReadValue(lightness, "lightness"),
                                                 ReadValue(saturation, "saturation")};
            return Adjust(values, image, order, out, threads);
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

    m.def(
        "_limit_shuffles",
        [](uint32_t bytes) {
            // The parameter is a uint32_t, so pybind11 has already refused a negative number or a
            // string by the time this test runs.
            if (bytes != 0 && bytes != 16 && bytes != 64) {
                throw py::value_error("expected 0, 16 or 64");
            }
            hlspython::LimitRegisterBytes(bytes);
        },
        "_limit_shuffles(bytes)\n--\n\nFor tests: the widest register shuffle used (64, 16 or 0).",
        py::arg("bytes"));

    // The getters and setters work on the HlsFilter inside. Setters for single values go through
    // ReadValue as the constructor does, so a float or a bool is a TypeError there too.
    py::class_<PyFilter>(m, "Filter", kFilterDoc)
        .def(py::init(&MakeFilter), "__init__(self, hue=0, lightness=0, saturation=0)\n--\n\n",
             py::arg("hue") = 0, py::arg("lightness") = 0, py::arg("saturation") = 0)
        .def_static(
            "from_params",
            [](const std::string& record) {
                auto* made = new PyFilter;
                SetParams(*made, record);
                return made;
            },
            "from_params(record)\n--\n\nA filter with the values of a parameter record such as "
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
               py::handle threads) {
                // Read now: another thread may change the filter while the pixels are processed.
                const HlsFilter& f = self.filter;
                // The braces copy the three values before Adjust releases the GIL. The kernel
                // stored in the filter plays no part here; Adjust takes the one from
                // ProcessKernel.
                return Adjust({f.hue, f.lightness, f.saturation}, image, order, out, threads);
            },
            "__call__(self, image, *, order='rgb', out=None, threads=None)\n--\n\n"
            "Adjusts an image as adjust() does with this filter's values.",
            py::arg("image"),
            py::kw_only(), py::arg("order") = "rgb", py::arg("out") = py::none(),
            py::arg("threads") = py::none())
        .def("__repr__",
             [](const PyFilter& self) {
                 const HlsFilter& f = self.filter;
                 // Reads as a constructor call, for example hlsfilter.Filter(hue=30,
                 // lightness=-10, saturation=0).
                 return "hlsfilter.Filter(hue=" + std::to_string(f.hue) +
                        ", lightness=" + std::to_string(f.lightness) +
                        ", saturation=" + std::to_string(f.saturation) + ")";
             })
        .def(
            "__eq__",
            [](const PyFilter& self, const PyFilter& other) {
                // The settings alone decide equality, not the kernel. is_operator makes a
                // comparison with another type return NotImplemented, so Python answers False
                // instead of raising. As __eq__ comes without __hash__, pybind11 makes filters
                // unhashable.
                const HlsFilter& a = self.filter;
                const HlsFilter& b = other.filter;
                return a.hue == b.hue && a.lightness == b.lightness &&
                       a.saturation == b.saturation;
            },
            py::is_operator())
        .def(py::pickle(
            [](const PyFilter& self) {
                // The kernel is left out on purpose: it depends on the CPU, and the constructor
                // picks one again wherever the filter is unpickled.
                return py::make_tuple(self.filter.hue, self.filter.lightness,
                                      self.filter.saturation);
            },
            [](const py::tuple& state) {
                // Tested before the three items are indexed; their types and ranges are then
                // checked by MakeFilter.
                if (state.size() != 3) throw py::value_error("Filter: bad pickled state");
                return MakeFilter(state[0], state[1], state[2]);
            }));
}
