#!/usr/bin/env python3
"""Turns the raw output of one scripts/bench run into its table.

bench_table.py DIR [--json PATH]

DIR holds micro.json (Google Benchmark, one repetition per round) and
<name>.<round>.txt files with "RESULT name value" lines: tap (bench_tap
round), veth (bench_tap veth), afp (bench_tap transport_round on an af_packet
veth port, 8000 bytes), veth8000 (bench_tap veth at 8000 bytes), afpalt
(bench_tap afp_alternating: both of those in one rig, in alternating slices)
and wire (bench_wire round). Each ratio is
taken in one round from two figures measured side by side (the transport and
its reference on the same CPUs); the table shows its median over the rounds
with its spread (min..max), the target, and whether it was met. --json
writes the same rows for bench_plot.py. Standard library only.
"""
import datetime
import glob
import json
import os
import re
import statistics
import sys

# 100 GbE with 8000-byte payloads: 1.55 million frames per second.
LINE_RATE_FPS = 1.55e6
FRAME_BUDGET_NS = 1e9 / LINE_RATE_FPS
WIRE_PAYLOAD = 8000
TAP_PAYLOAD = 1458
AFP_PAYLOAD = 8000  # the transport's default frames, on af_packet veth ports
NAN = float("nan")


def isnum(v):
    return isinstance(v, (int, float)) and v == v


def load_rounds(path):
    """{round: {name: value}} over every <name>.<round>.txt file."""
    rounds = {}
    for f in sorted(glob.glob(os.path.join(path, "*.txt"))):
        m = re.match(r".*\.(\d+)\.txt$", f)
        if not m:
            continue
        r = rounds.setdefault(int(m.group(1)), {})
        with open(f) as fh:
            for line in fh:
                parts = line.split()
                if len(parts) == 3 and parts[0] == "RESULT":
                    try:
                        r[parts[1]] = float(parts[2])
                    except ValueError:
                        pass
    return rounds


def load_micro(path):
    """{repetition: {(benchmark, counter): value}}; counter "ns" is the time."""
    out = {}
    f = os.path.join(path, "micro.json")
    if not os.path.exists(f):
        return out
    with open(f) as fh:
        data = json.load(fh)
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        # "BM_x/0/iterations:20000/real_time" -> "BM_x/0".
        name = "/".join(p for p in b["run_name"].split("/")
                        if not p.startswith("iterations:") and p != "real_time")
        rep = out.setdefault(b.get("repetition_index", 0) + 1, {})
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rep[(name, "ns")] = b["real_time"] * scale
        for key, value in b.items():
            if key.endswith(("_ns", "_per_op", "_share")) or "_ratio" in key:
                rep[(name, key)] = value
    return out


def spread(values):
    vals = [v for v in values if isnum(v)]
    if not vals:
        return {"median": NAN, "min": NAN, "max": NAN, "n": 0}
    return {"median": statistics.median(vals), "min": min(vals), "max": max(vals), "n": len(vals)}


