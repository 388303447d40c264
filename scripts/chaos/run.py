#!/usr/bin/env python3
"""A randomized fault run over the real stack (scripts/chaos.sh is its front door).

    run.py --root TREE --build BUILD_TREE --dir RUN_DIR --seed N --duration S [--players N]

1. A three-node Galera cluster (base port 3600) with the schema and the players of the seed;
   the stand-ins (prop server and club API keep ledgers of what they applied); a relay; three
   service instances, instance N on node N.
2. For S seconds, game clients migrate leaders and members and pair clubs (a few players on
   two devices at once, some coming back later) while the nemesis runs its schedule.
3. Every fault healed, every node and instance back, the leases of the dead left to run out;
   then each client retries its work to completion with no faults (the final pass).
4. The bookkeeping tables and `procurat claims list` are dumped and check.py judges.
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402
import nemesis  # noqa: E402
import stack as stack_mod  # noqa: E402
import workload  # noqa: E402

WORKERS = 8  # clients at once
FINAL_WORKERS = 6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True, help="tree with procurat and the stand-ins")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--duration", type=int, required=True)
    ap.add_argument("--players", type=int, default=0, help="default: from the duration")
    args = ap.parse_args()

    start = time.monotonic()

    def say(text):
        print(f"chaos [{time.monotonic() - start:6.1f}s] {text}", flush=True)

    if os.path.exists(args.dir):
        shutil.rmtree(args.dir)
    os.makedirs(args.dir)
    total = args.players or max(20, min(300, 2 * args.duration))
    leaders = max(3, total // 5)
    players = workload.scenario(args.seed, leaders, total - leaders)
    with open(os.path.join(args.dir, "players.json"), "w", encoding="utf-8") as f:
        json.dump(players, f, indent=1)
    users_file = os.path.join(args.dir, "users.json")
    with open(users_file, "w", encoding="utf-8") as f:
        f.write(workload.users_json(players))
    events = nemesis.plan(args.seed, args.duration)
    with open(os.path.join(args.dir, "plan.json"), "w", encoding="utf-8") as f:
        json.dump(events, f, indent=1)
    say(f"seed {args.seed}: {len(players)} players ({leaders} leaders), "
        f"{len(events)} faults planned over {args.duration}s")

    st = stack_mod.Stack(args.root, args.build, args.dir, say)
    # Stopped whatever happens; SIGTERM (the wrapper's trap, a Ctrl-C) ends the run the same way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return run(args, st, players, events, say)
    except Exception as e:  # the run could not be made: not a verdict on the service
        say(f"run failed: {type(e).__name__}: {e}")
        return 2
    finally:
        say("stopping the stack")
        st.stop()


def run(args, st, players, events, say):
    st.galera("start", stack_mod.GALERA_BASE)
    st.sql(workload.region_sql(players))
    st.start_peers(os.path.join(args.dir, "users.json"))
    st.start_relay()
    st.write_configs()
    for n in (1, 2, 3):
        if not st.ensure_instance(n, tries=3):
            raise RuntimeError(f"instance {n} did not start; see {st.instances[n]['log']}")
    say("stack up: instances on " + ", ".join(f"{i['port']}" for i in st.instances.values())
        + f"; relay control {st.relay_control}")

    ports = [st.instances[n]["port"] for n in (1, 2, 3)]
    t0 = time.monotonic()
    log = workload.OpLog(os.path.join(args.dir, "ops.jsonl"), t0)
    nem = nemesis.Nemesis(st, events, t0, os.path.join(args.dir, "faults.jsonl"), say)
    stop = threading.Event()
    rng = random.Random(f"clients-{args.seed}")

    # Arrivals spread over the phase; a few players on two devices at once, some back later.
    schedule = []
    for p in players:
        t = rng.uniform(0, args.duration * 0.8)
        schedule.append((t, p))
        if rng.random() < 0.15:
            schedule.append((t + rng.uniform(0, 0.3), p))
        if rng.random() < 0.3:
            schedule.append((rng.uniform(t, args.duration * 0.95), p))
    schedule.sort(key=lambda x: x[0])

    def play(p, seed):
        workload.Client(p, ports, log, random.Random(seed), stop).play(attempts=4, pause=0.3)

    nem.run()
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for i, (t, p) in enumerate(schedule):
            if stop.wait(max(0, t0 + t - time.monotonic())):
                break
            pool.submit(play, p, f"{args.seed}-{i}")
        stop.wait(max(0, t0 + args.duration - time.monotonic()))
        stop.set()
        say("fault phase over; clients finishing their requests")
    nem.finish()
    say("faults applied: " + ", ".join(f"{k} {v}" for k, v in sorted(nem.counts.items())))

    heal_all(st, say)
    # Claims of requests that died must lapse before anyone may take them over.
    time.sleep(stack_mod.LEASE_MS / 1000 + 2)

    say("final pass")
    log.phase = "final"
    calm = threading.Event()
    final = {}

    def finish(p, seed):
        c = workload.Client(p, ports, log, random.Random(seed), calm)
        ok = c.migrate(attempts=8, pause=0.5) is not None
        final[p["partner"]] = {"partner": p["partner"], "ok": ok}

    def pair(p, seed):
        c = workload.Client(p, ports, log, random.Random(seed), calm)
        final[p["partner"]]["ok"] = c.pair(attempts=6, pause=0.5)

    with concurrent.futures.ThreadPoolExecutor(FINAL_WORKERS) as pool:
        list(pool.map(lambda x: finish(x[1], f"final-{args.seed}-{x[0]}"), enumerate(players)))
    leaders = [p for p in players if p["role"] == "leader" and final[p["partner"]]["ok"]]
    with concurrent.futures.ThreadPoolExecutor(FINAL_WORKERS) as pool:
        list(pool.map(lambda x: pair(x[1], f"pair-{args.seed}-{x[0]}"), enumerate(leaders)))
    # The last answer of each player who did not finish, for the report.
    last = {}
    with open(os.path.join(args.dir, "ops.jsonl"), encoding="utf-8") as f:
        for line in f:
            o = json.loads(line)
            last[o["partner"]] = f"{o['route']} " + (o.get("err") or f"{o.get('status')} {o.get('msg')}")
    with open(os.path.join(args.dir, "final.jsonl"), "w", encoding="utf-8") as f:
        for p in players:
            rec = final[p["partner"]]
            if not rec["ok"]:
                rec["last"] = last.get(p["partner"], "")
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")

    dump(st, args.dir)
    say("checking")
    text, anomalies = check.Check(args.dir).run()
    print(text, flush=True)
    say(f"done: {anomalies} anomalies (run directory {args.dir})")
    return 1 if anomalies else 0


def heal_all(st, say):
    say("healing: links, peers, nodes, instances")
    st.relay("heal all")
    st.prop_command("delay 0")
    st.prop_command("silent off")
    st.club_control("/_hold", {"delay_ms": 0})
    for n in (2, 3):
        if n in st.nodes_down:
            st.rejoin_node(n)
    for n in (1, 2, 3):
        st.signal_instance(n, signal.SIGCONT)
        if not st.ensure_instance(n):
            raise RuntimeError(f"instance {n} does not start again")
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and not all(st.ready(n) for n in (1, 2, 3)):
        time.sleep(0.5)
    not_ready = [n for n in (1, 2, 3) if not st.ready(n)]
    if not_ready:
        raise RuntimeError(f"instances {not_ready} not ready after the faults")


def dump(st, run_dir):
    """The tables and the claims as an operator would list them, for check.py."""
    queries = {
        "relation.tsv": "SELECT channelname, olduserid, userid, joinflag, joined_leaderid, "
                        "sync_club_id, id FROM procurat_ext.hld_realtion_member",
        "pending.tsv": "SELECT channelname, olduserid, group_leader, oldclubid, newclubid "
                       "FROM procurat_ext.hld_realtion_club",
        "counts.tsv": "SELECT channelname, userid, synccount, syncedcount "
                      "FROM procurat_ext.hld_realtion_count",
    }
    for name, q in queries.items():
        out = st.sql("SET SESSION wsrep_sync_wait = 1;\n" + q + ";")
        with open(os.path.join(run_dir, name), "w", encoding="utf-8") as f:
            f.write(out)
    for name, extra in (("claims.tsv", []), ("claims-unknown.tsv", ["--state", "unknown"])):
        code, out, err = st.claims_list(*extra)
        if code != 0:
            raise RuntimeError(f"procurat claims list {' '.join(extra)}: exit {code}: {err}")
        with open(os.path.join(run_dir, name), "w", encoding="utf-8") as f:
            f.write(out)


if __name__ == "__main__":
    sys.exit(main())
