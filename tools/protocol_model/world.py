"""The world the migration runs in: the extension database on a Galera cluster, the club
database behind the club API, the prop server, an abstract clock, and the requests.

Everything is plain data so that a state can be frozen into a tuple and hashed. Steps mutate
a thawed copy; nondeterminism goes through World.choose, which the checker replays to visit
every outcome."""
from collections import namedtuple

# The cast: leader L (partner 1, operator user 101) led partner club 50, whose one member is M
# (partner 2, operator user 102). Clubs the club API creates get ids from 900 on.
L, M = 1, 2
UID = {L: 101, M: 102}
PARTNER_CLUB = "50"
FIRST_CLUB = 900
OPERATOR = 99  # owner written by `claims resolve`

Claim = namedtuple("Claim", "state owner lease updated clubs_sent sync_counted guid call",
                   defaults=("",))  # call: the club call recorded and not seen to end
Rel = namedtuple("Rel", "userid joinflag joined sync")  # joined: leader partner ids
Pending = namedtuple("Pending", "member leader oldclub newclub")
JoinRec = namedtuple("JoinRec", "state by")  # new variant: a join recorded before its call
Call = namedtuple("Call", "cid op arg deadline status result")  # club API request
Frame = namedtuple("Frame", "fid uid guid deadline status wire_until")  # prop request
Req = namedtuple("Req", "kind p node pc v ans after")
_tuple_new = tuple.__new__


class Conflict(Exception):
    """A transaction lost certification (1213) or failed: nothing of it was written."""