def median_index(values):
    """The index of the round whose value is the median (the lower of the two
    middle ones for an even count), or None: a row's columns come from that
    one round, so that they give its ratio."""
    idx = sorted((i for i, v in enumerate(values) if isnum(v)), key=lambda i: values[i])
    return idx[(len(idx) - 1) // 2] if idx else None


def fmt_rate(v):
    return "n/a" if not isnum(v) else (f"{v / 1e6:,.2f} M/s" if v >= 1e6 else f"{v / 1e3:,.0f} k/s")


def fmt_ns(v):
    if not isnum(v):
        return "n/a"
    return f"{v / 1e3:,.2f} us" if v >= 1e4 else f"{v:,.0f} ns"


def fmt_us(v):
    return "n/a" if not isnum(v) else f"{v / 1e3:,.0f} us"


def fmt_ms(v):
    return "n/a" if not isnum(v) else f"{v / 1e6:,.1f} ms"


def fmt_gbps(v):
    return "n/a" if not isnum(v) else f"{v:,.1f} Gbit/s"


def fmt_ratio(v, target=None, op=None):
    """Two decimals, or as many more as it takes for the printed figure to
    stand on the same side of the target as the figure itself."""
    if not isnum(v):
        return "n/a"
    for digits in range(2, 7):
        text = f"{v:.{digits}f}"
        if target is None or op is None:
            return text
        shown = float(text)
        ok = (lambda x: x >= target) if op == ">=" else (lambda x: x <= target)
        if ok(shown) == ok(v):
            return text
    return f"{v:.6g}"


def fmt_num(v):
    return "n/a" if not isnum(v) else f"{v:.2f}"


def fmt_count(v):
    return "n/a" if not isnum(v) else f"{v:,.0f}"


class table:
    def __init__(self, rounds, micro):
        self.rounds = rounds  # {round: {name: value}}
        self.micro = micro    # {repetition: {(bench, key): value}}
        self.rows = []

    def per_round(self, fn, source="rounds"):
        """fn of each round's results, in round order: NaN where a figure is
        missing, None where the row leaves the round out on purpose (a
        round-trip mode the round did not run in)."""
        data = self.rounds if source == "rounds" else self.micro
        out = []
        for k in sorted(data):
            try:
                v = fn(data[k])
            except (KeyError, ZeroDivisionError, TypeError):
                v = NAN
            out.append(v)
        return out

    def row(self, measure, this, ref, fmt, target=None, op=None, over="median",
            ratio=None, detail="", judge=None, source="rounds", group="target"):
        """this, ref: functions of one round's results; ratio: of the round
        (default this / ref). target, op: the bound for the ratio; over:
        "median" or "every round". judge: further per-round condition (loss
        counters) that must hold in every round for the target to be met.
        The columns are the figures of the round whose ratio is the median;
        a round without a value is named as missing, and fails an "every
        round" target."""
        tv = self.per_round(this, source)
        rv = self.per_round(ref, source) if ref else [NAN] * len(tv)
        if ratio is None:
            rt = [None if a is None or b is None else a / b if isnum(a) and isnum(b) and b else NAN
                  for a, b in zip(tv, rv)]
        else:
            rt = self.per_round(ratio, source)
        keys = sorted(self.rounds if source == "rounds" else self.micro)
        counted = [i for i, v in enumerate(rt) if v is not None]
        missing = [keys[i] for i in counted if not isnum(rt[i])]
        rs = spread([rt[i] for i in counted])
        at = median_index([rt[i] if rt[i] is not None else NAN for i in range(len(rt))])
        if at is not None:
            rs["median"] = rt[at]
        pick = lambda vals: vals[at] if at is not None and vals[at] is not None else NAN
        verdict = "-"
        if target is not None:
            if rs["n"] == 0:
                verdict = "n/a"
            else:
                vals = [v for v in rt if isnum(v)]
                ok = (lambda v: v >= target) if op == ">=" else (lambda v: v <= target)
                met = ok(rs["median"]) if over == "median" else all(ok(v) for v in vals) and not missing
                verdict = "met" if met else "MISSED"
                if judge is not None and met:
                    checks = [c for c in self.per_round(judge, source) if c is not None and c == c]
                    if not all(checks):
                        verdict = "MISSED (loss)"
        fmt_or_missing = lambda v: fmt(v) if isnum(v) else "missing"
        self.rows.append({
            "measure": measure, "group": group,
            "this": dict(spread(tv), at_median=pick(tv), text=fmt_or_missing(pick(tv))),
            "reference": dict(spread(rv), at_median=pick(rv), text=fmt_or_missing(pick(rv))),
            "ratio": dict(rs, rounds=[v if v is not None else NAN for v in rt], counted=len(counted),
                          missing=missing, median_round=None if at is None else keys[at]),
            "target": None if target is None else {"op": op, "value": target, "over": over,
                                                    "text": f"{op} {target:g}" + (" every round" if over != "median" else "")},
            "verdict": verdict, "detail": detail,
        })


def g(name):
    return lambda r: r[name]


def without_sim(prefix):
    """A run's rate with the simulated device's cost per frame taken out."""
    return lambda r: 1e9 / (1e9 / r[prefix + "_fps"] - r[prefix + "_sim_ns"])


# Two round trips this far apart (ratio) belong to different modes: the
# modes seen here differ 3-5x, the values inside one mode by 30% at most.
MODE_GAP = 1.6
PHASES = ("transport", "reference")


def rtt_split(rounds):
    """The round trip's two modes in this run, from every in-phase value:
    the widest gap (as a ratio) between two values in order splits them, if
    it is wide enough; the threshold is the geometric mean of its two ends.
    None when there is one mode (or no in-phase value)."""
    vals = sorted(r[f"rtt_in_{p}_{w}_ns"] for r in rounds.values() for p in PHASES for w in ("before", "after")
                  if isnum(r.get(f"rtt_in_{p}_{w}_ns")) and r[f"rtt_in_{p}_{w}_ns"] > 0)
    if len(vals) < 2:
        return None
    gap, i = max((vals[k + 1] / vals[k], k) for k in range(len(vals) - 1))
    if gap < MODE_GAP:
        return None
    return {"threshold": (vals[i] * vals[i + 1]) ** 0.5, "close": (vals[0], vals[i]), "far": (vals[i + 1], vals[-1])}


def phase_mode(r, phase, split):
    """close, far, mixed (before and after in different modes) or None (not measured)."""
    b, a = r.get(f"rtt_in_{phase}_before_ns"), r.get(f"rtt_in_{phase}_after_ns")
    if not (isnum(b) and isnum(a) and b > 0 and a > 0) or split is None:
        return None
    mb, ma = ("close" if v < split["threshold"] else "far" for v in (b, a))
    return mb if mb == ma else "mixed"


def mode_text(rounds, split):
    """The in-phase round trips per round and what the table made of them."""
    per = []
    for k in sorted(rounds):
        r = rounds[k]
        cells = []
        for p in PHASES:
            b, a = r.get(f"rtt_in_{p}_before_ns", NAN), r.get(f"rtt_in_{p}_after_ns", NAN)
            cells.append(f"{p} {fmt_ns(b)}/{fmt_ns(a)}" + (f" {phase_mode(r, p, split)}" if split else ""))
        per.append(f"round {k}: " + ", ".join(cells))
    head = ("one mode: no gap between the round trips wider than x1.6" if split is None else
            f"modes from this run's in-phase round trips: close {fmt_ns(split['close'][0])}..{fmt_ns(split['close'][1])}, "
            f"far {fmt_ns(split['far'][0])}..{fmt_ns(split['far'][1])}, threshold {split['threshold']:.0f} ns")
    # What the earlier rule made of the same rounds: the larger round trip
    # measured between the phases, against a fixed 500 ns.
    old = [("close" if r["rtt_transport_ns"] < 500 else "far") for _, r in sorted(rounds.items())
           if isnum(r.get("rtt_transport_ns"))]
    earlier = (f"; the earlier rule (between the phases, 500 ns fixed) put {old.count('close')} rounds in close, "
               f"{old.count('far')} in far" if old else "")
    return head + "; before/after the main runs: " + "; ".join(per) + earlier


def build(rounds, micro):
    t = table(rounds, micro)
    med = lambda name: spread(t.per_round(g(name)))["median"]
    total = lambda name: sum(v for v in t.per_round(g(name)) if isnum(v))
    most = lambda name: spread(t.per_round(g(name)))["max"]

    def stalls(p):
        """What the machine did to a receive run's user and worker threads:
        the longest gap in each one's loop over the rounds, and how many gaps
        outlasted the client's ring at the run's rate (in all rounds)."""
        if not any(p + "_stall_max_ns" in r for r in rounds.values()):
            return "no stall figures"
        return (f"user stalls: longest {fmt_us(most(p + '_stall_max_ns'))}, "
                f"{fmt_count(total(p + '_stalls_over_ring'))} longer than the ring's "
                f"{fmt_us(med(p + '_ring_ns'))}, {fmt_ms(total(p + '_stalled_ns'))} in gaps over 20 us "
                f"(the user slept {fmt_count(total(p + '_user_sleeps'))} times, "
                f"was preempted {fmt_count(total(p + '_user_preempted'))}); worker stalls: longest "
                f"{fmt_us(most(p + '_worker_stall_max_ns'))}, {fmt_count(total(p + '_worker_stalls_over_ring'))} "
                f"longer than the ring's, {fmt_ms(total(p + '_worker_stalled_ns'))} in gaps over 20 us")

    # The wire: one worker lcore, 8000-byte frames. The simulated device runs
    # inside the worker's receive bursts in both phases; its cost per frame
    # in each is printed, and the rates without it are given apart.
    sim_text = lambda d: (f"device {fmt_ns(med(f'wire_{d}_sim_ns'))} per frame in the transport's run, "
                          f"{fmt_ns(med(f'ref_{d}_sim_ns'))} in the reference's (medians)")
    t.row("wire send, 8000 B, per worker / same-work two-thread reference", g("wire_send_fps"),
          g("ref_send_fps"), fmt_rate, 0.7, ">=", detail=sim_text("send"))
    t.row("wire receive, 8000 B, per worker / same-work two-thread reference", g("wire_recv_fps"),
          g("ref_recv_fps"), fmt_rate, 0.7, ">=",
          judge=lambda r: r["wire_recv_lost"] == 0 and r["wire_recv_gaps"] <= r["wire_recv_ring_full"],
          detail=f"the reference calls the transport's classifier and its receive table (rte_hash, its default "
                 f"hash), writes only the record fields that changed; flooded: ring-full drops "
                 f"{fmt_count(total('wire_recv_ring_full'))} of "
                 f"{fmt_count(total('wire_recv_sourced'))} offered, sequence gaps "
                 f"{fmt_count(total('wire_recv_gaps'))}, lost {fmt_count(total('wire_recv_lost'))} "
                 f"(reference: {fmt_count(total('ref_recv_ring_full'))} ring-full); {sim_text('recv')}")
    # The same per round-trip mode: the cross-core round trip is bimodal on
    # this kind of machine, and a median over both modes hides either. Each
    # phase measures it through its worker before and after its main runs; a
    # round's pair counts in a mode when both phases ran in it throughout.
    split = rtt_split(rounds)
    for mode in ("close", "far") if split else ():
        inside = lambda r, mode=mode: (phase_mode(r, "transport", split) == mode
                                       and phase_mode(r, "reference", split) == mode)
        only = lambda name, inside=inside: (lambda r: r[name] if inside(r) else None)
        n = sum(1 for r in rounds.values() if inside(r))
        for d in ("send", "recv"):
            t.row(f"wire {'send' if d == 'send' else 'receive'} / reference, {mode} round trip "
                  f"({'<' if mode == 'close' else '>='} {split['threshold']:.0f} ns; {n} rounds)",
                  only(f"wire_{d}_fps"), only(f"ref_{d}_fps"), fmt_rate, 1.0, ">=", group="round-trip mode",
                  detail=mode_text(rounds, split) if d == "send" else "")
    vals = [r[k] for r in rounds.values() for k in r if k.startswith("rtt_in_") and isnum(r[k]) and r[k] > 0]
    if split is None and vals:
        span = f"{fmt_ns(min(vals))}..{fmt_ns(max(vals))}"
        t.row(f"wire send / reference, round trip in one mode throughout ({span})", g("wire_send_fps"),
              g("ref_send_fps"), fmt_rate, 1.0, ">=", group="round-trip mode", detail=mode_text(rounds, split))
        t.row(f"wire receive / reference, round trip in one mode throughout ({span})", g("wire_recv_fps"),
              g("ref_recv_fps"), fmt_rate, 1.0, ">=", group="round-trip mode")
    # Without the device: each side's time per frame less the device's.
    for d, name in (("send", "send"), ("receive", "recv")):
        t.row(f"wire {d} / reference, the device's cost per frame taken out of both", without_sim(f"wire_{name}"),
              without_sim(f"ref_{name}"), fmt_rate, group="information",
              detail=f"rate = 1 / (1 / rate - device ns per frame), each side with its own; {sim_text(name)}")
    if any("ref_recv_earlier_fps" in r for r in rounds.values()):
        t.row("wire receive / the reference as this benchmark measured it before", g("wire_recv_fps"),
              g("ref_recv_earlier_fps"), fmt_rate, group="information",
              detail="that reference: a thinner classification of its own, the whole 40-byte record written "
                     "every frame, rte_jhash; it was judged against >= 0.7 (and read 1.21-1.48)")
    t.row("wire send / 100 GbE frame rate (1.55 M/s)", g("wire_send_fps"), lambda r: LINE_RATE_FPS,
          fmt_rate, 4.0, ">=", over="every round")
    t.row("wire receive / 100 GbE frame rate (1.55 M/s)", g("wire_recv_fps"), lambda r: LINE_RATE_FPS,
          fmt_rate, 3.0, ">=", over="every round")
    # Flat in flows: one user thread serving every flow's client in turn, or
    # (receive, "one client") one client carrying all the flows' links.
    for d, name, how in (("send", "wire_send", ""), ("receive", "wire_recv", ", a client per link"),
                         ("receive", "wire_recv_one", ", one client for all the links")):
        for flows in (4, 16, 64):
            key = (f"wire_recv_f{flows}_one_fps" if name == "wire_recv_one" else f"{name}_f{flows}_fps")
            if not any(key in r for r in rounds.values()):
                continue
            t.row(f"wire {d}, {flows} flows{how} / 1 flow", g(key), g(name[:9] + "_fps"), fmt_rate,
                  0.8 if flows >= 16 else None, ">=" if flows >= 16 else None, group="scale",
                  detail=(f"the client holds 2048 frames, as many as a client per link would together; worker "
                          f"{fmt_ns(med(key[:-4] + '_worker_ns'))} per frame against "
                          f"{fmt_ns(med('wire_recv_worker_ns'))} at 1 flow") if name == "wire_recv_one" else "")
        # 16 and 64 flows against one flow in alternating 100 ms slices of
        # one run: both rates from the same moments of the machine.
        for key in sorted({k for r in rounds.values() for k in r if re.fullmatch(name + r"_alt(\d+)_of\1_fps", k)},
                          key=lambda k: int(re.findall(r"\d+", k)[-1])):
            flows = re.findall(r"\d+", key)[-1]
            t.row(f"wire {d}, {flows} flows{how} / 1 flow, alternating 100 ms slices", g(key),
                  g(f"{name}_alt1_of{flows}_fps"), fmt_rate, 0.8, ">=", group="scale",
                  detail="both flow sets attached throughout: the 1-flow slices carry the idle "
                         + ("client" if name == "wire_recv_one" else "clients") + f" of the {flows} flows "
                         "(each client costs the worker a look at its rings every pass)")
    # The two kinds of client for many links against each other, run after
    # run in the same phases.
    for flows in (16, 64):
        key = f"wire_recv_f{flows}_one_fps"
        if any(key in r for r in rounds.values()):
            t.row(f"wire receive, {flows} flows: one client for all the links / a client per link", g(key),
                  g(f"wire_recv_f{flows}_fps"), fmt_rate, group="before/after",
                  detail=f"worker {fmt_ns(med(key[:-4] + '_worker_ns'))} vs "
                         f"{fmt_ns(med(f'wire_recv_f{flows}_worker_ns'))} per frame")
    # Workers: 1, 2 and 4 wires at once, each with its worker and its user.
    for n in (2, 4):
        skipped = [r[f"workers{n}_skipped"] for r in rounds.values() if f"workers{n}_skipped" in r]
        if skipped:
            t.row(f"{n} workers: skipped (needs {int(skipped[0])} CPUs, this machine has "
                  f"{len(os.sched_getaffinity(0))})", lambda r: NAN, None, fmt_rate, group="scale")
        elif any(f"workers{n}_send_fps" in r for r in rounds.values()):
            alone = [fmt_rate(med(f"workers{n}_port{p}_alone_fps")) for p in range(n)]
            t.row(f"{n} workers, one wire each, send total / 1 worker alone, alternating 100 ms slices",
                  g(f"workers{n}_send_fps"), g(f"workers{n}_alone_fps"), fmt_rate,
                  3.6 if n == 4 else None, ">=" if n == 4 else None, group="scale",
                  detail=f"the same rig, CPUs and run: slices of all {n} users sending at once alternate with "
                         f"slices of one user alone (each port in turn, the others' workers polling idle); "
                         f"1 worker = the mean of the ports alone ({', '.join(alone)})")
            t.row(f"{n} workers, one wire each, send total / 1 worker in a rig of its own (the measure used before)",
                  g(f"workers{n}_send_fps"), g("workers1_send_fps"), fmt_rate, group="information",
                  detail="the one-worker rig runs before the others in every round, at another moment")
    # Both directions at once on one worker, two user threads.
    if any("wire_both_skipped" in r for r in rounds.values()):
        t.row("both directions on one worker: skipped (needs two user CPUs besides the worker's)",
              lambda r: NAN, None, fmt_rate, group="scale")
    else:
        for d, name in (("send", "wire_both_send"), ("receive", "wire_both_recv")):
            t.row(f"both directions on one worker, {d} / 100 GbE frame rate", g(name + "_fps"),
                  lambda r: LINE_RATE_FPS, fmt_rate, 2.0, ">=", over="every round", group="scale")
    # Delivery latency (worker's receive burst to the user's take) at loads
    # of each side's own flooded receive rate in the same phase.
    for load in (10, 50, 90):
        p = f"wire_recv_lat{load}"
        q = f"ref_recv_lat{load}"
        if not any(p + "_p999_ns" in r for r in rounds.values()):
            continue
        detail = (f"p50 {fmt_ns(med(p + '_p50_ns'))} (reference {fmt_ns(med(q + '_p50_ns'))}), "
                  f"p99 {fmt_ns(med(p + '_p99_ns'))} ({fmt_ns(med(q + '_p99_ns'))}); ring-full drops "
                  f"{fmt_count(total(p + '_ring_full'))} ({fmt_count(total(q + '_ring_full'))}); "
                  f"{fmt_count(med(p + '_sourced'))} frames offered per run")
        if load == 90:
            # The client's 511 frames last 57 us at 9 M/s: the machine's
            # stalls of the user thread overflow it (the deep row below).
            t.row(f"delivery latency p99.9 at {load}% of the flood rate, 511-frame client / 1 ms",
                  g(p + "_p999_ns"), lambda r: 1e6, fmt_ns, group="latency",
                  detail=f"{detail}; {stalls(p)}; reference: {stalls(q)}")
            d, qd = p + "_deep", q + "_deep"
            if not any(d + "_p999_ns" in r for r in rounds.values()):
                continue
            t.row(f"delivery latency p99.9 at {load}% of the flood rate, deep client / 1 ms", g(d + "_p999_ns"),
                  lambda r: 1e6, fmt_ns, 1.0, "<=", over="every round", group="latency",
                  judge=lambda r, d=d: r[d + "_ring_full"] == 0,
                  detail=f"client {fmt_count(med(d + '_frames'))} frames; offered "
                         f"{fmt_rate(med(d + '_offered_fps'))} of "
                         f"{fmt_rate(med(d + '_rate_fps'))} asked; p50 {fmt_ns(med(d + '_p50_ns'))}, p99 "
                         f"{fmt_ns(med(d + '_p99_ns'))}; ring-full drops {fmt_count(total(d + '_ring_full'))}, "
                         f"lost {fmt_count(total(d + '_lost'))} of {fmt_count(total(d + '_sourced'))} offered; "
                         f"{stalls(d)}")
            if any(qd + "_p999_ns" in r for r in rounds.values()):
                t.row(f"delivery latency p99.9 at {load}%, deep client / reference with as deep a user",
                      g(d + "_p999_ns"), g(qd + "_p999_ns"), fmt_ns, group="latency",
                      detail=f"reference user {fmt_count(med(qd + '_frames'))} frames: p50 "
                             f"{fmt_ns(med(qd + '_p50_ns'))}, p99 {fmt_ns(med(qd + '_p99_ns'))}, ring-full drops "
                             f"{fmt_count(total(qd + '_ring_full'))}; {stalls(qd)}")
        else:
            t.row(f"delivery latency p99.9 at {load}% of the flood rate / reference's", g(p + "_p999_ns"),
                  g(q + "_p999_ns"), fmt_ns, 2.0 if load == 50 else None, "<=" if load == 50 else None,
                  group="latency", detail=detail)
    for load in (50, 90):
        p = f"wire_recv_poll_lat{load}"
        if any(p + "_p999_ns" in r for r in rounds.values()):
            t.row(f"delivery latency p99.9 at {load}%, user polling / reference's", g(p + "_p999_ns"),
                  g(f"ref_recv_lat{load}_p999_ns"), fmt_ns, group="latency",
                  detail=f"p50 {fmt_ns(med(p + '_p50_ns'))}, p99 {fmt_ns(med(p + '_p99_ns'))}; ring-full drops "
                         f"{fmt_count(total(p + '_ring_full'))}; the rows above use a user that sleeps "
                         f"after 10 us without a frame; {stalls(p)}")
    p = "wire_recv_poll_lat90_deep"
    if any(p + "_p999_ns" in r for r in rounds.values()):
        t.row("delivery latency p99.9 at 90%, deep client, user polling / 1 ms", g(p + "_p999_ns"),
              lambda r: 1e6, fmt_ns, group="latency",
              detail=f"client {fmt_count(med(p + '_frames'))} frames; offered {fmt_rate(med(p + '_offered_fps'))} "
                     f"of {fmt_rate(med(p + '_rate_fps'))} asked; p50 {fmt_ns(med(p + '_p50_ns'))}, p99 "
                     f"{fmt_ns(med(p + '_p99_ns'))}; ring-full drops {fmt_count(total(p + '_ring_full'))}; "
                     f"{stalls(p)}")
    # A user that writes (send) or reads (receive) every payload byte, against
    # the limit of such a user: one core's 8000-byte copies between its own
    # cold buffer and frames as warm as a client's, the same way round,
    # measured right before and right after the run.
    for d, name, where in (("send", "wire_send_copy", "from a 64 MiB buffer of its own (cold) into each frame"),
                           ("receive", "wire_recv_copy", "out of each frame into a 64 MiB buffer of its own (cold)")):
        lim = "memcpy_" + name[5:9]
        if any(name + "_alt_fps" in r for r in rounds.values()):
            offset = med(name[:-5] + "_payload_line_offset")
            t.row(f"wire {d}, user copies the 8000 B / one core's memcpy of 8000 B the same way, from and to the "
                  "same places in their cache lines, alternating 100 ms slices", g(name + "_alt_fps"),
                  g(lim + "_alt_fps"), fmt_rate, 0.9, ">=",
                  detail=f"the user copies {where}; the limit copies as much the same way between a 64 MiB buffer "
                         f"and 511 buffers of the transport's own pool, the payload {fmt_count(offset)} bytes into its "
                         f"cache line as in the transport's frames; slices of the user and of each limit take turns "
                         f"on the user's core, the worker idle in the limits'; the same copies with 511 frames of a "
                         f"contiguous array at that offset {fmt_rate(med(lim + '_alt_array_fps'))}, at the earlier "
                         f"limit's ({fmt_count(med('memcpy_earlier_line_offset'))} bytes in) "
                         f"{fmt_rate(med(lim + '_alt_earlier_fps'))}")
        if any(name + "_fps" in r for r in rounds.values()):
            t.row(f"wire {d}, user copies the 8000 B / one core's memcpy of 8000 B the same way "
                  "(the measure used before)", g(name + "_fps"),
                  g(lim + "_fps"), fmt_rate, group="information",
                  detail=f"the user copies {where}; the limit copies as much the same way between a 64 MiB buffer "
                         f"and 511 recycled 8000-byte frames, on the user's core, 0.5 s right before "
                         f"({fmt_rate(med(lim + '_before_fps'))}) and after ({fmt_rate(med(lim + '_after_fps'))}) "
                         f"the run, their mean; without the copy {fmt_rate(med(name[:-5] + '_fps'))}")
    if any("memcpy_8000_fps" in r for r in rounds.values()):
        t.row("one core's memcpy of 8000 B: cold to warm frames / cold to cold (the limit used before)",
              g("memcpy_send_fps"), g("memcpy_8000_fps"), fmt_rate, group="information",
              detail=f"cold to cold {fmt_gbps(med('memcpy_gbps'))}: between two 64 MiB buffers, once per phase")
    # Before/after pairs: another build (or the per-frame calls) as the phase
    # "base" of the same rounds.
    for d, name in (("send", "wire_send"), ("receive", "wire_recv"), ("send, 16 flows", "wire_send_f16"),
                    ("send, 64 flows", "wire_send_f64"), ("receive, 64 flows", "wire_recv_f64")):
        if any("base_" + name + "_fps" in r for r in rounds.values()):
            t.row(f"wire {d}: this build / base", g(name + "_fps"), g("base_" + name + "_fps"), fmt_rate,
                  group="before/after",
                  detail=f"worker {fmt_ns(med(name + '_worker_ns'))} vs {fmt_ns(med('base_' + name + '_worker_ns'))} per frame")
    # Paced at the 100 GbE frame rate: the 511-frame client lasts 330 us
    # there, a deep one (2 ms of frames and more) rides out the machine's
    # stalls; the target is judged on the deep one.
    paced_ratio = lambda p: (lambda r: (r[p + "_sourced"] - r[p + "_ring_full"] - r[p + "_lost"]) / r[p + "_sourced"])
    paced_clean = lambda p: (lambda r: r[p + "_ring_full"] == 0 and r[p + "_lost"] == 0 and r[p + "_gaps"] == 0)
    paced_text = lambda p, q: (f"ring-full drops {fmt_count(total(p + '_ring_full'))}, lost "
                               f"{fmt_count(total(p + '_lost'))}, gaps {fmt_count(total(p + '_gaps'))} "
                               f"of {fmt_count(total(p + '_sourced'))} offered (target: 0, 0); reference "
                               f"{fmt_count(total(q + '_ring_full'))} ring-full")
    p, q = "wire_recv_paced", "ref_recv_paced"
    t.row("wire receive paced at 1.55 M/s, 511-frame client: delivered / offered", g(p + "_fps"),
          lambda r: LINE_RATE_FPS, fmt_rate, ratio=paced_ratio(p), detail=f"{paced_text(p, q)}; {stalls(p)}")
    p, q = "wire_recv_paced_deep", "ref_recv_paced_deep"
    if any(p + "_fps" in r for r in rounds.values()):
        t.row("wire receive paced at 1.55 M/s, deep client: delivered / offered", g(p + "_fps"),
              lambda r: LINE_RATE_FPS, fmt_rate, 1.0, ">=", over="every round", ratio=paced_ratio(p),
              judge=paced_clean(p),
              detail=f"client {fmt_count(med(p + '_frames'))} frames; {paced_text(p, q)} (as deep a user); "
                     f"{stalls(p)}")

    # The worker's own cost per frame (the device's cycles and idle passes
    # taken out) when flooded: every receive pass then brings a full burst of
    # 16, and every send pass takes up to 16 from the client.
    rtts = t.per_round(lambda r: r["rtt_in_transport_before_ns"])
    rtt_text = ", ".join(fmt_ns(v) for v in rtts)
    for d, name in (("send", "wire_send"), ("receive", "wire_recv")):
        t.row(f"worker cost per frame, wire {d}, flooded (16 frames per pass) / same-work reference's",
              g(name + "_worker_ns"), g("ref_" + name[5:] + "_worker_ns"), fmt_ns, group="information",
              detail=f"round trips: {rtt_text}; bare bulk loop "
                     f"{fmt_ns(med('bare_' + name[5:] + '_worker_ns'))} per frame")

    # The tap: the same transfers through the transport and as raw loops.
    t.row("tap send / raw PMD loop on the same tap", g("send_fps"), g("raw_send_fps"), fmt_rate,
          0.95, ">=", judge=lambda r: r["send_lost"] == 0,
          detail=f"lost {fmt_count(total('send_lost'))} of {fmt_count(total('send_sent'))}")
    t.row("tap receive / raw PMD loop on the same tap", g("recv_fps"), g("raw_recv_fps"), fmt_rate,
          0.95, ">=", judge=lambda r: r["recv_paced_lost"] == 0,
          detail=f"paced at 0.95 of the raw rate: lost {fmt_count(total('recv_paced_lost'))} of "
                 f"{fmt_count(total('recv_paced_sent'))} (ring-full {fmt_count(total('recv_paced_ring_full'))}); "
                 f"flooded by 3 senders: lost {fmt_count(total('recv_lost'))} of {fmt_count(total('recv_sent'))}, "
                 f"of them dropped by the kernel in the tap's queue {fmt_count(total('recv_queue_drops'))} "
                 f"(raw {fmt_count(total('raw_recv_lost'))} of {fmt_count(total('raw_recv_sent'))}, in the queue "
                 f"{fmt_count(total('raw_recv_queue_drops'))}); both ends read the tap with one system call a frame")

    # The default 8000-byte frames on an af_packet veth port (MTU 9000,
    # software IPv4 checksums) against the kernel's plain sockets over a veth
    # pair at the same MTU with the same datagrams, one core each side.
    afp_gbps = lambda name: fmt_gbps(med(name) * AFP_PAYLOAD * 8 / 1e9)
    cost = lambda name: fmt_num(med(name + "_cpu_s_per_gb"))
    share = lambda name: f"{med(name + '_kernel_share') * 100:.0f}%" if isnum(med(name + "_kernel_share")) else "n/a"
    both = lambda a, b: lambda r: (r[a] + r[b]) / 2
    secs = lambda name: f"{med(name + '_seconds'):.2f}" if isnum(med(name + "_seconds")) else "n/a"
    tail = lambda name: f"{med(name + '_tail_s') * 1e3:.1f} ms" if isnum(med(name + "_tail_s")) else "n/a"
    t.row(f"af_packet veth send, {AFP_PAYLOAD} B / kernel plain sockets over a veth at MTU 9000, "
          "one sender each, alternating 100 ms slices in one rig", g("afp_alt_send_fps"), g("veth8000_alt_fps"),
          fmt_rate, 0.85, ">=", over="every round", judge=lambda r: r["afp_alt_send_lost"] == 0,
          detail=f"one process sets up both; in its own slices each side's busiest thread runs on the rig's worker "
                 f"CPU (the transport's worker; the kernel's sender, the worker moved to the user's CPU meanwhile), "
                 f"both receivers on one more CPU; after a warm-up slice of 50 ms each and a 100 ms pause, 100 ms "
                 f"slices take turns A B B A, the other side sending nothing; each side's slice counts to its "
                 f"senders' last call or, if later, its receiver's last datagram (the transport's "
                 f"{tail('afp_alt_send')} of {secs('afp_alt_send')} s after its user "
                 f"stopped: the client's queued frames; the kernel's {tail('veth8000_alt')} of "
                 f"{secs('veth8000_alt')} s; medians); {afp_gbps('afp_alt_send_fps')} vs "
                 f"{afp_gbps('veth8000_alt_fps')}; CPU s per GB: the transport's side (worker polling throughout, "
                 f"user) {cost('afp_alt_send_side')}, the kernel's sending CPU {cost('veth8000_alt_send_side')}; "
                 f"all CPUs of the transfer {cost('afp_alt_send_all')} vs {cost('veth8000_alt_all')}; the kernel's "
                 f"share of the worker's CPU {share('afp_alt_send_worker')} (of the kernel's sending CPU "
                 f"{share('veth8000_alt_send_side')}); lost {fmt_count(total('afp_alt_send_lost'))} of "
                 f"{fmt_count(total('afp_alt_send_sent'))} (kernel {fmt_count(total('veth8000_alt_lost'))} of "
                 f"{fmt_count(total('veth8000_alt_sent'))})")
    t.row(f"af_packet veth send, {AFP_PAYLOAD} B / kernel plain sockets over a veth at MTU 9000, "
          "one sender each, two runs a side in A B B A order, each in a rig of its own (the measure used before)",
          both("afp_send_fps", "afp_again_send_fps"), both("veth8000_fps", "veth8000_again_fps"), fmt_rate,
          group="information", judge=lambda r: r["afp_send_lost"] == 0 and r["afp_again_send_lost"] == 0,
          detail=f"each side the mean of its two runs, each in a fresh rig after a warm-up of 50 ms of sends "
                 f"(the kernel's) and a 100 ms pause; first runs {fmt_rate(med('afp_send_fps'))} vs "
                 f"{fmt_rate(med('veth8000_fps'))}, second {fmt_rate(med('afp_again_send_fps'))} vs "
                 f"{fmt_rate(med('veth8000_again_fps'))} (medians); lost {fmt_count(total('afp_again_send_lost'))} "
                 f"of {fmt_count(total('afp_again_send_sent'))} in the second")
    t.row(f"af_packet veth send, {AFP_PAYLOAD} B / kernel plain sockets over a veth at MTU 9000, "
          "one sender each, one run a side (the measure used before that)", g("afp_send_fps"), g("veth8000_fps"),
          fmt_rate, group="information", judge=lambda r: r["afp_send_lost"] == 0,
          detail=f"{afp_gbps('afp_send_fps')} vs {afp_gbps('veth8000_fps')}; CPU s per GB: the transport's side "
                 f"(worker polling throughout, user) {cost('afp_send_side')}, the kernel's sending CPU "
                 f"{cost('veth8000_send_side')}; all CPUs of the transfer {cost('afp_send_all')} vs "
                 f"{cost('veth8000_all')}; the kernel's share of the worker's CPU {share('afp_send_worker')} "
                 f"(of the kernel's sending CPU {share('veth8000_send_side')}); lost "
                 f"{fmt_count(total('afp_send_lost'))} of {fmt_count(total('afp_send_sent'))} "
                 f"(kernel {fmt_count(total('veth8000_lost'))} of {fmt_count(total('veth8000_sent'))})")
    t.row(f"af_packet veth receive, {AFP_PAYLOAD} B / kernel plain sockets over a veth at MTU 9000, "
          "both fed by the same 3 kernel senders, alternating 100 ms slices in one rig", g("afp_alt_recv_fps"),
          g("veth8000_alt_fed_fps"), fmt_rate, 0.95, ">=", over="every round",
          detail=f"one process sets up both; the same 3 kernel sender threads, each with a socket for either side, "
                 f"flood the transport's receive client in its slices and the kernel's socket over the pair in the "
                 f"kernel's, 100 ms slices A B B A after a warm-up slice of 50 ms each; in its own slices the "
                 f"transport's worker and the kernel's receiving socket run on the rig's worker CPU (the worker "
                 f"moved to its user's CPU in the kernel's); each side's slice counts to its senders' last call "
                 f"or, if later, its receiver's last datagram (after the senders stopped: the "
                 f"transport's {tail('afp_alt_recv')} of {secs('afp_alt_recv')} s, the kernel's "
                 f"{tail('veth8000_alt_fed')} of {secs('veth8000_alt_fed')} s; medians); "
                 f"{afp_gbps('afp_alt_recv_fps')} vs {afp_gbps('veth8000_alt_fed_fps')}; CPU s per GB: the "
                 f"transport's side (worker polling throughout, user) {cost('afp_alt_recv_side')}, the kernel's "
                 f"receiving CPU {cost('veth8000_alt_fed_recv_side')}; all CPUs of the transfer (senders included) "
                 f"{cost('afp_alt_recv_all')} vs {cost('veth8000_alt_fed_all')}; ring-full drops "
                 f"{fmt_count(total('afp_alt_recv_ring_full'))}, lost {fmt_count(total('afp_alt_recv_lost'))} of "
                 f"{fmt_count(total('afp_alt_recv_sent'))} offered (kernel: lost "
                 f"{fmt_count(total('veth8000_alt_fed_lost'))} of {fmt_count(total('veth8000_alt_fed_sent'))})")
    t.row(f"af_packet veth receive, {AFP_PAYLOAD} B / kernel plain sockets over a veth at MTU 9000, "
          "both fed by the same 3 kernel senders, each in a rig of its own (the measure used before)",
          g("afp_recv_fps"), g("veth8000_fed_fps"), fmt_rate, group="information",
          detail=f"{afp_gbps('afp_recv_fps')} vs {afp_gbps('veth8000_fed_fps')}; CPU s per GB: the transport's side "
                 f"(worker polling throughout, user) {cost('afp_recv_side')}, the kernel's receiving CPU "
                 f"{cost('veth8000_fed_recv_side')}; all CPUs of the transfer (senders included) "
                 f"{cost('afp_recv_all')} vs {cost('veth8000_fed_all')}; ring-full drops "
                 f"{fmt_count(total('afp_recv_ring_full'))}, lost {fmt_count(total('afp_recv_lost'))} of "
                 f"{fmt_count(total('afp_recv_sent'))} offered (kernel: lost {fmt_count(total('veth8000_fed_lost'))} "
                 f"of {fmt_count(total('veth8000_fed_sent'))})")
    t.row(f"af_packet veth receive, {AFP_PAYLOAD} B / kernel plain sockets, the kernel fed by one sender "
          "(the comparison used before)", g("afp_recv_fps"), g("veth8000_fps"), fmt_rate, group="information",
          detail="the transport fed by 3 kernel senders, the kernel by 1: not alike")
    segs = med("veth8000_gso_segments")
    for d, name in (("send", "afp_send"), ("receive", "afp_recv")):
        t.row(f"af_packet veth {d}, {AFP_PAYLOAD} B / kernel over a veth at MTU 9000, UDP_SEGMENT + UDP_GRO",
              g(name + "_fps"), g("veth8000_gso_fps"), fmt_rate, group="information",
              detail=(f"kernel {afp_gbps('veth8000_gso_fps')}, {fmt_count(segs)} segments of {AFP_PAYLOAD} B per "
                      "send: no more fit the 65507 bytes of one UDP datagram") if d == "send" else "")
    t.row(f"kernel over a veth at MTU 9000, {AFP_PAYLOAD} B: plain sendmmsg/recvmmsg / UDP_SEGMENT + UDP_GRO",
          g("veth8000_fps"), g("veth8000_gso_fps"), fmt_rate, group="information",
          detail=f"lost: GSO {fmt_count(total('veth8000_gso_lost'))}, plain {fmt_count(total('veth8000_lost'))}")
    t.row("delivery latency p50 on af_packet veth / on the tap", g("afp_delivery_p50_ns"), g("delivery_p50_ns"),
          fmt_ns, group="information",
          detail=f"p99 {fmt_ns(med('afp_delivery_p99_ns'))} vs {fmt_ns(med('delivery_p99_ns'))}; latency "
                 f"datagrams lost {fmt_count(total('afp_delivery_lost'))}")

    # The service queue and delivery.
    sq, busy = "BM_service_queue_round_trip/0", "BM_service_queue_round_trip/5000"
    m = lambda b, k: (lambda r: r[(b, k)])
    sq_by = lambda b, k: fmt_ratio(spread([v for v in t.per_round(m(b, k), "micro") if isnum(v) and v > 0])["median"])
    t.row("service-queue round trip p50, idle servicer / pure spin round trip", m(sq, "p50_ns"),
          m(sq, "rtt_p50_ns"), fmt_ns, 2.2, "<=", source="micro", ratio=m(sq, "rtt_ratio"),
          detail=f"ratio of each slice of 100 requests to the slice of 100 spins before it, median over "
                 f"the slices; close slices {sq_by(sq, 'rtt_ratio_close')}, far {sq_by(sq, 'rtt_ratio_far')}")
    t.row("service-queue round trip p50, servicer busy 5 us per pass / (pass + 2 RTT)",
          m(busy, "p50_ns"), lambda r: r[(busy, "pass_ns")] + 2 * r[(busy, "rtt_p50_ns")], fmt_ns,
          1.0, "<=", source="micro")
    t.row("service-queue round trip p99, servicer busy 5 us per pass / 10 us", m(busy, "p99_ns"),
          lambda r: 10000.0, fmt_ns, 1.0, "<=", source="micro")
    t.row("delivery latency p50 / bare lcore-to-thread hand-off p50", g("delivery_p50_ns"),
          g("handoff_p50_ns"), fmt_ns, 1.3, "<=",
          detail=f"p99 {fmt_ns(med('delivery_p99_ns'))} vs {fmt_ns(med('handoff_p99_ns'))}; "
                 f"latency datagrams lost {fmt_count(total('delivery_lost'))}")

    # Information: what a user would pick instead, and the floors.
    gbps = lambda name: (lambda r: r[name] * WIRE_PAYLOAD * 8 / 1e9)
    t.row("wire send Gbit/s / kernel UDP over veth, UDP_SEGMENT + UDP_GRO", gbps("wire_send_fps"),
          g("veth_gso_gbps"), fmt_gbps, group="information",
          detail=f"kernel {fmt_rate(med('veth_gso_fps'))} datagrams of 1458 B, one core each side; the wire "
                 "passes pointers (no payload byte is touched), the kernel copies every byte: the copying-user "
                 "rows are the fair comparison")
    t.row("wire receive Gbit/s / kernel UDP over veth, UDP_SEGMENT + UDP_GRO", gbps("wire_recv_fps"),
          g("veth_gso_gbps"), fmt_gbps, group="information")
    t.row("kernel over veth: plain sendmmsg/recvmmsg / UDP_SEGMENT + UDP_GRO", g("veth_fps"),
          g("veth_gso_fps"), fmt_rate, group="information",
          detail=f"lost: GSO {fmt_count(total('veth_gso_lost'))}, plain {fmt_count(total('veth_lost'))}")
    t.row("same-work reference send / bare two-thread bulk loop", g("ref_send_fps"),
          g("bare_send_fps"), fmt_rate, group="information",
          detail=f"worker {fmt_ns(med('ref_send_worker_ns'))} vs {fmt_ns(med('bare_send_worker_ns'))} per frame")
    t.row("same-work reference receive / bare two-thread bulk loop", g("ref_recv_fps"),
          g("bare_recv_fps"), fmt_rate, group="information",
          detail=f"worker {fmt_ns(med('ref_recv_worker_ns'))} vs {fmt_ns(med('bare_recv_worker_ns'))} per frame; "
                 f"ring-full drops {fmt_count(total('ref_recv_ring_full'))} vs {fmt_count(total('bare_recv_ring_full'))}")
    t.row("bare two-thread bulk loop send / one-core raw tx loop", g("bare_send_fps"),
          g("raw_wire_send_fps"), fmt_rate, group="information")
    t.row("bare two-thread bulk loop receive / one-core raw rx loop", g("bare_recv_fps"),
          g("raw_wire_recv_fps"), fmt_rate, group="information")
    t.row("tap send / kernel plain sockets over veth", g("send_fps"), g("veth_fps"), fmt_rate,
          group="information")
    t.row("bare hand-off p50 / spin round trip p50 (the cost of sleeping)",
          m("BM_bare_handoff_round_trip", "p50_ns"), m("BM_spin_round_trip", "p50_ns"), fmt_ns,
          source="micro", group="information")
    t.row("frame classification / 645 ns frame budget at 100 GbE", m("BM_rx_classify/0", "ns"),
          lambda r: FRAME_BUDGET_NS, fmt_ns, source="micro", group="information")
    t.row("flow lookup (16 flows, hit) / 645 ns frame budget", m("BM_flow_lookup/16/0", "ns"),
          lambda r: FRAME_BUDGET_NS, fmt_ns, source="micro", group="information")
    t.row("receive record, only changed fields written / whole record and receive list (per frame)",
          m("BM_rx_record/1", "per_frame_ns"), m("BM_rx_record/0", "per_frame_ns"), fmt_ns,
          source="micro", group="before/after",
          detail="worker and user on two CPUs, the user reading each record it is given")
    t.row("transmit headers + IPv4 checksum in software / headers, checksum offloaded (per frame)",
          m("BM_tx_ipv4_cksum/1", "per_frame_ns"), m("BM_tx_ipv4_cksum/0", "per_frame_ns"), fmt_ns,
          source="micro", group="information")
    t.row("receive IPv4 checksum summed in software / the device's verdict (per frame)",
          m("BM_rx_ipv4_cksum/1", "per_frame_ns"), m("BM_rx_ipv4_cksum/0", "per_frame_ns"), fmt_ns,
          source="micro", group="information")
    return t


def round_trips(rounds, micro):
    """The measured cross-core round trips, per round, by where they were taken."""
    per_round = lambda key: [r.get(key, NAN) for _, r in sorted(rounds.items())]
    return {
        "wire transport phase, before its main runs": per_round("rtt_in_transport_before_ns"),
        "after them": per_round("rtt_in_transport_after_ns"),
        "wire reference phase, before": per_round("rtt_in_reference_before_ns"),
        "after": per_round("rtt_in_reference_after_ns"),
        "tap raw phase": per_round("rtt_raw_ns"),
        "veth": per_round("rtt_veth_ns"),
        "af_packet veth transport": per_round("rtt_afp_ns"),
        "af_packet veth and kernel veth in alternating slices": per_round("rtt_afp_alt_ns"),
        "veth at MTU 9000": per_round("rtt_veth8000_ns"),
        "micro, service queue": [m.get(("BM_service_queue_round_trip/0", "rtt_p50_ns"), NAN)
                                 for _, m in sorted(micro.items())],
    }


def render(t, nrounds, nreps, rtts):
    lines = [f"CPUs: {len(os.sched_getaffinity(0))}; rounds: {nrounds}; micro repetitions: {nreps}; "
             "ratios are this system / reference in one round: median (min..max) over rounds; the columns are the "
             "figures of the round whose ratio is the median (the lower middle one of an even count); rounds: "
             "with a value / counted"]
    header = ("measure", "this system", "reference", "ratio", "min..max", "rounds", "target", "verdict")
    body = []
    for row in t.rows:
        r = row["ratio"]
        tg = row["target"]
        bound = (tg["value"], tg["op"]) if tg else (None, None)
        rounds_text = f"{r['n']}/{r['counted']}" + (
            " (missing: round " + ", ".join(str(k) for k in r["missing"]) + ")" if r["missing"] else "")
        body.append((row["measure"], row["this"]["text"], row["reference"]["text"],
                     fmt_ratio(r["median"], *bound), f"{fmt_ratio(r['min'], *bound)}..{fmt_ratio(r['max'], *bound)}",
                     rounds_text, tg["text"] if tg else "(information)", row["verdict"]))
    widths = [max(len(str(x[i])) for x in body + [header]) for i in range(len(header))]
    fmt_line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    lines.append(fmt_line(header))
    lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    lines.extend(fmt_line(b) for b in body)
    for row in t.rows:
        if row["detail"]:
            lines.append(f"- {row['measure']}: {row['detail']}")
    lines.append("cross-core round trips (p50 of a cache-line ping-pong on the CPUs used), per round: "
                 + "; ".join(f"{k} " + ", ".join(fmt_ns(v) for v in vals) for k, vals in rtts.items()))
    lines.append("tap payloads 1458 bytes (MTU 1500), wire and af_packet veth payloads 8000 bytes (MTU 9000)")
    return "\n".join(lines)


def main(argv):
    args = argv[1:]
    json_path = None
    if "--json" in args:
        i = args.index("--json")
        json_path = args[i + 1] if i + 1 < len(args) else None
        del args[i:i + 2]
    if len(args) != 1 or (json_path is None and "--json" in argv):
        print(__doc__, file=sys.stderr)
        return 2
    path = args[0]
    rounds, micro = load_rounds(path), load_micro(path)
    t = build(rounds, micro)
    rtts = round_trips(rounds, micro)
    print(render(t, len(rounds), len(micro), rtts))
    if json_path:
        doc = {"generated": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "cpus": len(os.sched_getaffinity(0)), "rounds": len(rounds), "micro_repetitions": len(micro),
               "round_trips_ns": rtts, "rows": t.rows}
        # NaN is no JSON: null instead.
        clean = lambda o: ({k: clean(v) for k, v in o.items()} if isinstance(o, dict) else
                           [clean(v) for v in o] if isinstance(o, list) else
                           None if isinstance(o, float) and o != o else o)
        with open(json_path, "w") as fh:
            json.dump(clean(doc), fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
