"""The players of a fault run and the game clients that migrate them.

A scenario is drawn from the seed: leaders with one to four open partner clubs (and now and
then a closed one, which nothing carries over), members in clubs of one to three different
leaders (never two clubs of one leader: a member joins one club per leader), everyone with
room cards so that every migration grants. The clients call the service as a game client
does: one request, and on a transport error, an HTTP error or a non-zero status a few more
after growing pauses, each to an instance picked at random.
"""
import json
import random
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

CHANNEL = "jinzhou"
PATH = "7/3/1.0.2/210000"  # app id, channel id, client version, region
REQUEST_TIMEOUT = 15  # longer than the service's 10 s wait for a busy claim


def scenario(seed, leaders, members):
    rng = random.Random(f"players-{seed}")
    players = []
    club_id = 810000
    for n in range(leaders):
        p = {"role": "leader", "partner": 310001 + n, "user": 710001 + n,
             "roomcard": rng.randint(1, 200), "diamond": rng.randint(0, 100), "clubs": []}
        for _ in range(rng.choice([1, 2, 3, 3, 4])):
            club_id += 1
            p["clubs"].append({"id": club_id, "card": rng.randint(0, 30)})
        if rng.random() < 0.2:
            club_id += 1
            p["closed_club"] = club_id
        players.append(p)
    leader_list = list(players)
    for n in range(members):
        p = {"role": "member", "partner": 320001 + n, "user": 720001 + n,
             "roomcard": rng.randint(1, 50), "diamond": rng.randint(0, 20), "memberships": []}
        for leader in rng.sample(leader_list, rng.randint(1, min(3, len(leader_list)))):
            club = rng.choice(leader["clubs"])
            p["memberships"].append({"club": club["id"], "leader": leader["partner"]})
        players.append(p)
    for p in players:
        p["token"] = "%032x" % rng.getrandbits(128)
        p["name"] = f"p{p['partner']}"
        cards = sum(c["card"] for c in p.get("clubs", []))
        # Room cards and club cards at convert_card 1, diamonds at convert_ratio 1.
        p["award"] = p["roomcard"] + cards + p["diamond"]
    return players


def region_sql(players):
    db = f"procurat_region_{CHANNEL}"
    users, clubs, members = [], [], []
    for p in players:
        users.append(f"({p['partner']},'{p['name']}','http://img.example/{p['partner']}.png',"
                     f"{p['diamond']},{p['roomcard']},{1 + p['partner'] % 2})")
        for c in p.get("clubs", []):
            clubs.append(f"({c['id']},'club {c['id']}',{c['card']},{p['partner']},0)")
            members.append(f"({p['partner']},{c['id']},100,0)")
        if "closed_club" in p:
            clubs.append(f"({p['closed_club']},'closed {p['closed_club']}',5,{p['partner']},1)")
        for m in p.get("memberships", []):
            members.append(f"({p['partner']},{m['club']},1,0)")
    return "\n".join([
        f"INSERT INTO {db}.`user`(user_id,username,avatarurl,diamond,roomcard,sex) VALUES "
        + ",".join(users) + ";",
        f"INSERT INTO {db}.club(club_id,name,card,creater,status) VALUES " + ",".join(clubs) + ";",
        f"INSERT INTO {db}.club_member(user_id,club_id,identify,isGray) VALUES "
        + ",".join(members) + ";", ""])


def users_json(players):
    return json.dumps({"app_id": "1001", "auth_key": "devstack-patron-key", "users": [
        {"id": p["user"], "token": p["token"], "username": p["name"], "nick": p["name"],
         "appid": 7, "channelid": 3} for p in players]}, indent=1)


class OpLog:
    """Every request the clients made, one JSON line each."""

    def __init__(self, path, start):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.start = start
        self.phase = "faults"

    def write(self, rec):
        rec["t"] = round(time.monotonic() - self.start, 3)
        rec["phase"] = self.phase
        with self.lock:
            self.file.write(json.dumps(rec, ensure_ascii=False) + "\n")
            self.file.flush()


class Client:
    """A game client of one player. Requests go to an instance picked at random."""

    def __init__(self, player, ports, log, rng, stop):
        self.p, self.ports, self.log, self.rng, self.stop = player, ports, log, rng, stop

    def post(self, route, fields):
        port = self.rng.choice(self.ports)
        fields = dict(fields, userid=self.p["user"], token=self.p["token"])
        body = urllib.parse.urlencode(fields).encode()
        url = f"http://127.0.0.1:{port}/new_procuration/{route}/{PATH}"
        rec = {"route": route, "partner": self.p["partner"], "user": self.p["user"], "port": port}
        began = time.monotonic()
        answer = None
        try:
            with urllib.request.urlopen(urllib.request.Request(url, data=body),
                                        timeout=REQUEST_TIMEOUT) as r:
                rec["http"] = r.status
                answer = json.loads(r.read().decode("utf-8"))
        except urllib.error.HTTPError as e:
            rec["http"] = e.code
        except (OSError, ValueError) as e:  # refused, reset, time-out, unreadable
            rec["err"] = type(e).__name__ + ": " + str(e)[:120]
        rec["ms"] = int((time.monotonic() - began) * 1000)
        if answer is not None:
            rec["status"] = answer.get("status")
            rec["msg"] = answer.get("msg")
            if route == "procsyntagma":
                rec["syntdata"] = fields.get("syntdata")
        self.log.write(rec)
        if rec.get("http") == 200 and answer is not None and str(answer.get("status")) == "0":
            return answer
        return None

    def retrying(self, route, fields, attempts, pause):
        for attempt in range(attempts):
            answer = self.post(route, fields)
            if answer is not None:
                return answer
            if attempt + 1 < attempts and not self.stop.is_set():
                time.sleep(min(pause * (2 ** attempt), 4) * (0.5 + self.rng.random()))
            elif self.stop.is_set():
                break
        return None

    def migrate(self, attempts, pause):
        return self.retrying("qvopenprop", {
            "channelname": CHANNEL, "wb_userid": self.p["partner"], "username": self.p["name"],
            "avatarurl": f"http://img.example/{self.p['partner']}.png"}, attempts, pause)

    def pair(self, attempts, pause):
        """A leader pairs every partner club still listed; True when none is left."""
        order = [c["id"] for c in self.p["clubs"]]
        for _ in range(3):
            listed = self.retrying("unprocclubid", {"channelname": CHANNEL}, attempts, pause)
            if listed is None:
                return False
            left = sorted(int(c["id"]) for c in (listed.get("odata") or []))
            managed = sorted(int(x) for x in (listed.get("xdata") or []))
            if not left:
                return True
            if not managed:
                return False
            for old in left:
                # The same pairing on every device and retry.
                new = managed[order.index(old) % len(managed)] if old in order else managed[0]
                item = [{"channelname": CHANNEL, "oldgroupid": str(old), "newgroupid": new,
                         "puserid": self.p["partner"]}]
                self.retrying("procsyntagma", {"syntdata": json.dumps(item)}, attempts, pause)
                if self.stop.is_set():
                    return False
        return False

    def play(self, attempts, pause):
        """The whole story of the player; True when it ended without anything left."""
        if self.migrate(attempts, pause) is None:
            return False
        if self.p["role"] == "leader":
            return self.pair(attempts, pause)
        return True
