"""hlsfilter on numpy arrays against the plug-in's bytes."""
import ctypes
import inspect
import mmap
import pickle

import numpy
import pytest

import hlsfilter

RECORDS = [
    "HLS  HVAL30 LVAL-10 SVAL20;",
    "HLS  HVAL-200 LVAL100 SVAL-100;",
    "HLS  SVAL55 HVAL721 LVAL-33;",
]
VALUES = {RECORDS[0]: (30, -10, 20), RECORDS[1]: (-200, 100, -100), RECORDS[2]: (721, -33, 55)}


@pytest.fixture(scope="module")
def plugin_bytes(colours, hlsadjust):
    """The plug-in's adjustment of every colour, by record."""
    cache = {}

    def adjusted(record):
        if record not in cache:
            cache[record] = hlsadjust.adjust(colours, record)
        return cache[record]

    return adjusted


@pytest.fixture(scope="module")
def expected(plugin_bytes):
    """A record and the plug-in's adjustment of every colour, for the views."""
    return RECORDS[0], plugin_bytes(RECORDS[0])


@pytest.mark.parametrize("record", RECORDS)
def test_every_colour_matches_the_plugin(colours, plugin_bytes, record):
    plugin = plugin_bytes(record)
    hue, lightness, saturation = VALUES[record]
    numpy.testing.assert_array_equal(hlsfilter.adjust(colours, hue, lightness, saturation), plugin)
    numpy.testing.assert_array_equal(hlsfilter.Filter.from_params(record)(colours), plugin)


def with_alpha(rgb):
    alpha = (numpy.arange(rgb.shape[0] * rgb.shape[1], dtype=numpy.uint32) * 7 % 251)
    return numpy.dstack([rgb, alpha.astype(numpy.uint8).reshape(rgb.shape[:2])])


def planar(rgb):
    return numpy.moveaxis(numpy.ascontiguousarray(numpy.moveaxis(rgb, 2, 0)), 0, 2)


# (name, view of the image, order, the same view of the plug-in's result)
VIEWS = [
    ("crop", lambda a: a[100:3001:3, 50:4000:7], "rgb"),
    ("flip", lambda a: a[::-1, ::-1], "rgb"),
    ("rows apart, bottom up", lambda a: a[3000:100:-3, 50:4000], "rgb"),
    ("transposed", lambda a: a.transpose(1, 0, 2), "rgb"),
    ("planar", planar, "rgb"),
    ("bgr", lambda a: a[..., ::-1], "bgr"),
    ("bgr contiguous", lambda a: numpy.ascontiguousarray(a[..., ::-1]), "bgr"),
    ("rgba", with_alpha, "rgb"),
    ("bgra flipped", lambda a: with_alpha(a[..., ::-1])[::-1], "bgr"),
]


@pytest.mark.parametrize("name,view,order", VIEWS, ids=[v[0] for v in VIEWS])
def test_strided_views_match_the_plugin(colours, expected, name, view, order):
    record, plugin = expected
    image = view(colours)
    result = hlsfilter.adjust(image, *VALUES[record], order=order)
    reference = view(plugin)
    if image.shape[2] == 4:
        reference = numpy.dstack([reference[..., :3], image[..., 3]])
    numpy.testing.assert_array_equal(result, reference)


# Where each order puts red, green, blue and alpha.
POSITIONS = {"rgb": (0, 1, 2), "bgr": (2, 1, 0), "gbr": (2, 0, 1), "rgba": (0, 1, 2, 3),
             "bgra": (2, 1, 0, 3), "argb": (1, 2, 3, 0), "abgr": (3, 2, 1, 0)}
ORDERS = ["gbr", "rgba", "bgra", "argb", "abgr"]


def in_order(rgb, order, alpha=None):
    """The RGB image's channels (and alpha, for an order of 4) laid out as
    `order` names them."""
    positions = POSITIONS[order]
    image = numpy.empty(rgb.shape[:-1] + (len(positions),), numpy.uint8)
    for channel, position in enumerate(positions):
        image[..., position] = rgb[..., channel] if channel < 3 else alpha
    return image


def alpha_of(rgb):
    return with_alpha(rgb)[..., 3]


