#!/usr/bin/python3
"""Draws the probe's per-request latency against the number of windows from
the table that bench_host writes.

    plot_host.py results.tsv plot.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(table, image):
    with open(table, newline="") as f:
        rows = [r for r in csv.DictReader(f, delimiter="\t") if r["clients"] == "0" and int(r["windows"]) > 0]
    rows.sort(key=lambda r: int(r["windows"]))
    windows = [int(r["windows"]) for r in rows]
    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    ax.plot(windows, [float(r["median_us"]) / 1000 for r in rows], "o-", label="median")
    ax.plot(windows, [float(r["p99_us"]) / 1000 for r in rows], "s--", label="99th percentile")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("windows (Xvfb with openbox)")
    ax.set_ylabel("ms per request, host to answer")
    ax.set_title("probe: one request through pipes")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(image)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
