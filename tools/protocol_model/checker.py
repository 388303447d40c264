"""Breadth-first search over every interleaving: requests' steps, crashes, renewals, the
clock, the cluster applying write sets, the club API and the prop server answering (or not),
and the operator. States are hashed; the first violation is returned with its trace."""
import time
from collections import deque

from world import World, Req, Claim, Rel, Pending, UID, L, M, FIRST_CLUB, PARTNER_CLUB
import invariants

DONE = ("end", "crashed")


def initial(cfg, proto):
    w = World.__new__(World)
    w.cfg = cfg
    w.now = 0
    w.base, w.log, w.applied = {}, [], [0] * cfg.nodes
    w.clubs, w.members, w.creates, w.joins, w.refused_joins = {}, set(), {}, {}, set()
    w.calls, w.frames, w.grants = [], [], {}
    w.ctr = [0, 0, 0]  # pending-row ids, call ids, guids/frames
    pre = set(cfg.preset)
    if "leader_done" in pre:  # L migrated earlier: his club, his row, his counter
        w.clubs[FIRST_CLUB] = UID[L]
        w.creates[UID[L]] = 1
        w.base[("rel", L)] = Rel(UID[L], 1, (), (PARTNER_CLUB,))
        w.base[("claim", L)] = Claim("done", 0, 0, 0, 0, 1, 0)
        w.base[("count", UID[L])] = (1, 1)
    if "pending" in pre:  # ... and M, not migrated then, waits for club 900
        w.ctr[0] += 1
        w.base[("pend", w.ctr[0])] = Pending(M, L, PARTNER_CLUB, FIRST_CLUB)
    if "member_done" in pre:  # M migrated earlier (before any club of L existed)
        w.base[("rel", M)] = Rel(UID[M], 1, (), ())
        w.base[("claim", M)] = Claim("done", 0, 0, 0, -1, 0, 0)
    w.reqs = []
    for kind, p, node, after in cfg.requests:
        w.reqs.append(Req(kind, p, node, "Claim::Take: INSERT qv_migration_claim"
                          if kind == "mig" else proto.pair_begin(), {}, None, after))
    w._prefix, w._pos, w._branches, w._labels = [], 0, [], []
    return w.freeze()


def tidy(w):
    """Drops what can no longer matter: answers nobody waits for, calls and frames past their
    time."""
    live_cids = {r.v.get("cid") for r in w.reqs if r.pc not in DONE}
    live_fids = {r.v.get("fid") for r in w.reqs if r.pc not in DONE}
    w.calls = [c for c in w.calls if c.cid in live_cids or
               (c.status == "pending" and w.now < c.deadline)]
    w.frames = [f for f in w.frames if f.fid in live_fids or
                (f.status == "wire" and w.now <= f.wire_until)]


def actions(w, proto):
    cfg = w.cfg
    acts = []
    for i, r in enumerate(w.reqs):
        if r.pc in DONE or (r.after is not None and w.reqs[r.after].pc not in DONE):
            continue
        acts.append((i, r.pc, lambda w, i=i: step_req(w, proto, i)))
        if cfg.crashes:
            acts.append((i, "crash", lambda w, i=i: crash(w, i)))
        if r.v.get("renew") == 1:
            acts.append((i, "Claim::startRenewal: renewals stop (failing statements, a stall)",
                         lambda w, i=i: stop_renewal(w, i)))
    if w.now < cfg.max_t and not any(
            r.pc not in DONE and "cid" in r.v and w.call(r.v["cid"]) and
            w.call(r.v["cid"]).status == "pending" and w.call(r.v["cid"]).deadline <= w.now
            for r in w.reqs):
        acts.append((None, "clock tick", lambda w: tick(w, proto)))
    for c in w.calls:
        if c.status == "pending" and w.now < c.deadline:
            acts.append((None, f"club API applies {c.op}", lambda w, c=c: w.club_apply(c)))
            if cfg.club_refuse:
                acts.append((None, f"club API refuses {c.op}",
                             lambda w, c=c: w.set_call(c._replace(status="refused"))))
    for f in w.frames:
        if f.status == "queued" and w.now < f.deadline:
            acts.append((None, "prop Socket::doWrite",
                         lambda w, f=f: w.set_frame(f._replace(
                             status="wire", wire_until=w.now + cfg.prop_timeout))))
        if f.status == "wire" and w.now <= f.wire_until:
            acts.append((None, "prop server applies", lambda w, f=f: prop_apply(w, f)))
            if cfg.prop_refuse:
                acts.append((None, "prop server refuses",
                             lambda w, f=f: w.set_frame(f._replace(status="refused"))))
    if cfg.operator:
        for label, fn, p in proto.operator_actions(w):
            acts.append((None, label, lambda w, fn=fn, p=p: fn(w, p)))
    return acts


