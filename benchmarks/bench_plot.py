#!/usr/bin/python3
"""Draws the table of one scripts/bench run (bench_table.py --json) as a PNG.

bench_plot.py TABLE.json OUT.png

One line per target: the ratio's spread over the rounds (min..max, a bar)
and its median (a dot), each divided by its target so that every target sits
at 1 and "right of the line" is met, whichever way the target points (for a
"<=" target the figure is target / ratio). Green: met; red: missed. The labels
give the measured median and spread and the target itself; "MISSED (loss)":
the ratio meets its target but a loss condition of the row failed. Needs
Debian's python3-matplotlib, hence /usr/bin/python3.
"""
import json
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def margin(value, target):
    """How far a ratio is on the good side of its target (1: on it)."""
    if value is None or value <= 0:
        return None
    return value / target["value"] if target["op"] == ">=" else target["value"] / value


def fmt(v):
    return "n/a" if v is None else f"{v:.2f}"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as fh:
        doc = json.load(fh)
    rows = [r for r in doc["rows"] if r.get("target")]
    n = len(rows)
    fig, ax = plt.subplots(figsize=(16, 0.5 * n + 2.0))
    lo, hi = 0.5, 2.0
    for i, row in enumerate(rows):
        y = n - 1 - i
        t, ratio = row["target"], row["ratio"]
        m_med = margin(ratio["median"], t)
        ends = [margin(ratio["min"], t), margin(ratio["max"], t)]
        ends = [e for e in ends if e is not None]
        color = ("tab:green" if row["verdict"] == "met" else
                 "tab:red" if row["verdict"].startswith("MISSED") else "tab:gray")
        if ends:
            ax.plot([min(ends), max(ends)], [y, y], color=color, linewidth=6, alpha=0.35,
                    solid_capstyle="butt")
            lo, hi = min(lo, min(ends)), max(hi, max(ends))
        if m_med is not None:
            ax.plot([m_med], [y], "o", color=color, markersize=8)
        label = (f"{row['verdict']}: {fmt(ratio['median'])} ({fmt(ratio['min'])}..{fmt(ratio['max'])}), "
                 f"target {t['text']}; {row['this']['text']} vs {row['reference']['text']}")
        ax.annotate(label, xy=(1.0, y), xycoords=("axes fraction", "data"), xytext=(8, 0),
                    textcoords="offset points", va="center", fontsize=8, color=color)
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xscale("log")
    ax.set_xlim(lo / 1.3, hi * 1.3)
    ticks = [v for v in (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50) if lo / 1.3 <= v <= hi * 1.3]
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{v:g}" for v in ticks])
    ax.minorticks_off()
    ax.set_yticks(range(n))
    ax.set_yticklabels([r["measure"] for r in reversed(rows)], fontsize=8)
    ax.set_xlabel("ratio / target, log scale (1: on target; right of the line: met)\n"
                  "bar: min..max over rounds; dot: median; an \"every round\" target needs the whole bar right of it",
                  fontsize=9)
    rtts = doc.get("round_trips_ns", {})
    wire = [v for v in rtts.get("wire transport phase", []) if v is not None]
    rtt = (f"; wire round trips {min(wire):.0f}..{max(wire):.0f} ns" if wire else "")
    ax.set_title(f"scripts/bench {doc.get('generated', '')}: {doc.get('rounds', 0)} rounds, "
                 f"{doc.get('cpus', '?')} CPUs{rtt}", fontsize=10)
    ax.grid(axis="x", which="both", alpha=0.3)
    fig.subplots_adjust(left=0.3, right=0.6, top=0.93, bottom=0.12)
    fig.savefig(argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
