"""Pictures of a network: a plane as a heat map in the program's colours, and
how a simulation evolves, from a history or a log file.

Every function takes an optional matplotlib Axes (or a pair of them) and
returns what it drew on; without one it draws on a new figure of pyplot.
"""

import os

import numpy as np
from matplotlib.cm import ScalarMappable
from matplotlib.colors import ListedColormap, LogNorm, Normalize, SymLogNorm
from matplotlib.figure import Figure

from . import _nnsim
from ._log import Log, read_log
from .sweepplot import plot_sweep, summarise, sweep_figures, sweep_heatmap, varied  # noqa: F401  sweep results


def _colour_table(entries):
    """(256, 3) RGB bytes from 0xRRGGBB values."""
    entries = np.asarray(entries, dtype=np.uint32)
    return np.stack([(entries >> 16) & 0xFF, (entries >> 8) & 0xFF, entries & 0xFF], axis=1).astype(np.uint8)


_SEQUENTIAL = _colour_table(_nnsim.COLOUR_MAPS["sequential"])
_DIVERGING = _colour_table(_nnsim.COLOUR_MAPS["diverging"])

#: The grid's colour maps as matplotlib colour maps: the request, output and
#: input planes over their fixed range, the memory plane centred on 0.
SEQUENTIAL = ListedColormap(_SEQUENTIAL / 255.0, name="nnsim_sequential")
#: The memory plane's colour map, blue through light grey (0) to red.
DIVERGING = ListedColormap(_DIVERGING / 255.0, name="nnsim_diverging")

_SHADES = 256
# On a logarithmic scale: outputs at op_MinV (or NaN), which have no logarithm.
_BELOW_SCALE = "#d0d0d0"

# plane name: (title, unit, the parameters bounding its range; None: centred on 0)
_PLANES = {
    "request": ("Request plane", None, ("rq_Min", "rq_Max")),
    "output": ("Output plane", "V", ("op_MinV", "op_MaxV")),
    "input": ("Input plane", "V", ("ip_MinV", "ip_MaxV")),
    "memory": ("Memory plane", None, None),
}


def _shade_at(t):
    """Entry of a map for the fractions t of the way along it (not NaN)."""
    return np.where(t > 0.0, np.where(t >= 1.0, _SHADES - 1, np.floor(t * (_SHADES - 1) + 0.5)), 0).astype(int)


def ranged_shades(values, first, last):
    """Map entries of values on a scale from first to last, as the grid picks
    them: ends beyond the range take the end's entry, NaN gets -1."""
    values = np.asarray(values, dtype=float)
    # Halves keep the span finite for bounds near the largest double.
    span = last * 0.5 - first * 0.5
    if not (np.isfinite(first) and np.isfinite(last)) or span == 0.0:
        shades = np.zeros(values.shape, dtype=int)
    else:
        with np.errstate(invalid="ignore", over="ignore"):
            shades = _shade_at((values * 0.5 - first * 0.5) / span)
    return np.where(np.isnan(values), -1, shades)