def step_req(w, proto, i):
    from steps_old import Ctx
    c = Ctx(w, i)
    res = proto.steps[c.pc](c)
    if res == "blocked":
        return "blocked"
    c.store()


def crash(w, i):
    r = w.reqs[i]
    w.frames = [f for f in w.frames if not (f.fid == r.v.get("fid") and f.status == "queued")]
    # What it knew dies with it: crashes after different reads are the same crash.
    w.reqs[i] = tuple.__new__(type(r), (r.kind, r.p, r.node, "crashed", {}, None, r.after))


def tick(w, proto):
    """Time passes; each request whose renewal runs renews its lease (every third of it)."""
    w.now += 1
    for i, r in enumerate(w.reqs):
        if r.pc not in DONE and r.v.get("renew") == 1:
            proto.renewal(w, i)


def stop_renewal(w, i):
    r = w.reqs[i]
    v = dict(r.v)
    v["renew"] = 2
    w.reqs[i] = tuple.__new__(type(r), (r.kind, r.p, r.node, r.pc, v, r.ans, r.after))


def prop_apply(w, f):
    w.grants[f.uid] = w.grants.get(f.uid, 0) + 1
    lost = w.choose("reply", ["answered", "lost"]) if w.cfg.prop_lost else "answered"
    w.set_frame(f._replace(status="applied" if lost == "answered" else "applied_lost"))


def successors(state, cfg, proto):
    w0 = World.thaw(state, cfg)
    for who, name, fn in actions(w0, proto):
        prefixes = [[]]
        while prefixes:
            pre = prefixes.pop()
            w = World.thaw(state, cfg)
            w._prefix = list(pre)
            node = w.reqs[who].node if who is not None else None
            if fn(w) == "blocked":
                continue
            prefixes.extend(w._branches)
            tidy(w)
            label = (w0.now, who, node, name, tuple(w._labels))
            yield label, w


def check(cfg, proto, limit=None, progress=False):
    """BFS. Returns (violation or None, trace, states, seconds)."""
    start = time.process_time()
    s0 = initial(cfg, proto)
    parent = {s0: None}
    queue = deque([s0])
    while queue:
        s = queue.popleft()
        for label, w in successors(s, cfg, proto):
            t = w.freeze()
            if t in parent:
                continue
            parent[t] = (s, label)
            bad = invariants.always(w, proto)
            if bad is None and invariants.settled(w):
                bad = invariants.final(w, proto)
            if bad:
                kind, text = bad
                if not cfg.expect or kind == cfg.expect:
                    return text, trace(parent, t), len(parent), time.process_time() - start
                continue  # another fault's trace: not followed further
            queue.append(t)
            if limit and len(parent) >= limit:
                return None, None, len(parent), time.process_time() - start
        if progress and len(parent) % 50000 < 10:
            print(f"  ... {len(parent)} states", flush=True)
    return None, None, len(parent), time.process_time() - start


def trace(parent, t):
    out = []
    while parent[t] is not None:
        s, label = parent[t]
        out.append(label)
        t = s
    return out[::-1]


def format_trace(tr, cfg):
    lines = []
    for now, who, node, name, choices in tr:
        if who is not None:
            kind, p = cfg.requests[who][0], cfg.requests[who][1]
            head = f"t={now} node{node} req{who}({kind} {'L' if p == L else 'M'})"
        else:
            head = f"t={now} world"
        extra = f"  [{', '.join(choices)}]" if choices else ""
        lines.append(f"  {head:<24} {name}{extra}")
    return "\n".join(lines)
