from typing import Literal, Optional, SupportsIndex

import numpy
import numpy.typing

__version__: str

Order = Literal["rgb", "bgr", "rgba", "bgra", "argb", "abgr"]
ColourOrder = Literal["rgb", "bgr"]
Image = numpy.typing.NDArray[numpy.uint8]

def adjust(
    image: numpy.typing.ArrayLike,
    hue: SupportsIndex = 0,
    lightness: SupportsIndex = 0,
    saturation: SupportsIndex = 0,
    *,
    order: Order = "rgb",
    out: Optional[Image] = None,
    threads: Optional[SupportsIndex] = None,
) -> Image:
    """The image adjusted: hue rotated by ``hue`` degrees, lightness and
    saturation changed by ``lightness`` and ``saturation`` percent.
    ``out`` (which may be ``image``) receives the result and is returned."""

def to_hls(
    image: numpy.typing.ArrayLike, *, order: Order = "rgb", threads: Optional[SupportsIndex] = None
) -> Image:
    """The packed HLS image, 3 channels in the order hue halved, saturation,
    lightness (OpenCV's HLS order is H, L, S: ``to_hls(image)[..., [0, 2, 1]]``)."""

def from_hls(
    packed: numpy.typing.ArrayLike,
    *,
    order: ColourOrder = "rgb",
    threads: Optional[SupportsIndex] = None,
) -> Image:
    """The colour image, channels in ``order``, of a packed HLS image (H, S, L)."""

class Filter:
    """Filter settings, applied by calling the object like :func:`adjust`."""

    hue: int
    lightness: int
    saturation: int
    params: str
    def __init__(
        self, hue: SupportsIndex = 0, lightness: SupportsIndex = 0, saturation: SupportsIndex = 0
    ) -> None: ...
    @staticmethod
    def from_params(record: str) -> "Filter":
        """A filter with the values of a record such as ``"HLS  HVAL30 LVAL-10;"``."""
    def __call__(
        self,
        image: numpy.typing.ArrayLike,
        *,
        order: Order = "rgb",
        out: Optional[Image] = None,
        threads: Optional[SupportsIndex] = None,
    ) -> Image: ...
    def __eq__(self, other: object) -> bool: ...
