#!/usr/bin/env python3
"""The checker of a fault run: reads what the stand-ins applied (their ledgers), what the
clients were answered (ops.jsonl), the bookkeeping tables and the claims as an operator lists
them (dumped by run.py into the run directory), and prints operations, faults by kind and
anomalies by kind with examples. Exit status 1 on any anomaly.

    check.py RUN_DIR

Anomaly kinds:
  grant_twice             a partner user granted more than once
  success_without_grant   a migration answered status 0, no grant applied for the player and
                          nothing in `procurat claims list` says its outcome is unknown
  grant_amount_wrong      a grant of another amount than the player's holdings convert to
  clubs_created_twice     a leader got more clubs than his first migration asks for
  join_twice              a (member, club) joined more than once, or a member joined to two
                          clubs of one leader
  relation_rows_twice     two relation rows of one partner user, or two pending-club rows of
                          one (member, leader, partner club)
  counter_wrong           a sync counter other than what the migration and pairings made
  done_effect_missing     finished (relation row joinflag 1, claim done) with a grant, the
                          leader's clubs or a member's join missing, and no operator-visible
                          record
  left_without_record     not finished and nothing in `procurat claims list` tells an
                          operator why
"""
import collections
import json
import os
import sys

CHANNEL = "jinzhou"
MAX_CREATED = 3


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


def fields(line):
    out = {}
    for word in line.split()[1:]:
        k, _, v = word.partition("=")
        out[k] = v
    return out


def tsv(path):
    return [line.split("\t") for line in read_lines(path)]


def claims_table(path):
    lines = read_lines(path)
    if not lines:
        return {}, []
    header = lines[0].split("\t")
    rows = {}
    for line in lines[1:]:
        cols = line.split("\t")
        row = dict(zip(header, cols + [""] * (len(header) - len(cols))))
        rows[(row.get("channelname"), int(row.get("partner_id") or 0))] = row
    return rows, header


