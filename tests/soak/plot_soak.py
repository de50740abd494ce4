"""Draws a soak's per-second CSV (tests/soak/soak.cpp --csv) as a PNG: the
echo rate, the losses (the transport's and the kernel's apart) and memory
over time. Needs python3-matplotlib (Debian's /usr/bin/python3).

    plot_soak.py SOAK.csv OUT.png
"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.stderr.write("plot_soak: %s has no rows\n" % argv[1])
        return 1
    col = lambda name: [float(r[name]) for r in rows]  # noqa: E731
    t = [s / 60 for s in col("seconds")]

    fig, (rate, loss, mem) = plt.subplots(3, 1, sharex=True, figsize=(10, 9))
    rate.plot(t, col("rate_per_s"), lw=0.8)
    rate.set_ylabel("echoes per second")
    rate.set_title("Soak: %s" % argv[1])

    loss.plot(t, col("transport_lost"), label="lost by the transport", color="tab:red")
    loss.plot(t, col("transport_counted_drops"), label="transport drop counters",
              color="tab:orange", ls="--")
    loss.plot(t, col("kernel_lost"), label="lost in the kernel (socket buffer, tap queue)",
              color="tab:gray")
    loss.plot(t, col("corrupted"), label="corrupted", color="tab:purple", ls=":")
    loss.set_ylabel("datagrams so far")
    loss.legend(loc="upper left", fontsize="small")

    mem.plot(t, [v / 1024 for v in col("rss_kb")], label="process RSS (MiB)")
    mem.set_ylabel("RSS MiB")
    heap = mem.twinx()
    heap.plot(t, [v / 1024 for v in col("dpdk_heap_bytes")], color="tab:green",
              label="DPDK heap (KiB)")
    heap.set_ylabel("DPDK heap KiB")
    mem.set_xlabel("minutes")
    lines = mem.get_lines() + heap.get_lines()
    mem.legend(lines, [ln.get_label() for ln in lines], loc="upper left", fontsize="small")

    fig.tight_layout()
    fig.savefig(argv[2], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
