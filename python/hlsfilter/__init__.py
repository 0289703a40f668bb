"""The hue, lightness and saturation filter on numpy arrays.

>>> import numpy, hlsfilter
>>> image = numpy.zeros((2, 2, 3), numpy.uint8)
>>> hlsfilter.adjust(image, hue=30, lightness=-10).shape
(2, 2, 3)

Images are uint8 arrays of shape (height, width, 3) or (height, width, 4),
or stacks of them (frames, height, width, channels), with any strides;
``order="rgb"`` (Pillow, imageio) or ``order="bgr"`` (OpenCV) names the
colour channels, ``"rgba"``, ``"bgra"``, ``"argb"`` or ``"abgr"`` where
alpha is too (with three letters, a fourth channel is alpha). Alpha passes
through untouched. Results are byte for byte those of the plug-in.
:func:`adjust_file` adjusts an image file as ``hlsadjust`` does, and
batches of files on a Dask cluster are in :mod:`hlsfilter.dask`.
"""
from ._hlsfilter import Filter, __version__, adjust, from_hls, to_hls
from ._files import FileError, adjust_file, find_hlsadjust

__all__ = ["FileError", "Filter", "adjust", "adjust_file", "find_hlsadjust", "from_hls", "to_hls",
           "__version__"]
