"""Results as labelled arrays (xarray), for selection by value and for
netCDF files: a sweep's results with a dimension per varied parameter and
the seed, and a run's history with dimensions iteration, row and col.

xarray is imported on first use, so ``import nnsim`` does not wait for it.
"""

import numpy as np

from .sweepplot import UNITS, _results, varied

__all__ = ["to_xarray", "history_to_xarray"]


def _variable(column):
    """A column as an array netCDF can hold: a nullable column without a
    gap as its plain type, with gaps as float64 with NaN (a yes/no as 1/0)."""
    if str(column.dtype) in ("boolean", "Int64"):
        if column.isna().any():
            return column.astype("float64").to_numpy()
        return column.to_numpy(dtype=bool if str(column.dtype) == "boolean" else np.int64)
    if column.dtype == object:
        return column.astype(str).to_numpy()
    return column.to_numpy()


def to_xarray(results):
    """The results of a sweep as an ``xarray.Dataset``: one dimension per
    varied parameter (the columns before ``seed``, in their order) and
    ``seed``, with their values as coordinates, and every other column as a
    variable over them. A combination the results lack (an unfinished sweep)
    holds NaN. A yes/no column with empty cells (failed runs) becomes 1.0,
    0.0 or NaN; text columns stay text. ``ds.to_netcdf(path)`` writes it as
    a netCDF file.

    `results`: the DataFrame of ``nnsim.sweep`` or the path of an nn-sweep
    CSV file.
    """
    import pandas as pd
    import xarray as xr
    frame = _results(results)
    dims = varied(frame) + ["seed"]
    duplicated = frame.duplicated(dims)
    if duplicated.any():
        first = frame[duplicated].iloc[0]
        where = ", ".join(f"{name} = {first[name]}" for name in dims)
        raise ValueError(f"the results hold more than one run for {where}: not one sweep")
    index = pd.MultiIndex.from_frame(frame[dims])
    data = pd.DataFrame({name: _variable(frame[name]) for name in frame.columns if name not in dims},
                        index=index)
    dataset = xr.Dataset.from_dataframe(data)
    for name in dims:
        if name in UNITS:
            dataset[name].attrs["units"] = UNITS[name]
    return dataset


def history_to_xarray(history):
    """A run's History as an ``xarray.Dataset``: ``output`` (volts) over
    iteration, row and col, and ``settled`` over iteration; rows and columns
    numbered from 1 as in the grid, the iterations by their numbers, and the
    24 parameters as attributes."""
    import xarray as xr
    outputs = np.asarray(history.outputs)
    rows, cols = outputs.shape[1:]
    return xr.Dataset(
        {"output": (("iteration", "row", "col"), outputs, {"units": "V"}),
         "settled": (("iteration",), np.asarray(history.settled))},
        coords={"iteration": np.asarray(history.iterations), "row": np.arange(1, rows + 1),
                "col": np.arange(1, cols + 1)},
        attrs=dict(history.parameters))
