#!/usr/bin/python3
"""The scaling study's table and figure from nn-sweep's outputs.

    for n in 4 8 16 32 64 128 256 512 1024; do
        build/bin/nn-sweep examples/size-study/size-$n.toml -o size-$n.csv
    done
    PYTHONPATH=build/python /usr/bin/python3 bench/size_study.py size-*.csv -o docs/size-study.png

Per size: runs, convergence rate with its 95 % Wilson interval, iterations
to converge (median and quartiles, converged runs), permutation rate and
quality (request_sum / best_request_sum, mean over the permutations, and
how many), all as nnsim.plot.summarise gives them, and the winners at the
end as a share of a full permutation's.
"""

import argparse

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

from nnsim.sweepplot import summarise  # noqa: E402


def summary(paths):
    rows = []
    for path in paths:
        df = pd.read_csv(path)
        size = int(path.rsplit("size-", 1)[1].split(".")[0])
        stats = summarise(df.assign(size=size), "size").iloc[0]
        rows.append({"size": size, "runs": stats["runs"], "converged": stats["converged"],
                     "low": stats["converged_low"], "high": stats["converged_high"],
                     "q1": stats["iterations_q1"], "median": stats["iterations"], "q3": stats["iterations_q3"],
                     "permutation": stats["permutation"], "permutation_low": stats["permutation_low"],
                     "permutation_high": stats["permutation_high"], "quality": stats["quality"],
                     "quality_low": stats["quality_low"], "quality_high": stats["quality_high"],
                     "quality_runs": stats["quality_runs"], "winners": df["winners"].mean() / size})
    return pd.DataFrame(rows).sort_values("size").reset_index(drop=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv", nargs="+")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    table = summary(args.csv)
    print(table.to_string(index=False, float_format=lambda v: f"{v:.3g}"))
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.2), layout="constrained", sharex=True)
    ax = axes[0]
    ax.errorbar(table["size"], table["converged"], yerr=[table["converged"] - table["low"],
                                                          table["high"] - table["converged"]], marker="o",
                capsize=3, label="converged")
    ax.errorbar(table["size"], table["permutation"], yerr=[table["permutation"] - table["permutation_low"],
                                                            table["permutation_high"] - table["permutation"]],
                marker="s", capsize=3, label="permutation")
    ax.set_ylabel("rate (95 % interval)")
    ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0)
    ax = axes[1]
    ax.errorbar(table["size"], table["median"], yerr=[table["median"] - table["q1"], table["q3"] - table["median"]],
                marker="o", capsize=3)
    ax.set_ylabel("iterations to converge (median, quartiles)")
    ax = axes[2]
    ax.errorbar(table["size"], table["quality"], yerr=[table["quality"] - table["quality_low"],
                                                        table["quality_high"] - table["quality"]],
                marker="o", capsize=3)
    ax.set_ylim(-0.03, 1.03)
    ax.set_ylabel("quality of the permutations (mean, 95 % interval)")
    for ax in axes:
        ax.set_xscale("log", base=2)
        ax.set_xlabel("rows = cols")
    fig.savefig(args.output, dpi=80)


if __name__ == "__main__":
    main()
