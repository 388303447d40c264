"""Faults on a schedule drawn from the seed, in two lanes that may overlap: processes
(instances killed or stopped, a database node killed) and the network and peers (links cut,
prop answers late or lost after the grant was applied, club API answers held after the club
or join was made, club API calls failing with nothing made). Every fault is healed at its
end, or at once when the run stops."""
import json
import random
import signal
import threading
import time

from stack import HTTP_TIMEOUT_S, LEASE_MS, PROP_TIMEOUT_S

PROCESS_FAULTS = [("instance_kill", 3), ("instance_pause", 2), ("node_kill", 2)]
NETWORK_FAULTS = [("link_cut", 4), ("prop_late", 2), ("prop_lost", 2), ("club_held", 3),
                  ("club_failed", 2)]


def pick(rng, weighted):
    total = sum(w for _, w in weighted)
    x = rng.uniform(0, total)
    for name, w in weighted:
        x -= w
        if x <= 0:
            return name
    return weighted[-1][0]


def plan(seed, duration):
    """[(lane, start, kind, params)] for a fault phase of `duration` seconds."""
    events = []
    for lane, kinds in (("process", PROCESS_FAULTS), ("network", NETWORK_FAULTS)):
        rng = random.Random(f"nemesis-{seed}-{lane}")
        t = rng.uniform(2, 5)
        while t < duration - 3:
            kind = pick(rng, kinds)
            p = {}
            if kind == "instance_kill":
                p = {"instance": rng.randint(1, 3), "down": round(rng.uniform(0.5, 4), 1)}
            elif kind == "instance_pause":
                p = {"instance": rng.randint(1, 3),
                     "down": round(LEASE_MS / 1000 + rng.uniform(1, 4), 1)}
            elif kind == "node_kill":
                # Node 1 holds the club API's database: the stand-in stays whole.
                p = {"node": rng.choice([2, 3]), "down": round(rng.uniform(2, 6), 1)}
            elif kind == "link_cut":
                p = {"link": f"{rng.choice(['db', 'prop', 'club'])}{rng.randint(1, 3)}",
                     "mode": rng.choice(["reset", "hang"]), "down": round(rng.uniform(1, 7), 1)}
            elif kind == "prop_late":
                p = {"delay_ms": (PROP_TIMEOUT_S + 2) * 1000, "down": round(rng.uniform(2, 6), 1)}
            elif kind == "prop_lost":
                p = {"down": round(rng.uniform(1, 5), 1)}
            elif kind == "club_held":
                p = {"path": rng.choice(["createBat", "join", ""]),
                     "delay_ms": (HTTP_TIMEOUT_S + 3) * 1000, "down": round(rng.uniform(2, 6), 1)}
            elif kind == "club_failed":
                # A creation refused in so many words, or an HTTP error: nothing is made. A
                # join is only failed with an HTTP error, whose outcome the service cannot
                # know; a join refused in words is skipped by design and would look missing.
                what = rng.choice(["createBat refused", "createBat http500", "join http500"])
                p = {"path": what.split()[0], "answer": what.split()[1],
                     "down": round(rng.uniform(1, 4), 1)}
            events.append((lane, round(t, 1), kind, p))
            t += p["down"] + rng.uniform(1, 5)
    return events


class Nemesis:
    def __init__(self, stack, events, start, log_path, say):
        self.stack, self.events, self.start, self.say = stack, events, start, say
        self.stop = threading.Event()
        self.log = open(log_path, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.counts = {}

    def record(self, kind, what, p):
        rec = {"t": round(time.monotonic() - self.start, 2), "kind": kind, "what": what, **p}
        with self.lock:
            self.log.write(json.dumps(rec) + "\n")
            self.log.flush()
            if what == "apply":
                self.counts[kind] = self.counts.get(kind, 0) + 1

    def wait_until(self, t):
        self.stop.wait(max(0, self.start + t - time.monotonic()))

    def apply(self, kind, p):
        s = self.stack
        if kind == "instance_kill":
            s.signal_instance(p["instance"], signal.SIGKILL)
            return lambda: s.ensure_instance(p["instance"])
        if kind == "instance_pause":
            s.signal_instance(p["instance"], signal.SIGSTOP)
            return lambda: s.signal_instance(p["instance"], signal.SIGCONT)
        if kind == "node_kill":
            s.kill_node(p["node"])
            return lambda: s.rejoin_node(p["node"])
        if kind == "link_cut":
            s.relay(f"cut {p['link']} {p['mode']}")
            return lambda: s.relay(f"heal {p['link']}")
        if kind == "prop_late":
            s.prop_command(f"delay {p['delay_ms']}")
            return lambda: s.prop_command("delay 0")
        if kind == "prop_lost":
            s.prop_command("silent on")
            return lambda: s.prop_command("silent off")
        if kind == "club_held":
            s.club_control("/_hold", {"path": p["path"], "delay_ms": p["delay_ms"], "times": 0})
            return lambda: s.club_control("/_hold", {"delay_ms": 0})
        if kind == "club_failed":
            if p["answer"] == "refused":
                answer = {"status": 200, "body": json.dumps(
                    {"status": 1, "msg": "亲友圈创建失败"}, ensure_ascii=False)}
            else:
                answer = {"status": 500, "body": "internal error", "content_type": "text/plain"}
            s.club_control("/_answer", {**answer, "path": p["path"], "times": 0})
            return lambda: s.club_control("/_reset", {})
        raise ValueError(kind)

    def lane(self, name):
        for lane, t, kind, p in self.events:
            if lane != name:
                continue
            self.wait_until(t)
            if self.stop.is_set():
                return
            try:
                heal = self.apply(kind, p)
            except Exception as e:  # a fault that could not be applied is logged, not fatal
                self.record(kind, "failed", {**p, "error": str(e)[:200]})
                continue
            self.record(kind, "apply", p)
            self.stop.wait(p["down"])
            try:
                heal()
                self.record(kind, "heal", p)
            except Exception as e:
                self.record(kind, "heal_failed", {**p, "error": str(e)[:200]})

    def run(self):
        self.threads = [threading.Thread(target=self.lane, args=(n,), daemon=True)
                        for n in ("process", "network")]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=120)
