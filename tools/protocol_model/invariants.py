"""What must hold: in every state (counts only grow), and in every state where all requests
have ended and nothing is on its way (what the players and the operator are left with)."""
from world import L, M, UID


def always(w, proto):
    for uid, n in w.grants.items():
        if n > 1:
            return "grant_twice", f"user {uid} granted {n} times"
    for leader, n in w.creates.items():
        if n > 1:
            return "clubs_twice", f"clubs of leader {leader} created {n} times"
    for (member, club), n in w.joins.items():
        if n > 1:
            return "join_twice", f"member {member} joined club {club} {n} times"
    return None


def settled(w):
    return not w.frames and not w.calls and all(r.pc in ("end", "crashed") for r in w.reqs)


def final(w, proto):
    fresh = w.fresh()
    answered = {}
    for r in w.reqs:
        if r.ans:
            answered.setdefault((r.kind, r.p), []).append(r.ans)

    def finished(p):
        row = fresh.get(("claim", p))
        return bool(row and row.state == "done") or any(
            a[0] == 0 for a in answered.get(("mig", p), []))

    # Exactly one grant for every success answered (or the claim shows it unknown).
    for p in (L, M):
        if proto.cfg.award.get(p) and any(a[0] == 0 for a in answered.get(("mig", p), [])):
            if w.grants.get(UID[p], 0) != 1 and not proto.visible(fresh, p):
                return "success_no_grant", f"migration of {p} answered success with {w.grants.get(UID[p], 0)} grants"

    for k, row in fresh.items():
        if k[0] == "count" and row[0] > 1:
            return "counter", f"sync counter of {k[1]} is {row[0]}, one partner club"

    # A finished leader has his clubs and his counter.
    if any(k == "mig" and p == L for k, p in answered) and finished(L) \
            and not proto.visible(fresh, L):
        if not w.managed(UID[L]):
            return "leader_no_clubs", "leader finished without clubs and no operator-visible record"
        cnt = fresh.get(("count", UID[L]))
        if not cnt or cnt[0] != 1:
            return "counter", f"leader finished with sync counter {cnt[0] if cnt else 0}, expected 1"

    # A paired partner club: its migrated member is joined, or his join is pending.
    # Paired: a request answered success having paired partner club 50 with club 900.
    paired = any(a == (0, "paired") for a in
                 answered.get(("pair", L), []) + answered.get(("mig", L), []))
    managed = w.managed(UID[L])
    if paired and managed:
        club = managed[0]
        mrel = fresh.get(("rel", M))
        pend = any(k[0] == "pend" and r.member == M and r.newclub == club
                   for k, r in fresh.items())
        joined = (UID[M], club) in w.members or (UID[M], club) in w.refused_joins
        if mrel is None:
            if not pend:
                return "no_pending", "partner club paired, member not migrated and no pending row"
        elif finished(M) and not joined and not proto.visible(fresh, M) \
                and not proto.join_in_doubt(fresh, UID[M], club):
            return "member_not_joined", (f"member finished and never joined club {club}, "
                                         "no operator-visible record")
    return None