@pytest.mark.parametrize("order", ORDERS)
def test_orders_name_the_channels(colours, expected, order):
    record, plugin = expected
    alpha = alpha_of(colours)
    image = in_order(colours, order, alpha)
    numpy.testing.assert_array_equal(hlsfilter.adjust(image, *VALUES[record], order=order),
                                     in_order(plugin, order, alpha))
    packed = hlsfilter.to_hls(colours)
    numpy.testing.assert_array_equal(hlsfilter.to_hls(image, order=order), packed)
    if len(order) == 3:
        numpy.testing.assert_array_equal(hlsfilter.from_hls(packed, order=order),
                                         in_order(hlsfilter.from_hls(packed), order))


def guarded(shape, at_end):
    """A writable array of `shape` lying at the start or the end of a page
    whose neighbours may not be touched: a read or write past the pixels
    kills the process."""
    page = mmap.PAGESIZE
    size = int(numpy.prod(shape))
    assert size <= page
    memory = mmap.mmap(-1, 3 * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(memory))
    libc = ctypes.CDLL(None, use_errno=True)
    for guard in (base, base + 2 * page):
        assert libc.mprotect(ctypes.c_void_p(guard), ctypes.c_size_t(page), 0) == 0
    offset = page + (page - size if at_end else 0)
    return numpy.frombuffer(memory, numpy.uint8, size, offset).reshape(shape)


# Views whose rows go through the vector shuffles, and their tails.
ROW_VIEWS = [
    ("rgb", lambda a: a, "rgb"),
    ("bgr", lambda a: a, "bgr"),
    ("rgba", lambda a: a, "rgba"),
    ("argb", lambda a: a, "argb"),
    ("mirrored", lambda a: a[:, ::-1], "rgb"),
    ("mirrored bgra", lambda a: a[:, ::-1], "bgra"),
    ("channels reversed", lambda a: a[..., ::-1], "bgr"),
    ("both reversed, alpha first", lambda a: a[:, ::-1, ::-1], "bgra"),
]


@pytest.fixture(params=[64, 16, 0], ids=lambda b: f"{b}-byte shuffles" if b else "byte by byte")
def shuffles(request):
    """Each register width the CPU runs, and none."""
    hlsfilter._hlsfilter._limit_shuffles(request.param)
    yield request.param
    hlsfilter._hlsfilter._limit_shuffles(64)


@pytest.mark.parametrize("name,view,order", ROW_VIEWS, ids=[v[0] for v in ROW_VIEWS])
def test_every_width_stays_within_the_pixels(colours, expected, shuffles, name, view, order):
    record, plugin = expected
    for width in range(1, 41):
        rgb, reference = colours[:4, 1000:1000 + width], plugin[:4, 1000:1000 + width]
        alpha = alpha_of(rgb)
        image = in_order(rgb, order, alpha)
        for at_end in (False, True):
            # The view of `source` is `image`; so is that of `out` once adjusted.
            source = guarded(image.shape, at_end)
            source[...] = view(image)
            out = guarded(image.shape, not at_end)
            hlsfilter.adjust(view(source), *VALUES[record], order=order, out=view(out))
            numpy.testing.assert_array_equal(view(out), in_order(reference, order, alpha),
                                             err_msg=f"width {width}")
            packed = hlsfilter.to_hls(view(source), order=order)
            numpy.testing.assert_array_equal(packed, hlsfilter.to_hls(rgb))
        if len(order) == 3:
            numpy.testing.assert_array_equal(hlsfilter.from_hls(packed, order=order),
                                             in_order(hlsfilter.from_hls(packed), order))


def test_stacks_of_frames(colours, expected):
    record, plugin = expected
    values = VALUES[record]
    frames = colours[:96].reshape(6, 16, 4096, 3)[:, :, :35]  # frames apart, rows padded
    wanted = plugin[:96].reshape(6, 16, 4096, 3)[:, :, :35]
    # Rows that follow each other through the frames, shuffled as one.
    run = numpy.ascontiguousarray(colours[:96].reshape(6, 16, 4096, 3)[:, :, :36])
    numpy.testing.assert_array_equal(hlsfilter.adjust(run, *values),
                                     plugin[:96].reshape(6, 16, 4096, 3)[:, :, :36])
    for stack, reference in [(frames, wanted), (frames[::-2], wanted[::-2]),
                             (numpy.ascontiguousarray(frames[..., ::-1]), wanted[..., ::-1])]:
        order = "bgr" if stack.flags.c_contiguous else "rgb"
        numpy.testing.assert_array_equal(hlsfilter.adjust(stack, *values, order=order), reference)
    bgr = numpy.ascontiguousarray(colours[:64].reshape(4, 16, 4096, 3)[..., ::-1])
    numpy.testing.assert_array_equal(hlsfilter.adjust(bgr, *values, order="bgr"),
                                     plugin[:64].reshape(4, 16, 4096, 3)[..., ::-1])
    packed = hlsfilter.to_hls(frames)
    assert packed.shape == frames.shape
    numpy.testing.assert_array_equal(packed[3], hlsfilter.to_hls(frames[3]))
    numpy.testing.assert_array_equal(hlsfilter.from_hls(packed), hlsfilter.from_hls(
        packed.reshape(-1, 35, 3)).reshape(packed.shape))


