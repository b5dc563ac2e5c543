#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws the benchmark's interval errors, each timer's distribution side by
side, from the CSV that dravn-bench --csv writes.

Usage: plot-timing.py INTERVALS.csv OUT.png"""

import csv
import random
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(source, target):
    errors = {}
    with open(source, newline="") as f:
        for row in csv.DictReader(f):
            errors.setdefault(row["timer"], []).append(float(row["error_ms"]))
    names = [n for n in errors if not n.startswith("DRAVN at 1010")]
    data = [errors[n] for n in names]

    fig, ax = plt.subplots(figsize=(9, 4.8), dpi=100)
    ax.axhline(0, color="#888888", linewidth=0.8)
    # Every interval as a dot, spread sideways so that dense parts show.
    rng = random.Random(1)
    for place, (name, values) in enumerate(zip(names, data), start=1):
        colour = "#2b7bba" if name.startswith("DRAVN") else "#777777"
        ax.scatter([place + rng.uniform(-0.28, 0.28) for _ in values], values, s=4, alpha=0.35,
                   color=colour, linewidths=0, rasterized=True)
    ax.boxplot(data, whis=(1, 99), widths=0.6, showfliers=False,
               medianprops={"color": "#c0392b", "linewidth": 1.5},
               boxprops={"linewidth": 1.2}, whiskerprops={"linewidth": 1.2})
    ax.set_xticks(range(1, len(names) + 1))
    ax.set_xticklabels([n.replace(", ", ",\n").replace("(", "\n(") for n in names], fontsize=8)
    ax.set_yscale("symlog", linthresh=0.01)
    ax.set_ylabel("interval length less 10 ms, in ms (symmetric log scale)")
    count = len(data[0])
    ax.set_title("Interval errors at 10 ms, %d intervals each (box: quartiles, whiskers: 1st-99th percentile)"
                 % count, fontsize=9)
    ax.grid(axis="y", linewidth=0.3)
    fig.tight_layout()
    fig.savefig(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