class Check:
    def __init__(self, run_dir):
        self.dir = run_dir
        with open(os.path.join(run_dir, "players.json"), encoding="utf-8") as f:
            self.players = json.load(f)
        self.by_partner = {p["partner"]: p for p in self.players}
        self.by_user = {p["user"]: p for p in self.players}
        self.anomalies = collections.OrderedDict((k, []) for k in (
            "grant_twice", "success_without_grant", "grant_amount_wrong", "clubs_created_twice",
            "join_twice", "relation_rows_twice", "counter_wrong", "done_effect_missing",
            "left_without_record"))
        self.for_operator = []
        self.notes = []

    def anomaly(self, kind, text):
        self.anomalies[kind].append(text)

    def load(self):
        d = self.dir
        self.grants = collections.defaultdict(list)  # user -> [(guid, amount text)]
        for line in read_lines(os.path.join(d, "prop.ledger")):
            f = fields(line)
            if line.startswith("grant ") and f.get("type") == "sgsyncprop":
                self.grants[int(f["user"])].append((f.get("guid", ""), f.get("awards", "")))
        self.created = collections.defaultdict(list)  # leader user -> [club ids]
        self.joins = collections.Counter()  # (club, user) -> join calls applied
        for line in read_lines(os.path.join(d, "club.ledger")):
            f = fields(line)
            if line.startswith("club "):
                self.created[int(f["leader"])].append(int(f["id"]))
            elif line.startswith("join "):
                self.joins[(int(f["club"]), int(f["user"]))] += 1
        self.club_leader = {c: u for u, cs in self.created.items() for c in cs}
        self.ops = [json.loads(line) for line in read_lines(os.path.join(d, "ops.jsonl"))]
        self.faults = [json.loads(line) for line in read_lines(os.path.join(d, "faults.jsonl"))]
        self.relation = collections.defaultdict(list)
        for r in tsv(os.path.join(d, "relation.tsv")):
            if r[0] == CHANNEL:
                self.relation[int(r[1])].append({"userid": int(r[2]), "joinflag": int(r[3]),
                                                 "joined": r[4], "sync": r[5], "id": r[6]})
        self.pending = collections.Counter(
            tuple(r[:4]) for r in tsv(os.path.join(d, "pending.tsv")))
        self.counts = {int(r[1]): (int(r[2]), int(r[3]))
                       for r in tsv(os.path.join(d, "counts.tsv")) if r[0] == CHANNEL}
        self.claims, header = claims_table(os.path.join(d, "claims.tsv"))
        self.unknown, _ = claims_table(os.path.join(d, "claims-unknown.tsv"))
        # Columns from clubs_sent on say which club effect is in doubt.
        self.doubt_columns = header[header.index("clubs_sent"):] if "clubs_sent" in header else []
        final = read_lines(os.path.join(d, "final.jsonl"))
        self.final = {json.loads(x)["partner"]: json.loads(x) for x in final}

    # --- what the databases say about one player ------------------------------------
    def row(self, p):
        rows = self.relation.get(p["partner"], [])
        return rows[0] if rows else None

    def claim(self, p):
        return self.claims.get((CHANNEL, p["partner"]))

    def visible(self, p):
        """An operator running `procurat claims list` sees that this migration needs him."""
        key = (CHANNEL, p["partner"])
        if key in self.unknown:
            return "claim " + self.unknown[key].get("state", "?")
        c = self.claims.get(key)
        if c and c.get("state") != "done":
            doubt = [f"{k}={c[k]}" for k in self.doubt_columns if c.get(k) not in ("", None)]
            if doubt:
                return f"claim {c.get('state')} " + " ".join(doubt)
        return None

    def finished(self, p):
        r, c = self.row(p), self.claim(p)
        return bool(r and r["joinflag"] == 1 and c and c.get("state") in ("done", "unknown"))

    def describe(self, p):
        r, c = self.row(p), self.claim(p)
        text = f"{p['role']} {p['partner']} (user {p['user']}): "
        text += f"row joinflag={r['joinflag']} " if r else "no relation row "
        text += f"claim={c.get('state')}" if c else "no claim"
        if c and c.get("clubs_sent"):
            text += f" clubs_sent={c['clubs_sent']}"
        f = self.final.get(p["partner"])
        if f and not f.get("ok"):
            text += f"; final pass: {f.get('last')}"
        return text

    # --- the invariants -------------------------------------------------------------
    def check_grants(self):
        answered = collections.Counter(o["partner"] for o in self.ops
                                       if o["route"] == "qvopenprop" and o.get("http") == 200
                                       and str(o.get("status")) == "0")
        for p in self.players:
            g = self.grants.get(p["user"], [])
            if len(g) > 1:
                self.anomaly("grant_twice", f"{self.describe(p)}: {len(g)} grants, guids "
                             + ", ".join(x[0] for x in g))
            for guid, awards in g:
                if awards != f"258:{p['award']}":
                    self.anomaly("grant_amount_wrong",
                                 f"{self.describe(p)}: granted {awards}, holdings make 258:{p['award']}")
            if answered[p["partner"]] and not g:
                # A grant whose outcome nobody could know is answered as made and kept for
                # the operators (claim unknown): theirs to settle, not a fault of the run.
                vis = self.visible(p)
                text = (f"{self.describe(p)}: {answered[p['partner']]} answers status 0, "
                        f"no grant applied")
                if vis:
                    self.for_operator.append(f"{text}: {vis}")
                else:
                    self.anomaly("success_without_grant", text + " (operator record: none)")

    def check_rows(self):
        for partner, rows in self.relation.items():
            if len(rows) > 1:
                self.anomaly("relation_rows_twice", f"partner {partner}: relation rows "
                             + ", ".join(f"id {r['id']} user {r['userid']} joinflag {r['joinflag']}"
                                         for r in rows))
        for key, n in self.pending.items():
            if n > 1:
                self.anomaly("relation_rows_twice",
                             f"pending club row {key[1]} of leader {key[2]} for partner club "
                             f"{key[3]}: {n} rows")

    def expected_clubs(self, p):
        return min(len(p.get("clubs", [])), MAX_CREATED) if p["role"] == "leader" else 0

    def paired(self, leader):
        r = self.row(leader)
        if not r:
            return set()
        return {int(x) for x in r["sync"].split(",") if x.strip().isdigit()}

    def check_clubs(self):
        for user, clubs in self.created.items():
            p = self.by_user.get(user)
            want = self.expected_clubs(p) if p else 0
            if len(clubs) > want:
                who = self.describe(p) if p else f"user {user}"
                self.anomaly("clubs_created_twice",
                             f"{who}: {len(clubs)} clubs created ({', '.join(map(str, clubs))}), "
                             f"his migration asks for {want}")

    def check_joins(self):
        for (club, user), n in self.joins.items():
            if n > 1:
                p = self.by_user.get(user)
                self.anomaly("join_twice", f"{self.describe(p) if p else user} joined club "
                             f"{club} (of leader user {self.club_leader.get(club)}) {n} times")
        per_leader = collections.defaultdict(set)
        for (club, user) in self.joins:
            if club in self.club_leader:
                per_leader[(user, self.club_leader[club])].add(club)
        for (user, leader), clubs in per_leader.items():
            if len(clubs) > 1:
                p = self.by_user.get(user)
                self.anomaly("join_twice", f"{self.describe(p) if p else user} joined "
                             f"{len(clubs)} clubs of leader user {leader}: {sorted(clubs)}")

    def check_counters(self):
        for p in self.players:
            stored, synced = self.counts.get(p["user"], (0, 0))
            if p["role"] != "leader":
                if (stored, synced) != (0, 0):
                    self.anomaly("counter_wrong", f"{self.describe(p)}: a member with counters "
                                 f"synccount={stored} syncedcount={synced}")
                continue
            k = len(p["clubs"])
            r = self.row(p)
            if r and r["joinflag"] == 1 and stored != k:
                self.anomaly("counter_wrong", f"{self.describe(p)}: synccount={stored}, his "
                             f"partner clubs {k}")
            elif stored not in (0, k):
                self.anomaly("counter_wrong", f"{self.describe(p)}: synccount={stored}, his "
                             f"partner clubs {k}")
            paired = self.paired(p) & {c["id"] for c in p["clubs"]}
            if (len(paired) >= 2 and synced != 2) or (len(paired) == 1 and synced not in (1, 2)) \
                    or (not paired and synced != 0):
                self.anomaly("counter_wrong", f"{self.describe(p)}: syncedcount={synced} after "
                             f"{len(paired)} partner clubs paired")

    def missing_effects(self, p):
        """What a finished migration of p should have caused and did not: [(text, the
        other player whose record may explain it, or None)]."""
        missing = []
        if not self.grants.get(p["user"]):
            missing.append(("no grant", None))
        if p["role"] == "leader":
            got = len(self.created.get(p["user"], []))
            if got < self.expected_clubs(p):
                missing.append((f"{got} of {self.expected_clubs(p)} clubs created", None))
            return missing
        for m in p["memberships"]:
            leader = self.by_partner[m["leader"]]
            if m["club"] not in self.paired(leader):
                continue
            theirs = set(self.created.get(leader["user"], []))
            if not any((c, p["user"]) in self.joins for c in theirs):
                missing.append((f"not joined to a club of leader {leader['partner']} although "
                                f"partner club {m['club']} is paired", leader))
        return missing

    def check_finished(self):
        for p in self.players:
            r, c = self.row(p), self.claim(p)
            vis = self.visible(p)
            missing = self.missing_effects(p)
            # A missing join may be the leader's to explain (his pairing left for an operator).
            unexplained = [t for t, other in missing if not vis and not (other and self.visible(other))]
            text = "; ".join(t for t, _ in missing)
            if c and c.get("state") == "done" and not (r and r["joinflag"] == 1):
                self.anomaly("done_effect_missing", f"{self.describe(p)}: claim done, relation "
                             "row not finished")
            elif self.finished(p):
                if unexplained:
                    self.anomaly("done_effect_missing", f"{self.describe(p)}: {'; '.join(unexplained)}")
                elif vis or missing:
                    self.for_operator.append(f"{self.describe(p)}: " + "; ".join(
                        x for x in (text, vis) if x))
            elif vis:
                self.for_operator.append(f"{self.describe(p)}: {vis}")
            else:
                self.anomaly("left_without_record", self.describe(p) + (f": {text}" if text else ""))

    def check_pairings(self):
        for p in self.players:
            if p["role"] != "leader" or not self.finished(p):
                continue
            left = [c["id"] for c in p["clubs"] if c["id"] not in self.paired(p)]
            if left:
                self.notes.append(f"leader {p['partner']}: partner clubs {left} still listed to "
                                  "pair (the player sees them in unprocclubid)")

    # --- report ---------------------------------------------------------------------
    def report(self):
        out = []
        by_route = collections.defaultdict(collections.Counter)
        msgs = collections.defaultdict(collections.Counter)
        for o in self.ops:
            key = (o["phase"], o["route"])
            c = by_route[key]
            c["requests"] += 1
            if "err" in o:
                c["transport error"] += 1
                msgs[key][o["err"].split(":")[0]] += 1
            elif o.get("http") != 200:
                c[f"http {o.get('http')}"] += 1
            elif str(o.get("status")) == "0":
                c["status 0"] += 1
            else:
                c["status non-zero"] += 1
                msgs[key][f"{o.get('status')} {o.get('msg')}"] += 1
        total = sum(c["requests"] for c in by_route.values())
        out.append(f"operations: {total} requests by {len(self.players)} players "
                   f"({sum(1 for p in self.players if p['role'] == 'leader')} leaders)")
        for (phase, route), c in sorted(by_route.items()):
            detail = ", ".join(f"{k} {v}" for k, v in c.items() if k != "requests")
            out.append(f"  {phase:6} {route:13} {c['requests']:5}  {detail}")
            top = msgs[(phase, route)].most_common(4)
            if top:
                out.append("         " + "; ".join(f"{m} x{n}" for m, n in top))
        effects = (f"effects: {sum(len(g) for g in self.grants.values())} grants, "
                   f"{sum(len(c) for c in self.created.values())} clubs created, "
                   f"{sum(self.joins.values())} joins applied")
        out.append(effects)
        applied = collections.Counter(f["kind"] for f in self.faults if f["what"] == "apply")
        failed = collections.Counter(f["kind"] for f in self.faults if f["what"] == "failed")
        out.append(f"faults: {sum(applied.values())} applied"
                   + (f", {sum(failed.values())} could not be applied" if failed else ""))
        for kind, n in sorted(applied.items()):
            out.append(f"  {kind:15} {n}" + (f"  (+{failed[kind]} failed)" if failed[kind] else ""))
        stuck = [p for p, f in self.final.items() if not f.get("ok")]
        out.append(f"final pass: {len(self.final) - len(stuck)} players finished, "
                   f"{len(stuck)} not")
        n = sum(len(v) for v in self.anomalies.values())
        out.append(f"anomalies: {n} (all of them in anomalies.txt)")
        for kind, items in self.anomalies.items():
            out.append(f"  {kind:22} {len(items)}")
            for text in items[:3]:
                out.append(f"      e.g. {text}")
        out.append(f"left for an operator (visible in procurat claims list): {len(self.for_operator)}")
        for text in self.for_operator[:5]:
            out.append(f"      {text}")
        for text in self.notes[:5]:
            out.append(f"note: {text}")
        if len(self.notes) > 5:
            out.append(f"note: ... {len(self.notes) - 5} more")
        return "\n".join(out), n

    def write(self, text):
        """report.txt, and every anomaly and operator case in full in anomalies.txt."""
        with open(os.path.join(self.dir, "report.txt"), "w", encoding="utf-8") as f:
            f.write(text + "\n")
        with open(os.path.join(self.dir, "anomalies.txt"), "w", encoding="utf-8") as f:
            for kind, items in self.anomalies.items():
                for item in items:
                    f.write(f"{kind}\t{item}\n")
            for item in self.for_operator:
                f.write(f"for_operator\t{item}\n")

    def run(self):
        self.load()
        self.check_grants()
        self.check_rows()
        self.check_clubs()
        self.check_joins()
        self.check_counters()
        self.check_finished()
        self.check_pairings()
        text, n = self.report()
        self.write(text)
        return text, n


def main():
    if len(sys.argv) != 2:
        print("usage: check.py RUN_DIR", file=sys.stderr)
        return 2
    text, n = Check(sys.argv[1]).run()
    print(text)
    return 1 if n else 0


if __name__ == "__main__":
    sys.exit(main())
