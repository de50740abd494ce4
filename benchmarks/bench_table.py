#!/usr/bin/env python3
"""Turns the raw output of one scripts/bench run into its table.

bench_table.py DIR: DIR holds micro.json (Google Benchmark, several
repetitions) and <mode>.<round>.txt files with "RESULT name value" lines from
bench_tap (modes raw, transport, veth) and bench_wire (raw, transport).
Every figure is the median over the
rounds; every ratio divides two figures measured in the same run.
"""
import glob
import json
import os
import statistics
import sys

# 100 GbE with 8000-byte payloads: 1.55 million frames per second, so one
# frame may cost the worker 645 ns.
LINE_RATE_FPS = 1.55e6
FRAME_BUDGET_NS = 1e9 / LINE_RATE_FPS


def med(values):
    return statistics.median(values) if values else float("nan")


def load_rounds(path):
    """{name: [value per round]} over every bench_tap output file."""
    results = {}
    for f in sorted(glob.glob(os.path.join(path, "*.txt"))):
        with open(f) as fh:
            for line in fh:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "RESULT":
                    results.setdefault(parts[1], []).append(float(parts[2]))
    return results


def load_micro(path):
    """{(benchmark name, counter or 'ns'): [value per repetition]}."""
    out = {}
    f = os.path.join(path, "micro.json")
    if not os.path.exists(f):
        return out
    with open(f) as fh:
        data = json.load(fh)
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        # "BM_x/iterations:20000/real_time" -> "BM_x"; arguments stay.
        name = "/".join(p for p in b["run_name"].split("/")
                        if not p.startswith("iterations:") and p != "real_time")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        out.setdefault((name, "ns"), []).append(b["real_time"] * scale)
        for key in ("p50_ns", "p99_ns"):
            if key in b:
                out.setdefault((name, key), []).append(b[key])
    return out


def fmt_rate(v):
    return "n/a" if v != v else f"{v / 1e3:,.0f} k/s"


def fmt_ns(v):
    if v != v:
        return "n/a"
    return f"{v / 1e3:,.2f} us" if v >= 1e4 else f"{v:,.0f} ns"


def fmt_ratio(v):
    return "n/a" if v != v else f"{v:.2f}"


