"""The mended protocol: the old steps with the changes of the club branch (claim.cpp,
claim_steps.cpp, relation.cpp, club_migration.cpp, qv_open_prop.cpp, proc_syntagma.cpp). Steps
whose names are new here are named after the functions and statements that make them."""
from steps_old import OldProtocol
from world import L, M, UID, PARTNER_CLUB, Claim, Conflict, Rel


def join_call(member_uid, club):
    return f"join {member_uid} {club}"


class NewProtocol(OldProtocol):
    name = "new"

    # ==== the claim ========================================================================
    def lease_ok_for_owner_write(self, row, now):
        # Claim::ownWrite: "... AND owner = ? AND lease_until > NOW(3)"
        return row.lease > now

    def renewal_may_extend(self, row, now):
        return row.lease > now

    def takeover_matches(self, row, seen, now):
        # "... AND lease_until <= NOW(3) AND lease_until = ? AND updated_at = ? AND
        # IFNULL(clubs_sent,-1) = ?": the row must still be the one read.
        return (row.owner == seen.owner and row.state == seen.state and row.lease <= now and
                row.lease == seen.lease and row.updated == seen.updated and
                row.clubs_sent == seen.clubs_sent)

    def won(self, c, row, inflight):
        super().won(c, row, inflight)
        # ClaimSteps: an inherited club call is checked before it is made again (Resumes).
        c.v.update(found_call=row.call, inh_open=1 if row.call else 0, own_open=0)
        if c.r.kind == "pair":
            self.clum_start(c, c.v.pop("pair_club"), fenced=True, ret="Claim::Release")

    @OldProtocol.step("Claim::Take: INSERT qv_migration_claim")
    def take_insert(self, c):
        """A migration with a grant due first inserts its claim already grant_sent, with the
        award and GUID, through the routine qv_claim_fresh: a plain (non-locking, possibly
        stale) read of the relation row, then the insert; a relation row means the plain insert
        follows (a second statement), a claim row the usual read."""
        if c.r.kind != "mig" or not self.cfg.award.get(c.p, 0) or c.v.get("tried_fresh"):
            return super().take_insert(c)
        c.v["tried_fresh"] = 1
        if ("rel", c.p) in c.w.read(c.node):
            return  # the plain insert, next
        c.pc = "qv_claim_fresh: INSERT VALUES"

    @OldProtocol.step("qv_claim_fresh: INSERT VALUES")
    def take_insert_fresh(self, c):
        guid, lease = c.w.next_id(2), c.w.now + self.cfg.lease
        claim = Claim("grant_sent", c.me, lease, c.w.now, -1, 0, guid)

        def fn(v):
            if ("claim", c.p) in v:
                return {}, "dup"
            return {("claim", c.p): claim}, "ok"
        res = c.w.write(c.node, fn)
        if res == "ok":
            # Claim::Fresh: no relation row to read, the grant recorded.
            c.v.update(cstate="grant_sent", clubs_sent=-1, renew=1, guid=guid, grant_lease=lease,
                       fresh=1, rel_uid=0, joinflag=0, found_call="", inh_open=0, own_open=0)
            c.pc = "grant: Client::Send"
        else:
            c.pc = "Claim::Take: ReadClaim"

    @OldProtocol.step("grant: Claim::Outcome")
    def outcome(self, c):
        # recordOrDefer: a fresh claim's outcome goes with the relation row (same fence).
        if c.v.get("fresh") and c.v["outcome"] in ("applied", "unknown"):
            out = {"applied": "granted", "unknown": "unknown"}[c.v.pop("outcome")]
            c.v.update(defer=out, cstate=out)
            self.after_grant(c)
            return
        super().outcome(c)

    @OldProtocol.step("insertRelation: Fenced INSERT hld_realtion_member")
    def insert_relation(self, c):
        """insertByRoutine: CALL qv_insert_relation: in one transaction the fence, which also
        records the deferred outcome (grant_sent -> outcome), and the relation row. 'lost',
        a 1062 or an error: the outcome is recorded on its own (Claim::Outcome), then the long
        way (a lost claim stops)."""
        if not c.v.pop("fresh", None):
            return super().insert_relation(c)
        defer, now, w = c.v.get("defer"), c.w.now, c.w

        def fn(v):
            row = v.get(("claim", c.p))
            if not (row and row.owner == c.me and row.lease > now):
                return {}, "lost"
            if ("rel", c.p) in v:
                return {}, "dup"
            claim = row._replace(updated=now)
            if defer and row.state == "grant_sent":
                claim = claim._replace(state=defer)
            return {("rel", c.p): Rel(UID[c.p], 0, (c.p,), ()), ("claim", c.p): claim}, "ok"
        try:
            res = w.write(c.node, fn, txn=True, may_fail=True)
        except Conflict:
            res = "error"
        if res == "ok":
            c.v.pop("defer", None)
            self.club_steps(c)
        elif defer:
            c.v["then"] = "lost" if res == "lost" else "insert"
            c.pc = "insertRelation: Claim::Outcome"
        elif res == "lost":
            c.answer(100, "claim lost")

    @OldProtocol.step("insertRelation: Claim::Outcome")
    def insert_outcome(self, c):
        out, then = c.v.pop("defer"), c.v.pop("then")
        self.record_outcome(c, out)
        if then == "lost":
            c.answer(100, "claim lost")
        else:
            c.pc = "insertRelation: Fenced INSERT hld_realtion_member"

    def renew(self, c):
        """ClaimSteps::MayCall: no renewal while the lease the last fence or renewal took still
        covers the call's whole time-out (and a margin)."""
        lease_by = c.v.get("lease_by")
        if lease_by is not None and c.w.now + self.cfg.http_timeout < lease_by:
            c.v["call_lease"] = lease_by
            return True
        ok = super().renew(c)
        if ok:
            c.v["lease_by"] = c.v["call_lease"]
        return ok

    @OldProtocol.step("leaderClubs: Claim::ClubsSent")
    def clubs_sent(self, c):
        super().clubs_sent(c)
        if "call_lease" in c.v:
            c.v["lease_by"] = c.v["call_lease"]

    def own_write_ending(self, c, change):
        """ownWrite with endsLease: the write lets the lease go, so the read-back may find it
        over (Finish, Release)."""
        w, now = c.w, c.w.now

        def fn(v):
            row = v.get(("claim", c.p))
            if row and row.owner == c.me and row.lease > now:
                return {("claim", c.p): change(row)._replace(updated=now)}, True
            return {}, False
        if w.write(c.node, fn):
            return True
        row = w.read(c.node, causal=True).get(("claim", c.p))
        return bool(row and row.owner == c.me)

    def fenced_update(self, c, p, step, call=None):
        """ClaimSteps::Apply -> Claim::FencedUpdate, recording a club call in the same statement
        (or, after this owner's own call, its end)."""
        record = None
        if call:
            record = call
        elif c.v.get("own_open") and not c.v.get("inh_open"):
            record = ""
        # A call about to start takes the lease in the same statement (no renewal after it).
        lease = c.w.now + self.cfg.lease if call else None

        def with_call(v):
            writes, changed = step(v)
            if writes and record is not None:
                row = v[("claim", p)]._replace(call=record)
                writes[("claim", p)] = row._replace(lease=lease) if lease else row
            return writes, changed
        res = self.fenced(c, p, with_call, txn=False, keep_claim_write=True)
        if res[0] == "ok" and record is not None:
            c.v["own_open"] = 1 if (record and res[1] > 0) else 0
        if res[0] == "ok" and lease and res[1] > 0:
            c.v["lease_by"] = lease
        return res

    def fenced(self, c, p, step, txn=True, keep_claim_write=False):
        if not keep_claim_write:
            return super().fenced(c, p, step, txn)
        # The step may write the claim row too (its call column): kept, and touched.
        now, w = c.w.now, c.w

        def fn(v):
            row = v.get(("claim", p))
            if not (row and row.owner == c.me and row.lease > now):
                return {}, ("unfenced",)
            writes, changed = step(v)
            if not writes:
                return {}, ("unfenced",)
            claim = writes.get(("claim", p), row)
            writes[("claim", p)] = claim._replace(updated=now)
            return writes, ("ok", changed)
        try:
            res = w.write(c.node, fn, may_fail=True)
        except Conflict:
            return ("error",)
        if res[0] != "unfenced":
            return res
        row = w.read(c.node, causal=True).get(("claim", p))
        if row and row.owner == c.me and row.lease > now:
            return ("ok", 0)
        return ("lost",)

    def resumes(self, c, call):
        """ClaimSteps::Resumes: the inherited call is this one; from now on it is ours."""
        if not call or not c.v.get("inh_open") or c.v.get("found_call") != call:
            return False
        c.v.update(inh_open=0, own_open=1)
        return True

    def call_deadline(self, c):
        # A club call ends by the lease its renewal (or ClubsSent) recorded, so that no
        # take-over can find it still on its way however long the request stood still before
        # it (not in the club branch yet: there the call's time-out starts with the call).
        return min(c.w.now + self.cfg.http_timeout, c.v["call_lease"])

    @OldProtocol.step("grant: Client::Send")
    def send(self, c):
        # grant(): sent only while the prop time-out ends before the lease recorded with
        # grant_sent; else not sent, recorded refused, answered 100.
        if c.w.now + self.cfg.prop_timeout >= c.v["grant_lease"]:
            c.w.note("grant not sent: stood still past the lease")
            c.v["outcome"] = "not_applied"
            c.pc = "grant: Claim::Outcome"
            return
        super().send(c)

    # ==== leaderClubs ========================================================================
    @OldProtocol.step("leaderClubs: GetMemberClubDataAll")
    def leader_managed(self, c):
        super().leader_managed(c)
        if c.pc == "addSyncCount: GetSyncNum":
            c.pc = "addSyncCount: FencedSyncCount"  # no read of the stored count any more
            c.v["stored"] = 0  # InsertSyncCount: the upsert that adds

    @OldProtocol.step("clubsSentBefore: UpdateRealtionMember")
    def clubs_sent_before(self, c):
        c.pc = "finishRelation: FinishRealtionMember"  # the flag is finishRelation's alone

    def sync_count_error_ok(self, c):
        # addSyncCount: an error fails the route ("同步亲友圈失败code：-01").
        if c.pc != "end":
            c.answer(100, "同步亲友圈失败code：-01")
        return False

    @OldProtocol.step("procurationCreateClub: answer")
    def create_answer(self, c):
        a = self.club_answer(c)
        if a is None:
            return "blocked"
        out, ids = a
        if out == "ok":
            if ids:
                self.clum_start(c, ids[0], fenced=True, ret="leaderClubs: paired")
            else:
                c.pc = "finishRelation: FinishRealtionMember"
        elif out == "refused":
            c.pc = "clubsNotCreated: Claim::ClubsNotSent"
        else:
            c.answer(100, "同步亲友圈失败code：-01")  # outcome unknown: clubs_sent stays

    @OldProtocol.step("clubsNotCreated: Claim::ClubsNotSent")
    def clubs_not_sent(self, c):
        if self.own_write(c, lambda r: r._replace(clubs_sent=-1), lambda r: r.clubs_sent < 0):
            c.answer(100, "club API refused")
        else:
            c.answer(100, "claim lost")

    @OldProtocol.step("leaderClubs: paired")
    def leader_paired(self, c):
        # ClumSyntagmaGroup's message fails the route; the row stays unfinished.
        if c.v["c_msg"]:
            c.answer(100, c.v["c_msg"])
        else:
            c.pc = "finishRelation: FinishRealtionMember"

    # ==== memberClubs ==========================================================================
    def member_reads_causal(self):
        return True  # GetGroupClub(false, steps): through the claim's store

    @OldProtocol.step("memberClubs: GetGroupClub")
    def member_pending(self, c):
        groups = self.read_pending_for_member(c)
        mine = {club for m, club in c.w.members if m == UID[c.p]}  # GetOurClubData
        groups = tuple(g for g in groups if g[0] not in mine)
        groups = groups[:max(0, 5 - len(mine))]
        c.v.update(groups=groups, k=0, recorded=())
        c.pc = "memberClubs: RecordJoin" if groups else "finishRelation: FinishRealtionMember"

    def record_join(self, c, member_p, leader, call, p):
        def upd(v):
            rel = v.get(("rel", member_p))
            if rel and leader not in rel.joined:
                return {("rel", member_p): rel._replace(joined=rel.joined + (leader,))}, 1
            return {}, 0
        return self.fenced_update(c, p, upd, call=call)

    def unrecord_join(self, c, member_p, leader, p):
        def upd(v):
            rel = v.get(("rel", member_p))
            if rel and leader in rel.joined:
                return {("rel", member_p): rel._replace(
                    joined=tuple(x for x in rel.joined if x != leader))}, 1
            return {}, 0
        return self.fenced_update(c, p, upd)

    @OldProtocol.step("memberClubs: RecordJoin")
    def member_record(self, c):
        club, leader = c.v["groups"][c.v["k"]]
        if leader in c.v["recorded"]:
            c.pc = "memberClubs: MayCall"
            return
        call = join_call(UID[c.p], club)
        res = self.record_join(c, c.p, leader, call, c.p)
        if res[0] != "ok":
            c.answer(100, "claim lost" if res[0] == "lost" else "更新标识失败code：-03")
            return
        if res[1] == 0 and not self.resumes(c, call):
            self.member_next_new(c)  # recorded by the leader's pairing, which joins him
            return
        c.v["recorded"] = c.v["recorded"] + (leader,)
        c.pc = "memberClubs: MayCall"

    def member_next_new(self, c):
        c.v["k"] += 1
        c.pc = ("memberClubs: RecordJoin" if c.v["k"] < len(c.v["groups"])
                else "finishRelation: FinishRealtionMember")

    @OldProtocol.step("memberClubs: clomJoinGroup answer")
    def member_join_answer(self, c):
        a = self.club_answer(c)
        if a is None:
            return "blocked"
        club = c.v["groups"][c.v["k"]][0]
        if a[0] == "ok" or (a[0] != "refused" and (UID[c.p], club) in c.w.members):  # IsMember
            self.member_next_new(c)
            return
        if a[0] != "refused":
            # Unknown and not a member: the record and the call stay (claims list shows the
            # call in doubt); the next owner checks it again (Resumes) before calling.
            c.answer(100, "join outcome unknown")
            return
        c.v["refused"] = 1
        c.pc = "memberClubs: UnrecordJoin"

    @OldProtocol.step("memberClubs: UnrecordJoin")
    def member_unrecord(self, c):
        club, leader = c.v["groups"][c.v["k"]]
        res = self.unrecord_join(c, c.p, leader, c.p)
        if res[0] != "ok":
            c.answer(100, "claim lost" if res[0] == "lost" else "更新标识失败code：-03")
            return
        c.v["recorded"] = tuple(x for x in c.v["recorded"] if x != leader)
        if c.v.pop("refused"):
            c.w.refused_joins.add((UID[c.p], club))
            self.member_next_new(c)
        else:
            c.answer(100, "join outcome unknown, not a member")  # the retry joins him

    # ---- the end of the route ---------------------------------------------------------------
    def finish_sets(self, rel):
        # kFinishMemberSql: "set joinflag = 1" (joined_leaderid kept)
        return rel._replace(joinflag=1)

    @OldProtocol.step("finishRelation: FinishRealtionMember")
    def finish_relation(self, c):
        """Claim::FencedFinish: the flag and the claim's end (done; unknown stays) in one
        statement; nothing matched or an error: the long way."""
        last = "unknown" if c.v["cstate"] in ("unknown", "grant_sent") else "done"
        record = "" if c.v.get("own_open") and not c.v.get("inh_open") else None
        now = c.w.now

        def fn(v):
            row, rel = v.get(("claim", c.p)), v.get(("rel", c.p))
            if not (row and row.owner == c.me and row.lease > now and rel):
                return {}, False
            claim = row._replace(state="done" if row.state == "granted" else last, lease=now,
                                 updated=now)
            if record is not None:
                claim = claim._replace(call=record)
            return {("rel", c.p): self.finish_sets(rel), ("claim", c.p): claim}, True
        try:
            ok = c.w.write(c.node, fn, may_fail=True)
        except Conflict:
            ok = False
        if ok:
            c.v.pop("renew", None)
            c.answer(0, "paired" if c.v.get("c_paired") else "done")
            return
        c.pc = "finishRelation: FinishRealtionMember, the long way"

    @OldProtocol.step("finishRelation: FinishRealtionMember, the long way")
    def finish_relation_long(self, c):
        def upd(v):
            rel = v.get(("rel", c.p))
            return ({("rel", c.p): self.finish_sets(rel)}, 1) if rel else ({}, 0)
        res = self.fenced_update(c, c.p, upd)
        if res[0] == "ok" and res[1] == 0:
            rel = c.w.read(c.node, causal=True).get(("rel", c.p))
            res = ("ok",) if rel and rel.joinflag else ("error",)
        if res[0] != "ok":
            c.answer(100, "claim lost" if res[0] == "lost" else "更新标识失败code：-04")
            return
        c.pc = "Claim::Finish"

    @OldProtocol.step("Claim::Finish")
    def finish(self, c):
        c.v.pop("renew", None)
        last = "unknown" if c.v["cstate"] in ("unknown", "grant_sent") else "done"
        now = c.w.now
        self.own_write_ending(c, lambda r: r._replace(
            state="done" if r.state == "granted" else last, lease=now))
        c.answer(0, "paired" if c.v.get("c_paired") else "done")

    # ==== ClumSyntagmaGroup, always under the leader's claim =====================================
    def clum_write(self, c, step):
        return self.fenced_update(c, L, step)

    @OldProtocol.step("ClumSyntagmaGroup: SelectRealtionMember(member)")
    def clum_read_member(self, c):
        rel = c.w.read(c.node, causal=True).get(("rel", M))  # steps.Read: causal
        if rel and L not in rel.joined:
            c.pc = "ClumSyntagmaGroup: RecordJoin"
        else:
            c.v["c_member_uid"] = rel.userid if rel else 0
            c.pc = "ClumSyntagmaGroup: InsertRealtionClubOnce"

    @OldProtocol.step("ClumSyntagmaGroup: InsertRealtionClubOnce")
    def clum_insert_pending(self, c):
        once = self.insert_pending(c)

        def step(v):
            if any(k[0] == "pend" and r.member == M and r.leader == L for k, r in v.items()):
                return {}, 0  # "... WHERE NOT EXISTS (SELECT 1 FROM hld_realtion_club ...)"
            return once(v)
        res = self.fenced(c, L, step)  # ClaimSteps::Write -> Claim::Fenced
        if res[0] != "ok":
            self.clum_stop(c, res, "未同步数据操作有误")
            return
        if c.v.pop("c_member_uid"):
            c.pc = "ClumSyntagmaGroup: AppendSyncClubId"
        else:
            c.pc = "ClumSyntagmaGroup: SelectRealtionMember(member) again"

    @OldProtocol.step("ClumSyntagmaGroup: SelectRealtionMember(member) again")
    def clum_read_member_again(self, c):
        rel = c.w.read(c.node, causal=True).get(("rel", M))
        c.pc = ("ClumSyntagmaGroup: RecordJoin" if rel and L not in rel.joined
                else "ClumSyntagmaGroup: AppendSyncClubId")

    @OldProtocol.step("ClumSyntagmaGroup: RecordJoin")
    def clum_record(self, c):
        call = join_call(UID[M], c.v["c_club"])
        res = self.record_join(c, M, L, call, L)
        if res[0] != "ok":
            self.clum_stop(c, res, "更新标识失败code：-03")
            return
        if res[1] == 0 and (not self.resumes(c, call) or (UID[M], c.v["c_club"]) in c.w.members):
            c.pc = "ClumSyntagmaGroup: AppendSyncClubId"
            return
        c.pc = "ClumSyntagmaGroup: MayCall"

    @OldProtocol.step("ClumSyntagmaGroup: clomJoinGroup answer")
    def clum_join_answer(self, c):
        a = self.club_answer(c)
        if a is None:
            return "blocked"
        if a[0] == "ok" or (a[0] != "refused" and (UID[M], c.v["c_club"]) in c.w.members):
            c.pc = "ClumSyntagmaGroup: AppendSyncClubId"
            return
        if a[0] != "refused":
            self.clum_return(c, "join outcome unknown")  # record and call stay, as above
            return
        c.v["c_refused"] = 1
        c.pc = "ClumSyntagmaGroup: UnrecordJoin"

    @OldProtocol.step("ClumSyntagmaGroup: UnrecordJoin")
    def clum_unrecord(self, c):
        res = self.unrecord_join(c, M, L, L)
        if res[0] != "ok":
            self.clum_stop(c, res, "更新标识失败code：-03")
            return
        if c.v.pop("c_refused"):
            c.w.refused_joins.add((UID[M], c.v["c_club"]))
            c.pc = "ClumSyntagmaGroup: AppendSyncClubId"
        else:
            self.clum_return(c, "join outcome unknown")  # the club is left for the retry

    @OldProtocol.step("ClumSyntagmaGroup: AppendSyncClubId")
    def clum_append_sync(self, c):
        # The partner club appended to the leader's sync_club_id in the statement (fenced), no
        # read of the list first; his synced counter (not modelled) moves on in the same one.
        def upd(v):
            rel = v.get(("rel", L))
            if rel and rel.userid == UID[L]:
                return {("rel", L): rel._replace(sync=rel.sync + (PARTNER_CLUB,))}, 1
            return {}, 0
        res = self.clum_write(c, upd)
        if res[0] != "ok":
            self.clum_stop(c, res, "更新同步老亲友圈ID失败code：-04")
            return
        c.v["c_paired"] = 1
        self.clum_return(c)

    # ==== ProcSyntagma: pairUnderClaim ============================================================
    def pair_fenced(self):
        return True

    @OldProtocol.step("ProcSyntagma: mayMigrate")
    def pair_may(self, c):
        managed = c.w.managed(UID[L])
        rel = c.w.read(c.node).get(("rel", L))
        if not managed or not rel or rel.userid != UID[L]:
            c.answer(0, "无权操作该亲友圈")
            return
        c.v["pair_club"] = managed[0]
        c.pc = "Claim::Take: INSERT qv_migration_claim"  # pairUnderClaim: Claim::Take

    @OldProtocol.step("Claim::Release")
    def release(self, c):
        if c.v["c_msg"]:  # a failure leaves the claim (and its call in doubt) to the next owner
            c.answer(100, c.v["c_msg"])
            return
        c.v.pop("renew", None)
        now = c.w.now
        self.own_write_ending(c, lambda r: r._replace(lease=now))
        c.answer(0, "paired")

    # ==== what the operator sees ===================================================================
    def visible(self, fresh, p):
        row = fresh.get(("claim", p))
        return bool(row and (row.state != "done" or row.call))

    def join_in_doubt(self, fresh, member, club):
        call = join_call(member, club)
        return any(k[0] == "claim" and row.call == call for k, row in fresh.items())