def test_signatures():
    signatures = [
        (hlsfilter.adjust, "(image, hue=0, lightness=0, saturation=0, *, order='rgb', out=None, "
                           "threads=None)"),
        (hlsfilter.to_hls, "(image, *, order='rgb', threads=None)"),
        (hlsfilter.from_hls, "(packed, *, order='rgb', threads=None)"),
        (hlsfilter.Filter, "(hue=0, lightness=0, saturation=0)"),
        (hlsfilter.Filter(), "(image, *, order='rgb', out=None, threads=None)"),
        (hlsfilter.Filter.from_params, "(record)"),
    ]
    for function, signature in signatures:
        assert str(inspect.signature(function)) == signature


@pytest.mark.parametrize("threads", [1, 3, 16, None])
def test_thread_counts_give_the_same_bytes(colours, expected, threads):
    record, plugin = expected
    result = hlsfilter.adjust(colours, *VALUES[record], threads=threads)
    numpy.testing.assert_array_equal(result, plugin)


def test_out_and_in_place(colours, expected):
    record, plugin = expected
    values = VALUES[record]
    out = numpy.empty_like(colours)
    assert hlsfilter.adjust(colours, *values, out=out) is out
    numpy.testing.assert_array_equal(out, plugin)

    rgba = with_alpha(colours)
    alpha = rgba[..., 3].copy()
    assert hlsfilter.adjust(rgba, *values, out=rgba) is rgba
    numpy.testing.assert_array_equal(rgba[..., :3], plugin)
    numpy.testing.assert_array_equal(rgba[..., 3], alpha)

    bgr = numpy.ascontiguousarray(colours[..., ::-1])  # the filter's own layout
    assert hlsfilter.adjust(bgr, *values, order="bgr", out=bgr) is bgr
    numpy.testing.assert_array_equal(bgr, plugin[..., ::-1])

    # out overlaps the image one row down: the image is read before it is overwritten.
    rows = numpy.concatenate([colours[:1], colours])
    hlsfilter.adjust(rows[1:], *values, out=rows[:-1])
    numpy.testing.assert_array_equal(rows[:-1], plugin)


def test_conversions_match_hlsadjust(colours, hlsadjust):
    packed = hlsfilter.to_hls(colours)
    numpy.testing.assert_array_equal(packed, hlsadjust.convert("to-hls", colours))
    numpy.testing.assert_array_equal(hlsfilter.to_hls(with_alpha(colours[..., ::-1]), order="bgr"),
                                     packed)
    # Every colour read as packed HLS is every packed value, hue bytes above 179 included.
    back = hlsadjust.convert("from-hls", colours)
    numpy.testing.assert_array_equal(hlsfilter.from_hls(colours), back)
    numpy.testing.assert_array_equal(hlsfilter.from_hls(colours[::-1], order="bgr", threads=1),
                                     back[::-1, :, ::-1])


def test_empty_images_give_empty_results():
    for shape in [(0, 5, 3), (5, 0, 4), (0, 0, 3)]:
        image = numpy.zeros(shape, numpy.uint8)
        assert hlsfilter.adjust(image, 30).shape == shape
        assert hlsfilter.to_hls(image).shape == shape[:2] + (3,)
    assert hlsfilter.from_hls(numpy.zeros((0, 5, 3), numpy.uint8)).shape == (0, 5, 3)