class World:
    __slots__ = ("cfg", "now", "base", "log", "applied", "clubs", "members", "creates",
                 "joins", "refused_joins", "calls", "frames", "grants", "ctr", "reqs",
                 "_prefix", "_pos", "_branches", "_labels")

    # ---- freezing -------------------------------------------------------------------------
    def freeze(self):
        return (self.now, tuple(sorted(self.base.items())), tuple(self.log), tuple(self.applied),
                tuple(sorted(self.clubs.items())), tuple(sorted(self.members)),
                tuple(sorted(self.creates.items())), tuple(sorted(self.joins.items())),
                tuple(sorted(self.refused_joins)), tuple(self.calls), tuple(self.frames),
                tuple(sorted(self.grants.items())), tuple(self.ctr),
                tuple((r[0], r[1], r[2], r[3], tuple(sorted(r[4].items())), r[5], r[6])
                      for r in self.reqs))

    @classmethod
    def thaw(cls, s, cfg):
        w = cls.__new__(cls)
        w.cfg = cfg
        (w.now, base, log, applied, clubs, members, creates, joins, refused, calls, frames,
         grants, ctr, reqs) = s
        w.base = dict(base)
        w.log = list(log)
        w.applied = list(applied)
        w.clubs = dict(clubs)
        w.members = set(members)
        w.creates = dict(creates)
        w.joins = dict(joins)
        w.refused_joins = set(refused)
        w.calls = list(calls)
        w.frames = list(frames)
        w.grants = dict(grants)
        w.ctr = list(ctr)
        w.reqs = [_tuple_new(Req, (r[0], r[1], r[2], r[3], dict(r[4]), r[5], r[6])) for r in reqs]
        w._prefix, w._pos, w._branches, w._labels = [], 0, [], []
        return w

    # ---- nondeterminism -------------------------------------------------------------------
    def choose(self, tag, options):
        """One of `options`; the checker replays the step once per option."""
        options = list(options)
        if len(options) == 1:
            return options[0]
        if self._pos < len(self._prefix):
            o = self._prefix[self._pos]
        else:
            for alt in options[1:]:
                self._branches.append(self._prefix[:self._pos] + [alt])
            o = options[0]
            self._prefix.append(o)
        self._pos += 1
        self._labels.append(f"{tag}={o}")
        return o

    def note(self, text):
        self._labels.append(text)

    # ---- the extension database on the cluster --------------------------------------------
    def view(self, node):
        d = dict(self.base)
        for ws in self.log[:self.applied[node]]:
            for k, v in ws:
                if v is None:
                    d.pop(k, None)
                else:
                    d[k] = v
        return d

    def fresh(self):
        """Every commit: what a causal read sees."""
        return self.view(len(self.applied) - 1) if not self.log else self._all()

    def _all(self):
        d = dict(self.base)
        for ws in self.log:
            for k, v in ws:
                if v is None:
                    d.pop(k, None)
                else:
                    d[k] = v
        return d

    def _fold(self):
        k = min(self.applied)
        if k:
            for ws in self.log[:k]:
                for key, v in ws:
                    if v is None:
                        self.base.pop(key, None)
                    else:
                        self.base[key] = v
            del self.log[:k]
            self.applied = [a - k for a in self.applied]

    def catch_up(self, node):
        """A node applies write sets in order, on its own time; only a statement can tell how
        far it got, so the choice is made when one runs on it (instead of an action of its
        own interleaved with everything)."""
        lag = len(self.log) - self.applied[node]
        if lag:
            k = self.choose(f"node{node} applied", range(lag, -1, -1))
            self.applied[node] = len(self.log) - k
            self._fold()

    def read(self, node, causal=False):
        """The rows a read on `node` sees: all commits when causal (wsrep_sync_wait=1), else
        what the node applied so far."""
        if causal:
            self.applied[node] = len(self.log)
            self._fold()
        else:
            self.catch_up(node)
        return self.view(node)

    def write(self, node, fn, txn=False, may_fail=False):
        """Runs a statement (or a transaction of several) on `node`: fn(view) gives (writes,
        result). A write set that overlaps one the node has not applied loses certification:
        an autocommit statement is run again on the node's new state (wsrep_retry_autocommit),
        a transaction fails with 1213. Raises Conflict when nothing was written."""
        if may_fail and self.cfg.db_errors and self.choose("db", ["ok", "error"]) == "error":
            raise Conflict("statement error")
        self.catch_up(node)
        v = self.view(node)
        writes, result = fn(v)
        if writes:
            unapplied = {k for ws in self.log[self.applied[node]:] for k, _ in ws}
            if unapplied & set(writes):
                self.applied[node] = len(self.log)
                self._fold()
                if txn:
                    raise Conflict("1213 certification conflict")
                writes, result = fn(self.view(node))
        if writes:
            self.log.append(tuple(sorted(writes.items())))
            self.applied[node] = len(self.log)  # commit order: the node applied all before it
            self._fold()
        return result

    def next_id(self, i):
        self.ctr[i] += 1
        return self.ctr[i]

    # ---- club API --------------------------------------------------------------------------
    def call_club(self, op, arg, deadline):
        cid = self.next_id(1)
        self.calls.append(Call(cid, op, arg, deadline, "pending", ()))
        return cid

    def call(self, cid):
        for c in self.calls:
            if c.cid == cid:
                return c
        return None

    def set_call(self, c):
        self.calls = [c if x.cid == c.cid else x for x in self.calls]

    def club_apply(self, c):
        if c.op == "create":
            leader, n = c.arg
            ids = []
            for _ in range(n):
                cid = FIRST_CLUB + len(self.clubs)
                self.clubs[cid] = leader
                ids.append(cid)
            self.creates[leader] = self.creates.get(leader, 0) + 1
            self.set_call(c._replace(status="applied", result=tuple(ids)))
        else:
            member, club = c.arg
            self.members.add((member, club))
            self.joins[(member, club)] = self.joins.get((member, club), 0) + 1
            self.set_call(c._replace(status="applied"))

    def managed(self, uid):
        return sorted(c for c, m in self.clubs.items() if m == uid)

    # ---- prop server -----------------------------------------------------------------------
    def frame(self, fid):
        for f in self.frames:
            if f.fid == fid:
                return f
        return None

    def set_frame(self, f):
        self.frames = [f if x.fid == f.fid else x for x in self.frames]
