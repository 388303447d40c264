"""The migration (qvopenprop) and pairing (procsyntagma) protocols as the code on main runs
them. Each step is named after the function and statement it models; one step is one
statement (or one transaction) against the database, one call, or one answer received."""
from world import (L, M, UID, PARTNER_CLUB, OPERATOR, Claim, Rel, Pending, Conflict)

DONE = ("end", "crashed")


class Ctx:
    """One request during one step."""
    __slots__ = ("w", "i", "r", "v", "pc", "ans", "p", "me", "node")

    def __init__(self, w, i):
        self.w, self.i, self.r = w, i, w.reqs[i]
        self.v, self.pc, self.ans = self.r.v, self.r.pc, self.r.ans
        self.p, self.me, self.node = self.r.p, i + 1, self.r.node

    def store(self):
        r = self.r
        self.w.reqs[self.i] = tuple.__new__(type(r), (r.kind, r.p, r.node, self.pc, self.v,
                                                       self.ans, r.after))

    def answer(self, status, msg):
        self.ans = (status, msg)
        self.pc = "end"
        self.v.pop("renew", None)


class OldProtocol:
    name = "old"

    def __init__(self, cfg):
        self.cfg = cfg
        self.steps = {}
        for attr in dir(self):
            fn = getattr(self, attr)
            pc = getattr(fn, "pc", None)
            if pc:
                self.steps[pc] = fn

    # ==== the claim (claim.cpp) ===============================================================
    def lease_ok_for_owner_write(self, row, now):
        # Claim::ownWrite: "... WHERE channelname = ? AND olduserid = ? AND owner = ?"
        return True

    def own_write(self, c, change, expect):
        """Claim::ownWrite: a conditional update of this owner's row; when no row changed, a
        causal read decides (owner and `expect`)."""
        w, now = c.w, c.w.now

        def fn(v):
            row = v.get(("claim", c.p))
            if row and row.owner == c.me and self.lease_ok_for_owner_write(row, now):
                return {("claim", c.p): change(row)._replace(updated=now)}, True
            return {}, False
        if w.write(c.node, fn):
            return True
        row = w.read(c.node, causal=True).get(("claim", c.p))
        return bool(row and row.owner == c.me and self.lease_ok_for_owner_write(row, now)
                    and expect(row))

    def fenced(self, c, p, step, txn=True):
        """Claim::Fenced / FencedUpdate: `step` in one transaction (or one statement) with the
        proof that claim `p` is this owner's and its lease runs. ('ok', changed), ('dup',),
        ('lost',) or ('error',)."""
        w, now = c.w, c.w.now

        def fn(v):
            row = v.get(("claim", p))
            if not (row and row.owner == c.me and row.lease > now):
                return {}, ("unfenced",)
            writes, changed = step(v)
            if changed == "dup":
                return {}, ("dup",)
            if not txn and not writes:
                return {}, ("unfenced",)  # the multi-table UPDATE matched nothing
            writes[("claim", p)] = row._replace(updated=now)
            return writes, ("ok", changed)
        try:
            res = w.write(c.node, fn, txn=txn, may_fail=True)
        except Conflict:
            return ("error",)
        if res[0] != "unfenced":
            return res
        row = w.read(c.node, causal=True).get(("claim", p))
        if row and row.owner == c.me and row.lease > now:
            return ("ok", 0)
        return ("lost",)

    def plain_write(self, c, step):
        """A bookkeeping write without a claim (PlainSteps): one autocommit statement."""
        try:
            return c.w.write(c.node, lambda v: (lambda wr: (wr[0], ("ok", wr[1])))(step(v)),
                             may_fail=True)
        except Conflict:
            return ("error",)

    def won(self, c, row, inflight):
        c.v.update(cstate=row.state if not inflight else "unknown", clubs_sent=row.clubs_sent,
                   renew=1)
        c.pc = "migrate: readRelation"

    def new_claim(self, c):
        return Claim("in_progress", c.me, c.w.now + self.cfg.lease, c.w.now, -1, 0, 0)

    def step(pc):
        def mark(fn):
            fn.pc = pc
            return fn
        return mark

    @step("Claim::Take: INSERT qv_migration_claim")
    def take_insert(self, c):
        claim = self.new_claim(c)

        def fn(v):
            if ("claim", c.p) in v:
                return {}, False
            return {("claim", c.p): claim}, True
        if c.w.write(c.node, fn):
            self.won(c, claim, False)
        else:
            c.pc = "Claim::Take: ReadClaim"

    @step("Claim::Take: ReadClaim")
    def take_read(self, c):
        row = c.w.read(c.node, causal=True).get(("claim", c.p))
        if row is None:
            c.pc = "Claim::Take: INSERT qv_migration_claim"
        elif row.owner == c.me:
            self.won(c, row, False)
        elif row.lease <= c.w.now:
            c.v["seen"] = row
            c.pc = "Claim::Take: UPDATE take-over"
        elif c.w.choose("poll", ["again", "busy"]) == "busy":
            c.answer(100, "busy")

    def takeover_matches(self, row, seen, now):
        # "WHERE ... AND owner = ? AND state = ? AND lease_until <= NOW(3)"
        return row.owner == seen.owner and row.state == seen.state and row.lease <= now

    @step("Claim::Take: UPDATE take-over")
    def take_over(self, c):
        seen, now = c.v.pop("seen"), c.w.now
        inflight = seen.state == "grant_sent"

        def fn(v):
            row = v.get(("claim", c.p))
            if row and self.takeover_matches(row, seen, now):
                nxt = "unknown" if inflight else row.state
                return {("claim", c.p): row._replace(state=nxt, owner=c.me,
                                                     lease=now + self.cfg.lease,
                                                     updated=now)}, True
            return {}, False
        if c.w.write(c.node, fn):
            self.won(c, seen, inflight)  # won(mine): what it read before
        else:
            c.pc = "Claim::Take: ReadClaim"

    def renewal(self, w, i):
        """Claim::startRenewal: "UPDATE ... SET lease_until = NOW(3) + lease WHERE ... AND
        owner = ?", run when the clock advances until the request's renewals stop."""
        c = Ctx(w, i)
        now = w.now
        w.read(c.node, causal=True)

        def fn(v):
            row = v.get(("claim", c.p))
            if row and row.owner == c.me and self.renewal_may_extend(row, now):
                return {("claim", c.p): row._replace(lease=now + self.cfg.lease,
                                                     updated=now)}, True
            return {}, False
        w.write(c.node, fn)

    def renewal_may_extend(self, row, now):
        return True

    # ==== the route (qv_open_prop.cpp) =========================================================
    @step("migrate: readRelation")
    def read_relation(self, c):
        rel = c.w.read(c.node, causal=True).get(("rel", c.p))
        c.v["rel_uid"] = rel.userid if rel else 0
        c.v["joinflag"] = rel.joinflag if rel else 0
        may_grant = c.v["cstate"] == "refused" or (c.v["cstate"] == "in_progress" and not rel)
        if self.cfg.award.get(c.p, 0) and may_grant:
            c.pc = "grant: Claim::GrantSent"
        else:
            self.after_grant(c)

    def after_grant(self, c):
        if c.v["joinflag"]:
            c.pc = "Claim::Finish"
        elif c.v["rel_uid"] == 0:
            c.pc = "insertRelation: Fenced INSERT hld_realtion_member"
        else:
            self.club_steps(c)

    def club_steps(self, c):
        c.pc = ("leaderClubs: GetMemberClubDataAll" if c.p == L
                else "memberClubs: GetGroupClub")

    @step("grant: Claim::GrantSent")
    def grant_sent(self, c):
        guid = c.w.next_id(2)
        lease = c.w.now + self.cfg.lease
        ok = self.own_write(
            c, lambda r: r._replace(state="grant_sent" if r.state in ("in_progress", "refused")
                                    else r.state, guid=guid, lease=lease),
            lambda r: r.state == "grant_sent" and r.guid == guid)
        if not ok:
            c.answer(100, "claim lost")
            return
        c.v.update(cstate="grant_sent", guid=guid, grant_lease=lease)
        c.pc = "grant: Client::Send"

    def frame_deadline(self, c):
        # Client::Send: "deadline = now + RequestTimeout", when the send starts.
        return c.w.now + self.cfg.prop_timeout

    @step("grant: Client::Send")
    def send(self, c):
        from world import Frame
        fid = c.w.next_id(2)
        c.w.frames.append(Frame(fid, UID[c.p], c.v["guid"], self.frame_deadline(c), "queued", 0))
        c.v["fid"] = fid
        c.pc = "grant: Client::Send wait"

    @step("grant: Client::Send wait")
    def send_wait(self, c):
        w = c.w
        f = w.frame(c.v["fid"])
        late = w.now >= f.deadline or (w.now >= self.cfg.max_t and self.cfg.prop_lost)
        if f.status == "applied":
            out = "applied"
        elif f.status == "refused":
            out = "not_applied"
        elif not late:
            return "blocked"
        elif f.status == "queued":
            out = "not_applied"  # withdrawn: never sent
            w.set_frame(f._replace(status="withdrawn"))
        else:
            out = "unknown"  # on the wire, or applied with the answer lost
        if f.status in ("applied", "refused", "withdrawn", "queued"):
            w.frames = [x for x in w.frames if x.fid != f.fid]
        w.note(f"outcome={out}")
        c.v.pop("fid")
        c.v["outcome"] = out
        c.pc = "grant: Claim::Outcome"

    @step("grant: Claim::Outcome")
    def outcome(self, c):
        out = {"applied": "granted", "not_applied": "refused", "unknown": "unknown"}[
            c.v.pop("outcome")]
        self.record_outcome(c, out)
        c.v["cstate"] = out
        if out == "refused":
            c.answer(100, "同步道具失败code：-02")
        else:
            self.after_grant(c)

    def record_outcome(self, c, out):
        """Claim::Outcome: grant_sent -> out by this owner; an applied grant also by its GUID
        after a take-over."""
        ok = self.own_write(c, lambda r: r._replace(state=out if r.state == "grant_sent"
                                                    else r.state),
                            lambda r: r.state == out)
        if not ok and out == "granted":
            guid = c.v["guid"]

            def fn(v):
                row = v.get(("claim", c.p))
                if row and row.guid == guid and row.state in ("grant_sent", "unknown"):
                    return {("claim", c.p): row._replace(state="granted",
                                                         updated=c.w.now)}, True
                return {}, False
            c.w.write(c.node, fn)

    @step("insertRelation: Fenced INSERT hld_realtion_member")
    def insert_relation(self, c):
        def ins(v):
            if ("rel", c.p) in v:
                return {}, "dup"
            return {("rel", c.p): Rel(UID[c.p], 0, (c.p,), ())}, 1
        res = self.fenced(c, c.p, ins)
        if res[0] == "lost":
            c.answer(100, "claim lost")
            return
        if res[0] == "error":
            c.answer(100, "同步亲友圈失败code：-01")
            return
        if res[0] == "dup" and not c.w.read(c.node, causal=True).get(("rel", c.p)):
            c.answer(100, "同步亲友圈失败code：-01")
            return
        self.club_steps(c)

    # ---- leaderClubs ------------------------------------------------------------------------
    @step("leaderClubs: GetMemberClubDataAll")
    def leader_managed(self, c):
        managed = len(c.w.managed(UID[c.p]))
        c.v["managed"] = managed
        c.v["friends"] = min(1, 3 - managed) if managed < 3 else 0
        if c.v["clubs_sent"] >= 0:
            if managed > c.v["clubs_sent"]:
                c.pc = "clubsSentBefore: UpdateRealtionMember"
            else:
                c.answer(100, "同步亲友圈失败code：-01")  # outcome unknown: the operator's
        else:
            c.pc = "addSyncCount: GetSyncNum"

    @step("clubsSentBefore: UpdateRealtionMember")
    def clubs_sent_before(self, c):
        if self.flag_leader(c):
            c.pc = "finishRelation: FinishRealtionMember"

    def flag_leader(self, c):
        """row.UpdateRealtionMember(steps_): joinflag 1, joined_leaderid = wb_userid."""
        def upd(v):
            rel = v.get(("rel", c.p))
            if rel and rel.userid == UID[c.p]:
                return {("rel", c.p): rel._replace(joinflag=1, joined=(c.p,))}, 1
            return {}, 0
        res = self.fenced(c, c.p, upd, txn=False)
        if res[0] != "ok":
            c.answer(100, "同步亲友圈失败code：-01")
            return False
        return True

    @step("addSyncCount: GetSyncNum")
    def get_sync_num(self, c):
        row = c.w.read(c.node).get(("count", UID[c.p]))
        c.v["stored"] = row[0] if row else 0
        c.pc = "addSyncCount: FencedSyncCount"

    def sync_count_statement(self, c, count):
        stored = c.v.pop("stored")
        key = ("count", UID[c.p])

        def step(v):
            row = v.get(key, (0, 0))
            if stored <= 0:  # InsertSyncCount: INSERT ... ON DUPLICATE KEY UPDATE synccount + ?
                return {key: (row[0] + count, row[1])}, 1
            if key not in v:  # UpdateSyncCount: "set synccount = ?" (stored + count)
                return {}, 0
            return {key: (stored + count, row[1])}, 1
        return step

    @step("addSyncCount: FencedSyncCount")
    def fenced_sync_count(self, c):
        step = self.sync_count_statement(c, 1)
        w, now = c.w, c.w.now

        def fn(v):
            row = v.get(("claim", c.p))
            if not (row and row.owner == c.me and row.lease > now and not row.sync_counted):
                return {}, "unfenced"
            writes, _ = step(v)
            writes[("claim", c.p)] = row._replace(sync_counted=1, updated=now)
            return writes, "ok"
        try:
            res = w.write(c.node, fn, txn=True, may_fail=True)
        except Conflict:
            res = "error"
        if res == "unfenced":
            row = w.read(c.node, causal=True).get(("claim", c.p))
            if not (row and row.owner == c.me and row.lease > now and row.sync_counted):
                c.answer(100, "claim lost")
                return
        if res == "error" and not self.sync_count_error_ok(c):
            return
        c.pc = "leaderClubs: Claim::ClubsSent" if c.v["friends"] else \
            "leaderClubs: UpdateRealtionMember"

    def sync_count_error_ok(self, c):
        return True  # addSyncCount ignores the result

    @step("leaderClubs: Claim::ClubsSent")
    def clubs_sent(self, c):
        managed, lease = c.v["managed"], c.w.now + self.cfg.lease
        if not self.own_write(c, lambda r: r._replace(clubs_sent=managed, lease=lease),
                              lambda r: r.clubs_sent == managed):
            c.answer(100, "claim lost")
            return
        c.v["clubs_sent"] = managed
        c.v["call_lease"] = lease
        c.pc = "procurationCreateClub: CreditPay"

    def call_deadline(self, c):
        # CreditPay: http.timeout from when the call starts.
        return c.w.now + self.cfg.http_timeout

    @step("procurationCreateClub: CreditPay")
    def create_call(self, c):
        c.v["cid"] = c.w.call_club("create", (UID[c.p], c.v["friends"]), self.call_deadline(c))
        c.pc = "procurationCreateClub: answer"

    def club_answer(self, c):
        """The answer of a club API call: ok (status 0), refused (an answer saying so), or
        lost (time-out, transport or HTTP error, unreadable): None while it is on its way."""
        w = c.w
        call = w.call(c.v["cid"])
        if call.status == "applied":
            out = w.choose("answer", ["ok", "lost"] if self.cfg.club_lost else ["ok"])
        elif call.status == "refused":
            out = "refused"
        elif w.now >= call.deadline or (w.now >= self.cfg.max_t and self.cfg.club_lost):
            out = "lost"  # time-out: it never takes effect now
        else:
            return None
        w.calls = [x for x in w.calls if x.cid != call.cid]
        c.v.pop("cid")
        c.v.pop("call_lease", None)
        w.note(f"answer={out}")
        return out, call.result

    @step("procurationCreateClub: answer")
    def create_answer(self, c):
        a = self.club_answer(c)
        if a is None:
            return "blocked"
        out, ids = a
        if out == "ok" and ids:
            # count == friendsNum: ClumSyntagmaGroup(gdata[0].id, cclubIds[0], ...)
            self.clum_start(c, ids[0], fenced=True, ret="leaderClubs: UpdateRealtionMember")
        else:
            c.v["msg"] = "create failed"  # rsp_.Msg = created.msg; status stays 0
            c.pc = "leaderClubs: UpdateRealtionMember"

    @step("leaderClubs: UpdateRealtionMember")
    def leader_flag(self, c):
        if self.flag_leader(c):
            c.pc = "finishRelation: FinishRealtionMember"

    # ---- memberClubs ------------------------------------------------------------------------
    def read_pending_for_member(self, c):
        v = c.w.read(c.node, causal=self.member_reads_causal())
        rows = sorted((k[1], r) for k, r in v.items() if k[0] == "pend" and r.member == c.p)
        return tuple((r.newclub, r.leader) for _, r in rows if r.newclub)

    def member_reads_causal(self):
        return False

    @step("memberClubs: GetGroupClub")
    def member_pending(self, c):
        groups = self.read_pending_for_member(c)
        memberships = sum(1 for m, _ in c.w.members if m == UID[c.p])
        groups = groups[:max(0, 5 - memberships)]
        c.v["groups"] = groups
        c.v["k"] = 0
        c.pc = "memberClubs: MayCall" if groups else "finishRelation: FinishRealtionMember"

    def renew(self, c):
        """ClaimSteps::MayCall -> Claim::Renew."""
        lease = c.w.now + self.cfg.lease
        c.v["call_lease"] = lease
        return self.own_write(c, lambda r: r._replace(lease=lease), lambda r: True)

    @step("memberClubs: MayCall")
    def member_may_call(self, c):
        if not self.renew(c):
            c.answer(100, "claim lost")
            return
        c.pc = "memberClubs: clomJoinGroup"

    @step("memberClubs: clomJoinGroup")
    def member_join(self, c):
        club = c.v["groups"][c.v["k"]][0]
        c.v["cid"] = c.w.call_club("join", (UID[c.p], club), self.call_deadline(c))
        c.pc = "memberClubs: clomJoinGroup answer"

    @step("memberClubs: clomJoinGroup answer")
    def member_join_answer(self, c):
        a = self.club_answer(c)
        if a is None:
            return "blocked"
        if a[0] == "ok":
            c.pc = "memberClubs: UpdateRealtionMember"
        else:
            if a[0] == "refused":
                c.w.refused_joins.add((UID[c.p], c.v["groups"][c.v["k"]][0]))
            self.member_next(c)

    def member_next(self, c):
        c.v["k"] += 1
        if c.v["k"] < len(c.v["groups"]):
            c.pc = "memberClubs: MayCall"
        else:
            c.pc = "finishRelation: FinishRealtionMember"

    @step("memberClubs: UpdateRealtionMember")
    def member_flag(self, c):
        leaders = tuple(l for _, l in c.v["groups"])

        def upd(v):
            rel = v.get(("rel", c.p))
            if rel and rel.userid == UID[c.p]:
                return {("rel", c.p): rel._replace(joinflag=1, joined=leaders)}, 1
            return {}, 0
        if self.fenced(c, c.p, upd, txn=False)[0] != "ok":
            c.answer(100, "更新标识失败code：-03")
            return
        self.member_next(c)

    # ---- the end of the route -----------------------------------------------------------------
    def finish_sets(self, rel):
        # kFinishMemberSql: "set joinflag = 1, joined_leaderid = ?" with ''
        return rel._replace(joinflag=1, joined=())

    @step("finishRelation: FinishRealtionMember")
    def finish_relation(self, c):
        def upd(v):
            rel = v.get(("rel", c.p))
            if rel:
                return {("rel", c.p): self.finish_sets(rel)}, 1
            return {}, 0
        res = self.fenced(c, c.p, upd, txn=False)
        if res[0] == "ok" and res[1] == 0:
            rel = c.w.read(c.node, causal=True).get(("rel", c.p))
            res = ("ok",) if rel and rel.joinflag else ("error",)
        if res[0] != "ok":
            c.answer(100, "更新标识失败code：-04")
            return
        c.pc = "Claim::Finish"

    @step("Claim::Finish")
    def finish(self, c):
        c.v.pop("renew", None)
        last = "unknown" if c.v["cstate"] in ("unknown", "grant_sent") else "done"
        now = c.w.now
        self.own_write(c, lambda r: r._replace(state="done" if r.state == "granted" else last,
                                               lease=now),
                       lambda r: r.state in (last, "done"))
        c.answer(0, "paired" if c.v.get("c_paired") else c.v.get("msg", "done"))

    # ==== ClumSyntagmaGroup (club_migration.cpp) ============================================
    def clum_start(self, c, newclub, fenced, ret):
        c.v.update(c_club=newclub, c_fenced=fenced, c_ret=ret, c_msg="")
        c.pc = "ClumSyntagmaGroup: SelectRealtionMember(member)"

    def clum_write(self, c, step):
        """steps.Write/Apply: fenced by the leader's claim in the migration, plain in the
        pairing route."""
        if c.v["c_fenced"]:
            return self.fenced(c, L, step, txn=False)
        return self.plain_write(c, step)

    def clum_return(self, c, msg=""):
        if msg:
            c.v["c_msg"] = msg
        c.pc = c.v["c_ret"]

    def clum_stop(self, c, res, msg):
        """A failed step: the message is ClumSyntagmaGroup's result (ignored by the migration);
        a lost claim stops the request."""
        if res[0] == "lost":
            c.answer(100, "claim lost")
        else:
            self.clum_return(c, msg)

    @step("ClumSyntagmaGroup: SelectRealtionMember(member)")
    def clum_read_member(self, c):
        rel = c.w.read(c.node).get(("rel", M))
        if rel and L not in rel.joined:
            c.v["c_joined"] = rel.joined
            c.pc = "ClumSyntagmaGroup: MayCall" if c.v["c_fenced"] else \
                "ClumSyntagmaGroup: clomJoinGroup"
        else:
            c.pc = "ClumSyntagmaGroup: GetGroupClub"

    @step("ClumSyntagmaGroup: GetGroupClub")
    def clum_pending(self, c):
        v = c.w.read(c.node)
        if any(k[0] == "pend" and r.member == M and r.leader == L for k, r in v.items()):
            c.pc = "ClumSyntagmaGroup: SelectRealtionMember(leader)"
        else:
            c.pc = "ClumSyntagmaGroup: InsertRealtionClub"

    def insert_pending(self, c):
        key = ("pend", c.w.next_id(0))
        row = Pending(M, L, PARTNER_CLUB, c.v["c_club"])
        return lambda v: ({key: row}, 1)

    @step("ClumSyntagmaGroup: InsertRealtionClub")
    def clum_insert_pending(self, c):
        res = self.clum_write(c, self.insert_pending(c))
        if res[0] != "ok":
            self.clum_stop(c, res, "未同步数据操作有误")
            return
        c.pc = "ClumSyntagmaGroup: SelectRealtionMember(leader)"

    @step("ClumSyntagmaGroup: MayCall")
    def clum_may_call(self, c):
        if not self.renew(c):
            c.answer(100, "claim lost")
            return
        c.pc = "ClumSyntagmaGroup: clomJoinGroup"

    @step("ClumSyntagmaGroup: clomJoinGroup")
    def clum_join(self, c):
        c.v["cid"] = c.w.call_club("join", (UID[M], c.v["c_club"]), self.call_deadline(c))
        c.pc = "ClumSyntagmaGroup: clomJoinGroup answer"

    @step("ClumSyntagmaGroup: clomJoinGroup answer")
    def clum_join_answer(self, c):
        a = self.club_answer(c)
        if a is None:
            return "blocked"
        if a[0] == "ok":
            c.pc = "ClumSyntagmaGroup: UpdateRealtionMember"
        else:
            if a[0] == "refused":
                c.w.refused_joins.add((UID[M], c.v["c_club"]))
            c.pc = "ClumSyntagmaGroup: SelectRealtionMember(leader)"

    @step("ClumSyntagmaGroup: UpdateRealtionMember")
    def clum_mark(self, c):
        joined = c.v.pop("c_joined") + (L,)

        def upd(v):
            rel = v.get(("rel", M))
            if rel and rel.userid == UID[M]:
                return {("rel", M): rel._replace(joinflag=1, joined=joined)}, 1
            return {}, 0
        res = self.clum_write(c, upd)
        if res[0] != "ok":
            self.clum_stop(c, res, "更新标识失败code：-03")
            return
        c.pc = "ClumSyntagmaGroup: SelectRealtionMember(leader)"

    @step("ClumSyntagmaGroup: SelectRealtionMember(leader)")
    def clum_read_leader(self, c):
        rel = c.w.read(c.node).get(("rel", L))
        c.v["c_sync"] = rel.sync if rel else ()
        c.pc = "ClumSyntagmaGroup: UpdateJoinClubId"

    @step("ClumSyntagmaGroup: UpdateJoinClubId")
    def clum_sync_club(self, c):
        sync = c.v.pop("c_sync") + (PARTNER_CLUB,)

        def upd(v):
            rel = v.get(("rel", L))
            if rel and rel.userid == UID[L]:
                return {("rel", L): rel._replace(sync=sync)}, 1
            return {}, 0
        res = self.clum_write(c, upd)
        if res[0] != "ok":
            self.clum_stop(c, res, "更新同步老亲友圈ID失败code：-04")
            return
        c.v["c_paired"] = 1
        self.clum_return(c)

    # ==== ProcSyntagma (proc_syntagma.cpp) ==================================================
    def pair_begin(self):
        return "ProcSyntagma: mayMigrate"

    @step("ProcSyntagma: mayMigrate")
    def pair_may(self, c):
        # GetMemberClubDataAll(caller) and GetApChOuClub: the caller's relation row, his clubs.
        managed = c.w.managed(UID[L])
        rel = c.w.read(c.node, causal=self.member_reads_causal()).get(("rel", L))
        if not managed or not rel or rel.userid != UID[L]:
            c.answer(0, "无权操作该亲友圈")
            return
        self.clum_start(c, managed[0], fenced=self.pair_fenced(), ret="ProcSyntagma: answer")

    def pair_fenced(self):
        return False

    @step("ProcSyntagma: answer")
    def pair_answer(self, c):
        c.answer(0, c.v["c_msg"] or "done")
        if c.v.get("c_paired"):
            c.ans = (0, "paired")

    # ==== the operator =========================================================================
    def operator_actions(self, w):
        """`claims resolve` on a quiet claim whose grant is unknown (verdict from the prop
        server's records), and the runbook's clearing of clubs_sent when the club database
        shows no club was made."""
        acts = []
        quiet = self.cfg.lease + self.cfg.prop_timeout + self.cfg.margin
        fresh = w.fresh()
        for p in (L, M):
            row = fresh.get(("claim", p))
            if not row or row.lease > w.now or w.now - row.updated < quiet:
                continue
            if row.state in ("unknown", "grant_sent"):
                acts.append((f"operator: claims resolve {p}", self.resolve_grant, p))
            if p == L and row.clubs_sent >= 0 and row.state != "done" and \
                    len(w.managed(UID[L])) == row.clubs_sent:
                acts.append((f"operator: clear clubs_sent {p}", self.clear_clubs_sent, p))
        return acts

    def resolve_grant(self, w, p):
        verdict = "granted" if w.grants.get(UID[p], 0) else "refused"
        w.note(f"verdict={verdict}")
        w.read(0, causal=True)
        w.write(0, lambda v: ({("claim", p): v[("claim", p)]._replace(
            state=verdict, owner=OPERATOR, lease=w.now, updated=w.now)}, True))

    def clear_clubs_sent(self, w, p):
        w.read(0, causal=True)
        w.write(0, lambda v: ({("claim", p): v[("claim", p)]._replace(
            clubs_sent=-1, updated=w.now)}, True))

    # ==== what the invariants need to know ======================================================
    def visible(self, fresh, p):
        """An operator sees the migration of `p` as not finished."""
        row = fresh.get(("claim", p))
        return bool(row and row.state != "done")

    def join_in_doubt(self, fresh, member, club):
        return False