def test_filter_settings_and_record():
    f = hlsfilter.Filter(30, lightness=-10, saturation=20)
    assert (f.hue, f.lightness, f.saturation) == (30, -10, 20)
    assert f.params == "HLS  HVAL30 LVAL-10 SVAL20;"
    f.params = "HLS  SVAL5 HVAL-7;"
    assert (f.hue, f.lightness, f.saturation) == (-7, -10, 5)
    f.lightness = 100
    assert f.params == "HLS  HVAL-7 LVAL100 SVAL5;"
    assert hlsfilter.Filter.from_params("HLS  HVAL30 LVAL-10;") == hlsfilter.Filter(30, -10, 0)
    assert pickle.loads(pickle.dumps(f)) == f
    assert repr(f) == "hlsfilter.Filter(hue=-7, lightness=100, saturation=5)"


IMAGE = numpy.zeros((4, 5, 3), numpy.uint8)
BAD_INPUT = [
    (lambda: hlsfilter.adjust(IMAGE.astype(numpy.float32)), TypeError, "dtype uint8, got float32"),
    (lambda: hlsfilter.adjust(IMAGE.astype(bool)), TypeError, "dtype uint8, got bool"),
    (lambda: hlsfilter.adjust(None), TypeError, "uint8 array, got NoneType"),
    (lambda: hlsfilter.adjust([[[1, 2, 3]]]), TypeError, "uint8 array, got list"),
    (lambda: hlsfilter.adjust(IMAGE[..., 0]), ValueError, "got (4, 5)"),
    (lambda: hlsfilter.adjust(IMAGE[..., :2]), ValueError, "got (4, 5, 2)"),
    (lambda: hlsfilter.adjust(IMAGE[None, None]), ValueError, "got (1, 1, 4, 5, 3)"),
    (lambda: hlsfilter.from_hls(numpy.zeros((4, 5, 4), numpy.uint8)), ValueError,
     "packed: expected shape (height, width, 3)"),
    (lambda: hlsfilter.adjust(IMAGE, 1.5), TypeError, "hue: expected an int, got float"),
    (lambda: hlsfilter.adjust(IMAGE, saturation=2**31), ValueError, "saturation: 2147483648 is out"),
    (lambda: hlsfilter.adjust(IMAGE, order="RGB"), ValueError, "order: expected 'rgb', 'bgr'"),
    (lambda: hlsfilter.adjust(IMAGE, order="rgba"), ValueError, "'rgba' names 4 channels"),
    (lambda: hlsfilter.adjust(with_alpha(IMAGE), order="rgbr"), ValueError, "got 'rgbr'"),
    (lambda: hlsfilter.from_hls(IMAGE, order="rgba"), ValueError, "the image has 3"),
    (lambda: hlsfilter.adjust(IMAGE[None], out=IMAGE), ValueError, "shape (1, 4, 5, 3)"),
    (lambda: hlsfilter.to_hls(IMAGE, order=None), TypeError, "got NoneType"),
    (lambda: hlsfilter.adjust(IMAGE, threads=0), ValueError, "threads: 0 is out of range"),
    (lambda: hlsfilter.adjust(IMAGE, threads="2"), TypeError, "threads: expected an int"),
    (lambda: hlsfilter.adjust(IMAGE, out=bytearray(60)), TypeError, "out: expected a numpy array"),
    (lambda: hlsfilter.adjust(IMAGE, out=IMAGE.astype(numpy.int16)), TypeError, "out: expected dtype"),
    (lambda: hlsfilter.adjust(IMAGE, out=numpy.zeros((4, 5, 4), numpy.uint8)), ValueError,
     "out: expected the image's shape (4, 5, 3)"),
    (lambda: hlsfilter.adjust(IMAGE, out=numpy.broadcast_to(IMAGE, IMAGE.shape)), ValueError,
     "read-only"),
    (lambda: hlsfilter.adjust(IMAGE, out=numpy.lib.stride_tricks.as_strided(
        IMAGE.copy(), strides=(0, 3, 1), writeable=True)), ValueError, "share memory"),
    (lambda: hlsfilter.Filter(hue="30"), TypeError, "hue: expected an int, got str"),
    (lambda: setattr(hlsfilter.Filter(), "lightness", -2**31 - 1), ValueError, "lightness:"),
    (lambda: hlsfilter.Filter.from_params("HLS  HVAL30"), ValueError, "ends with ';'"),
    (lambda: setattr(hlsfilter.Filter(), "params", "HLS \0 HVAL3;"), ValueError, "NUL"),
]


@pytest.mark.parametrize("call,error,message", BAD_INPUT)
def test_bad_input_raises(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)
