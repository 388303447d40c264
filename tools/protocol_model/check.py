#!/usr/bin/env python3
"""Bounded model check of the migration and pairing protocols.

  check.py --variant new                       the default world must show no violation
  check.py --variant old --faults              each fault scenario must find its trace
  check.py --variant old --scenario fault3     one scenario; prints the trace, exits 1
  check.py --variant new --requests 4 --depth 3 --nodes 2   larger bounds
"""
import argparse
import os
import sys
from dataclasses import replace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import checker  # noqa: E402
import scenarios  # noqa: E402
from steps_old import OldProtocol  # noqa: E402
from steps_new import NewProtocol  # noqa: E402


def run(cfg, variant, quiet=False, limit=None):
    proto = (OldProtocol if variant == "old" else NewProtocol)(cfg)
    bad, tr, states, secs = checker.check(cfg, proto, limit=limit)
    head = f"{variant} {cfg.name}: {states} states, {secs:.1f} s cpu"
    if bad:
        print(f"{head}: VIOLATION: {bad}")
        if not quiet:
            print(checker.format_trace(tr, cfg))
    else:
        print(f"{head}: no violation" + (" (state limit reached)" if limit and
                                         states >= limit else ""))
    sys.stdout.flush()
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--variant", choices=("old", "new"), default="new")
    ap.add_argument("--scenario", help="one of: default, " + ", ".join(scenarios.FAULTS))
    ap.add_argument("--faults", action="store_true",
                    help="old: every fault scenario must find a violation; new: none may")
    ap.add_argument("--requests", type=int, help="default world: the first N of "
                    f"{len(scenarios.FULL_REQUESTS)} requests")
    ap.add_argument("--depth", type=int, help="the clock's bound (lease 2, call time-out 1)")
    ap.add_argument("--nodes", type=int, help="cluster nodes (default world)")
    ap.add_argument("--crashes", choices=("on", "off"), help="default world: crashes")
    ap.add_argument("--limit", type=int, help="stop after this many states")
    ap.add_argument("--quiet", action="store_true", help="no traces")
    a = ap.parse_args()

    if a.faults:
        failed = []
        for name, cfg in scenarios.FAULTS.items():
            bad = run(cfg, a.variant, quiet=a.quiet, limit=a.limit)
            if (a.variant == "old") != bool(bad):
                failed.append(name)
        if a.variant == "new":
            if run(scenarios.default(a.requests, a.depth, a.nodes), "new", limit=a.limit):
                failed.append("default")
        if failed:
            print(("not found: " if a.variant == "old" else "violated: ") + " ".join(failed))
            return 1
        return 0
    if a.scenario and a.scenario != "default":
        cfg = scenarios.FAULTS[a.scenario]
        if a.depth is not None:
            cfg = replace(cfg, max_t=a.depth)
    else:
        cfg = scenarios.default(a.requests, a.depth, a.nodes)
        if a.crashes:
            cfg = replace(cfg, crashes=a.crashes == "on")
    return 1 if run(cfg, a.variant, quiet=a.quiet, limit=a.limit) else 0


if __name__ == "__main__":
    sys.exit(main())
