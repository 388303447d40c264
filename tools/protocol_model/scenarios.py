"""Named configurations. Each fault scenario is the smallest world in which the old steps
show that fault; the new steps must pass all of them and the default run."""
from dataclasses import dataclass, field, replace

from world import L, M


@dataclass(frozen=True)
class Config:
    name: str = "default"
    fault: str = ""
    expect: str = ""  # the kind of violation this scenario is about (others are not followed)
    # (kind, partner user, cluster node, index of the request that must end first)
    requests: tuple = ()
    preset: tuple = ()  # leader_done, pending, member_done
    award: dict = field(default_factory=dict)  # partner user -> grant (0: nothing to grant)
    nodes: int = 1
    max_t: int = 0  # the clock's bound (leases lapse only if it may advance)
    lease: int = 2
    http_timeout: int = 1  # below the lease, as check-config demands
    prop_timeout: int = 1
    margin: int = 1
    crashes: bool = False
    club_refuse: bool = False
    club_lost: bool = False
    prop_refuse: bool = False
    prop_lost: bool = False
    db_errors: bool = False
    operator: bool = False

    def __hash__(self):
        return hash(self.name)


FAULTS = {
    "fault1": Config(
        name="fault1", expect="leader_no_clubs", fault="a failed club creation is answered as success",
        requests=(("mig", L, 0, None),), club_refuse=True),
    "fault2": Config(
        name="fault2", expect="counter", fault="a failed sync counter write is swallowed",
        requests=(("mig", L, 0, None),), db_errors=True),
    "fault3": Config(
        name="fault3", expect="clubs_twice", fault="a take-over keeps a stale clubs_sent: clubs created twice",
        requests=(("mig", L, 0, None), ("mig", L, 0, None)), max_t=5),
    "fault4": Config(
        name="fault4", expect="join_twice", fault="a member is joined again after a crash",
        requests=(("mig", M, 0, None), ("mig", M, 0, 0)), preset=("leader_done", "pending"),
        crashes=True, max_t=3),
    "fault5": Config(
        name="fault5", expect="join_twice", fault="the pairing route joins without a claim, racing the migration",
        requests=(("mig", L, 0, None), ("pair", L, 0, None)), preset=("member_done",)),
    "fault6": Config(
        name="fault6", expect="member_not_joined", fault="a member finished and never joined (check, then act)",
        requests=(("pair", L, 0, None), ("mig", M, 0, None)), preset=("leader_done",)),
    "fault7": Config(
        name="fault7", expect="join_twice", fault="the final flag clears joined_leaderid: joined again",
        requests=(("mig", M, 0, None), ("pair", L, 0, 0)), preset=("leader_done", "pending")),
    "fault8": Config(
        name="fault8", expect="grant_twice", fault="a grant frame leaves after its lease; resolved refused: 2 grants",
        requests=(("mig", M, 0, None), ("mig", M, 0, None)), award={M: 1},
        operator=True, max_t=5),
}

# The default world: the leader and his member migrating on two nodes whose write sets
# arrive late, with crashes, refused and lost club answers and lost prop answers (the clock,
# renewals and the operator are the fault scenarios' business). Larger worlds: --requests,
# --depth, --nodes.
FULL_REQUESTS = (("mig", L, 0, None), ("mig", M, 1, None), ("pair", L, 1, None),
                 ("mig", L, 1, 0), ("mig", M, 0, 1))
DEFAULT = Config(
    name="default", requests=FULL_REQUESTS[:2], award={M: 1}, nodes=2, max_t=0,
    crashes=True, club_refuse=True, club_lost=True, prop_lost=True)


def default(requests=None, depth=None, nodes=None):
    cfg = DEFAULT
    if requests:
        cfg = replace(cfg, requests=FULL_REQUESTS[:requests])
    if depth is not None:
        cfg = replace(cfg, max_t=depth)
    if nodes:
        cfg = replace(cfg, nodes=nodes)
    return cfg