def centred_shades(values):
    """Map entries of values on a scale symmetric around 0 over their largest
    finite magnitude, as the grid picks them for the memory plane; NaN gets -1."""
    values = np.asarray(values, dtype=float)
    finite = np.abs(values[np.isfinite(values)])
    magnitude = finite.max() if finite.size else 0.0
    if magnitude == 0.0:
        shades = np.where(values > 0.0, _SHADES - 1, np.where(values < 0.0, 0, _SHADES // 2))
    else:
        with np.errstate(invalid="ignore"):
            shades = _shade_at(0.5 + 0.5 * (values / magnitude))
    return np.where(np.isnan(values), -1, shades), magnitude


def _text_colour(rgb):
    """Black on light backgrounds, white on dark, as the grid's cells."""
    channel = rgb / 255.0
    linear = np.where(channel <= 0.04045, channel / 12.92, ((channel + 0.055) / 1.055) ** 2.4)
    luminance = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    return "black" if luminance > 0.179 else "white"


def _neuron_ticks(count):
    """Tick positions for neurons numbered 1..count."""
    if count <= 16:
        return list(range(1, count + 1))
    step = 5 if count <= 40 else 10 if count <= 80 else 20
    return [1] + list(range(step, count + 1, step))


def _new_axes(ncols=1, figsize=None):
    import matplotlib.pyplot as plt

    _, axes = plt.subplots(1, ncols, figsize=figsize, layout="constrained")
    return axes


def _plane_source(source, plane, iteration):
    """(values, parameters) of a plane of a Network, a Log or an array."""
    if isinstance(source, (str, os.PathLike)):
        source = read_log(source)
    if isinstance(source, Log):
        if plane == "request":
            return source.request, source.parameters
        if plane != "output":
            raise ValueError(f"a log file holds the request and output planes, not the {plane} plane")
        if len(source.outputs) == 0:
            raise ValueError(f"{source.path}: the log has no iteration line")
        return source.outputs[-1 if iteration is None else iteration], source.parameters
    if hasattr(source, "parameters") and hasattr(source, plane):
        return getattr(source, plane), source.parameters()
    return source, None


def plane(source, which="output", *, parameters=None, iteration=None, ax=None, values=None,
          colorbar=True, title=None):
    """Draws one plane as the grid shows it: a heat map with rows and columns
    numbered from 1, row 1 at the top.

    source
        a Network, a Log (or a log file's path) or an array (rows, cols).
    which
        "request", "output", "input" or "memory". The request, output and
        input planes take the grid's sequential colours over their fixed
        range (rq_Min..rq_Max, op_MinV..op_MaxV, ip_MinV..ip_MaxV, from the
        source or from parameters, a dict); the memory plane the diverging
        colours, symmetric around 0 over its largest magnitude.
    iteration
        for a Log, the index of the output line (default the last).
    values
        write each value with 3 decimals in its cell (default: when the
        plane has at most 12 rows and 12 columns).

    Returns the Axes.
    """
    if which not in _PLANES:
        raise ValueError(f"unknown plane {which!r}: choose one of {', '.join(_PLANES)}")
    data, source_parameters = _plane_source(source, which, iteration)
    data = np.asarray(data, dtype=float)
    if data.ndim != 2:
        raise ValueError(f"a plane has two dimensions, not {data.ndim}")
    parameters = parameters if parameters is not None else source_parameters
    name, unit, _ = _PLANES[which]
    shades, table, cmap, norm = _plane_colours(data, which, parameters)

    rows, cols = data.shape
    image = np.zeros((rows, cols, 4), dtype=np.uint8)   # NaN: no colour
    shown = shades >= 0
    image[shown, :3] = table[shades[shown]]
    image[shown, 3] = 255

    if ax is None:
        ax = _new_axes()
    ax.imshow(image, extent=(0.5, cols + 0.5, rows + 0.5, 0.5), interpolation="nearest", aspect="equal")
    ax.set_xticks(_neuron_ticks(cols))
    ax.set_yticks(_neuron_ticks(rows))
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    ax.set_title(title if title is not None else name)

    if values is None:
        values = rows <= 12 and cols <= 12
    if values:
        _write_values(ax, data, shades, table)
    if colorbar:
        bar = ax.figure.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=ax, shrink=0.8)
        if unit:
            bar.set_label(unit)
    return ax


def _plane_colours(data, which, parameters):
    """(shades, colour table, colour map, norm) of a plane: the diverging
    colours around 0 for the memory plane, the sequential ones over its range
    for the others."""
    bounds = _PLANES[which][2]
    if bounds is None:
        shades, magnitude = centred_shades(data)
        norm = Normalize(-magnitude, magnitude) if magnitude > 0.0 else Normalize(-1.0, 1.0)
        return shades, _DIVERGING, DIVERGING, norm
    if parameters is None:
        raise ValueError(f"the {which} plane's colours need its range: give parameters=")
    first, last = parameters[bounds[0]], parameters[bounds[1]]
    shades = ranged_shades(data, first, last)
    if first <= last:
        return shades, _SEQUENTIAL, SEQUENTIAL, Normalize(first, last)
    return shades, _SEQUENTIAL, SEQUENTIAL.reversed(), Normalize(last, first)


def _write_values(ax, data, shades, table):
    """Each value with 3 decimals in its cell, in a colour that reads on it."""
    rows, cols = data.shape
    for i in range(rows):
        for j in range(cols):
            colour = _text_colour(table[shades[i, j]]) if shades[i, j] >= 0 else "black"
            ax.text(j + 1, i + 1, f"{data[i, j]:.3f}", ha="center", va="center", fontsize="x-small",
                    color=colour)


def _evolution_source(source):
    """(iterations, outputs, counts, count label, output range) of a history
    or a log."""
    if isinstance(source, (str, os.PathLike)):
        source = read_log(source)
    if isinstance(source, Log):
        p = source.parameters
        low, high = p["op_MinV"], p["op_MaxV"]
        outputs = source.outputs
        # The log holds outputs after the DAC with 3 decimals, not the values
        # the convergence test sees: this counts the logged values near an end.
        near = (outputs < low + p["op_Conv"]) | (outputs > high - p["op_Conv"])
        counts = near.reshape(len(outputs), -1).sum(axis=1)
        return source.iterations, outputs, counts, "outputs within op_Conv of an end (logged)", (low, high)
    p = source.parameters
    return (np.asarray(source.iterations), np.asarray(source.outputs), np.asarray(source.settled),
            "settled neurons", (p["op_MinV"], p["op_MaxV"]))


def evolution(source, *, ax=None, axes=None, colours="linear", linthresh=None):
    """Draws how a simulation evolves: the number of settled neurons per
    iteration, and an image of iteration by neuron (neurons row by row) in
    the output plane's colours.

    source
        a History (Network.run(history=True).history) or a Log, or a log
        file's path. From a log the count is of logged outputs within
        op_Conv of either end of the output range, since a log holds outputs
        after the DAC.
    ax
        two Axes (count, image), or one Axes for the image alone
        (``axes=`` is the older name of a pair).
    colours
        "linear" (the grid's shades over op_MinV..op_MaxV), "log" or
        "symlog": the height above op_MinV on a logarithmic scale, or on one
        that is linear up to `linthresh` volts (default a 500th of the
        range, 0.01 V by default) and logarithmic above, so that outputs
        creeping up far below the middle of the range show.

    Returns the two Axes, or the one given.
    """
    if colours not in ("linear", "log", "symlog"):
        raise ValueError(f"unknown colours {colours!r}: choose linear, log or symlog")
    if ax is not None and axes is not None:
        raise ValueError("give ax= or axes=, not both")
    ax = axes if ax is None else ax
    iterations, outputs, counts, label, (low, high) = _evolution_source(source)
    if ax is None:
        ax = _new_axes(2, figsize=(10, 4))
    single = not np.iterable(ax)
    count_ax, image_ax = (None, ax) if single else ax
    neurons = outputs[0].size if len(outputs) else 0

    if count_ax is not None:
        count_ax.plot(iterations, counts, drawstyle="steps-mid")
        count_ax.set_xlabel("iteration")
        count_ax.set_ylabel(label)
        count_ax.set_ylim(0, max(neurons, 1) * 1.05)
        count_ax.set_title("Settled neurons" if label == "settled neurons" else "Outputs at an end of the range")
        count_ax.grid(True, alpha=0.3)

    flat = outputs.reshape(len(outputs), -1)
    first = iterations[0] if len(iterations) else 1
    last = iterations[-1] if len(iterations) else 1
    extent = (0.5, neurons + 0.5, last + 0.5, first - 0.5)
    if colours == "linear":
        shades = ranged_shades(flat, low, high)
        image = np.zeros(flat.shape + (4,), dtype=np.uint8)
        shown = shades >= 0
        image[shown, :3] = _SEQUENTIAL[shades[shown]]
        image[shown, 3] = 255
        image_ax.imshow(image, extent=extent, interpolation="nearest", aspect="auto")
        if low <= high:
            norm, cmap = Normalize(low, high), SEQUENTIAL
        else:
            norm, cmap = Normalize(high, low), SEQUENTIAL.reversed()
        bar_label = "V"
    else:
        bottom, span = min(low, high), abs(high - low)
        height = flat - bottom
        cmap = SEQUENTIAL.with_extremes(bad=_BELOW_SCALE, under=_BELOW_SCALE)
        if colours == "log":
            positive = height[height > 0]
            floor = max(float(positive.min()) if positive.size else span * 1e-6, span * 1e-6)
            norm = LogNorm(floor, span if span > floor else floor * 10)
        else:
            threshold = span / 500 if linthresh is None else linthresh
            norm = SymLogNorm(threshold, vmin=0.0, vmax=span if span > 0 else 1.0, base=10)
        image_ax.imshow(np.ma.masked_invalid(height), extent=extent, interpolation="nearest", aspect="auto",
                        cmap=cmap, norm=norm)
        bar_label = "V above op_MinV" if bottom != 0 else "V"
    image_ax.set_xlabel("neuron (row by row, from 1)")
    image_ax.set_ylabel("iteration")
    image_ax.set_title("Output plane over the iterations")
    image_ax.figure.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=image_ax, label=bar_label)
    return ax