def ratio(a, b):
    return a / b if b and a == a and b == b else float("nan")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    tap = load_rounds(path)
    micro = load_micro(path)
    t = lambda name: med(tap.get(name, []))
    m = lambda name, key: med(micro.get((name, key), []))
    rounds = max((len(v) for v in tap.values()), default=0)
    reps = max((len(v) for v in micro.values()), default=0)

    rows = []  # (what, this system, reference, ratio, target, verdict)

    def target_row(what, a, b, fmt, target, ok=None):
        r = ratio(a, b)
        if ok is None:
            verdict = "-"
        else:
            verdict = "n/a" if r != r else ("met" if ok(r) else "MISSED")
        rows.append((what, fmt(a), fmt(b), fmt_ratio(r), target, verdict))

    def lost(prefix):
        sent, lost_ = t(prefix + "_sent"), t(prefix + "_lost")
        return f"{lost_:,.0f} of {sent:,.0f} lost" if sent == sent else "n/a"

    send, raw_send = t("send_fps"), t("raw_send_fps")
    recv, raw_recv = t("recv_fps"), t("raw_recv_fps")
    target_row("tap send: client -> kernel socket / raw tx_burst loop", send, raw_send, fmt_rate,
               ">= 0.95, 0 lost", lambda r: r >= 0.95 and t("send_lost") == 0)
    paced_lost = t("recv_paced_lost")
    target_row("tap receive: kernel sendmmsg -> client / raw rx_burst loop", recv, raw_recv, fmt_rate,
               ">= 0.95, 0 lost", lambda r: r >= 0.95 and paced_lost == 0)
    veth = t("veth_fps")
    target_row("tap send / kernel sockets over veth", send, veth, fmt_rate, "(reference)")
    target_row("tap receive / kernel sockets over veth", recv, veth, fmt_rate, "(reference)")
    wsend, wrecv = t("wire_send_fps"), t("wire_recv_fps")
    target_row("wire send, 8000 B: client -> device / raw tx_burst loop", wsend,
               t("raw_wire_send_fps"), fmt_rate, ">= 0.8", lambda r: r >= 0.8)
    target_row("wire send / 100 GbE (1.55 M/s)", wsend, LINE_RATE_FPS, fmt_rate, ">= 1.0",
               lambda r: r >= 1.0)
    target_row("wire receive, 8000 B: device -> client / raw rx_burst loop", wrecv,
               t("raw_wire_recv_fps"), fmt_rate, ">= 0.8", lambda r: r >= 0.8)
    target_row("wire receive / 100 GbE (1.55 M/s)", wrecv, LINE_RATE_FPS, fmt_rate, ">= 1.0",
               lambda r: r >= 1.0)

    sq, bare, spin = "BM_service_queue_round_trip/0", "BM_bare_handoff_round_trip", "BM_spin_round_trip"
    sq_pass = "BM_service_queue_round_trip/1000"
    target_row("service queue round trip p50 / bare hand-off p50", m(sq, "p50_ns"), m(bare, "p50_ns"),
               fmt_ns, "<= 1.3", lambda r: r <= 1.3)
    target_row("service queue round trip p99 / bare hand-off p99", m(sq, "p99_ns"), m(bare, "p99_ns"),
               fmt_ns, "(none)")
    target_row("  same, servicer busy 1 us per pass (as a worker) / bare p50", m(sq_pass, "p50_ns"),
               m(bare, "p50_ns"), fmt_ns, "(reference)")
    target_row("bare hand-off p50 / spin round trip p50 (cost of sleeping)", m(bare, "p50_ns"),
               m(spin, "p50_ns"), fmt_ns, "(reference)")
    target_row("delivery latency p50 / bare hand-off lcore -> thread p50", t("delivery_p50_ns"),
               t("handoff_p50_ns"), fmt_ns, "<= 1.3", lambda r: r <= 1.3)
    target_row("delivery latency p99 / bare hand-off lcore -> thread p99", t("delivery_p99_ns"),
               t("handoff_p99_ns"), fmt_ns, "(none)")
    target_row("frame classification (UDP for the port) / 645 ns frame budget",
               m("BM_rx_classify/0", "ns"), FRAME_BUDGET_NS, fmt_ns, "(share)")
    target_row("flow lookup (16 flows, hit) / 645 ns frame budget",
               m("BM_flow_lookup/16/0", "ns"), FRAME_BUDGET_NS, fmt_ns, "(share)")

    print(f"CPUs: {os.cpu_count()}; tap rounds: {rounds}; micro repetitions: {reps}; "
          "figures are medians, ratios are this system / reference")
    header = ("measure", "this system", "reference", "ratio", "target", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |"
    print(line)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    print(f"loss: tap send {lost('send')} (raw {lost('raw_send')}); "
          f"tap receive flooded by 3 senders {lost('recv')} (raw {lost('raw_recv')}); "
          f"tap receive paced at 0.95 of the raw rate {lost('recv_paced')}; veth {lost('veth')}")
    ns = lambda fps: 1e9 / fps if fps == fps and fps > 0 else float("nan")
    print(f"worker lcore per frame on the wire: send {fmt_ns(ns(wsend))} (simulated device "
          f"{fmt_ns(t('wire_send_sim_ns'))} of it), receive {fmt_ns(ns(wrecv))} (device "
          f"{fmt_ns(t('wire_recv_sim_ns'))}); receive frames dropped for a full client ring: "
          f"{t('wire_recv_ring_full'):,.0f} of {t('wire_recv_sourced'):,.0f} offered")
    print("tap payloads 1458 bytes (MTU 1500), wire payloads 8000 bytes (MTU 9000)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