_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}


def log_figure(log):
    """A figure of a log: the request plane, the last output plane, and the
    evolution over the iterations."""
    if not isinstance(log, Log):
        log = read_log(log)
    figure = Figure(figsize=(11, 8.5), layout="constrained")
    top, bottom = figure.subfigures(2, 1, height_ratios=(1.1, 1))
    request_ax, output_ax = top.subplots(1, 2)
    plane(log, "request", ax=request_ax)
    if len(log.outputs):
        plane(log, "output", ax=output_ax, title=f"Output plane after iteration {log.iterations[-1]}")
        evolution(log, ax=bottom.subplots(1, 2))
    else:
        output_ax.set_axis_off()
        output_ax.set_title("No iteration in the log")
    figure.suptitle(f"{os.path.basename(log.path)}: {log.rows} x {log.cols} network, "
                    f"{len(log.iterations)} iteration(s)")
    return figure


def save_log_figure(log_path, output_path):
    """Draws a log file (see log_figure) into a PNG, SVG or PDF file, by the
    output's suffix."""
    suffix = os.path.splitext(os.fspath(output_path))[1].lower()
    if suffix not in _FORMATS:
        raise ValueError(f"{output_path}: the picture's name must end in .png, .svg or .pdf")
    log_figure(log_path).savefig(output_path, format=_FORMATS[suffix], dpi=100)
