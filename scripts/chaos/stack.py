"""The processes of a fault run: the Galera cluster, the stand-ins, the relay and three
service instances, each instance on its own node and reaching its node, the prop server and
the club API through links of the relay. Everything on 127.0.0.1; everything started here is
stopped here, by process id."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

GALERA_BASE = 3600
INSTANCE_PORTS = range(9400, 9500)
RELAY_PORTS = range(9500, 9600)
LEASE_MS = 8000
HTTP_TIMEOUT_S = 3  # club API calls; below the lease
PROP_TIMEOUT_S = 3


def free_ports(candidates, n, taken=()):
    found = []
    for port in candidates:
        if port in taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        found.append(port)
        if len(found) == n:
            return found
    raise RuntimeError(f"not {n} free ports in {candidates}")


def wait_line(path, prefix, proc, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if line.startswith(prefix):
                        return line.strip()
        except FileNotFoundError:
            pass
        if proc is not None and proc.poll() is not None:
            return None
        time.sleep(0.1)
    return None


class Stack:
    def __init__(self, root, build, run_dir, say):
        self.root, self.dir, self.say = root, run_dir, say
        self.bin = build
        self.logdir = os.path.join(run_dir, "log")
        os.makedirs(self.logdir, exist_ok=True)
        self.galera_dir = os.path.join(run_dir, "galera")
        self.procs = {}  # name -> Popen
        self.instances = {}  # n -> {"port", "admin", "config", "log"}
        self.nodes_down = set()

    # --- the cluster -------------------------------------------------------------------
    def galera(self, *args, check=True):
        r = subprocess.run(["bash", os.path.join(self.root, "scripts/galera.sh"), args[0],
                            self.galera_dir, *map(str, args[1:])],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"galera.sh {' '.join(map(str, args))}: {r.stdout[-800:]}")
        return r

    def sql(self, statements, node=1, check=True):
        r = subprocess.run(["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{GALERA_BASE + node - 1}",
                            "-uprocurat", "-pprocurat", "-N", "-B", "--default-character-set=utf8mb4"],
                           input=statements, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"mariadb: {r.stderr.strip()[:500]}")
        return r.stdout

    def kill_node(self, n):
        self.galera("kill9", n)
        self.nodes_down.add(n)

    def rejoin_node(self, n):
        r = self.galera("rejoin", n, check=False)
        if r.returncode == 0:
            self.nodes_down.discard(n)
            return True
        self.say(f"node{n} rejoin failed: {r.stdout.strip()[-300:]}")
        return False

    # --- stand-ins and relay -----------------------------------------------------------
    def start_stand_in(self, name, args, stdin=None):
        out = os.path.join(self.logdir, f"{name}.out")
        err = open(os.path.join(self.logdir, f"{name}.err"), "ab")
        p = subprocess.Popen([os.path.join(self.bin, "tools/devstack", f"devstack_{name}"),
                              "--port", "0", *args], stdin=stdin or subprocess.DEVNULL,
                             stdout=open(out, "wb"), stderr=err, start_new_session=True)
        self.procs[name] = p
        line = wait_line(out, "port=", p, 15)
        if not line:
            raise RuntimeError(f"stand-in {name} did not start (see {self.logdir})")
        return int(line.split("=")[1])

    def start_peers(self, users_file):
        self.prop_port = self.start_stand_in(
            "prop_server", ["--ledger", os.path.join(self.dir, "prop.ledger")],
            stdin=subprocess.PIPE)
        self.user_port = self.start_stand_in("user_service", ["--users", users_file])
        self.club_port = self.start_stand_in("club_api", [
            "--db-host", "127.0.0.1", "--db-port", str(GALERA_BASE), "--db-user", "procurat",
            "--db-password", "procurat", "--db-schema", "procurat_club",
            "--ledger", os.path.join(self.dir, "club.ledger")])

    def prop_command(self, line):
        p = self.procs["prop_server"]
        p.stdin.write((line + "\n").encode())
        p.stdin.flush()

    def club_control(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.club_port}{path}",
                                     data=json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=5) as r:
            r.read()

    def start_relay(self):
        ports = free_ports(RELAY_PORTS, 10)
        self.relay_control = ports[0]
        self.links = {}
        specs = []
        k = 1
        for n in (1, 2, 3):
            for kind, target in (("db", GALERA_BASE + n - 1), ("prop", self.prop_port),
                                 ("club", self.club_port)):
                name = f"{kind}{n}"
                self.links[name] = ports[k]
                specs.append(f"{name}={ports[k]}:{target}")
                k += 1
        out = os.path.join(self.logdir, "relay.out")
        p = subprocess.Popen(["python3", os.path.join(self.root, "scripts/chaos/relay.py"),
                              "--control", str(self.relay_control), *specs],
                             stdout=open(out, "wb"), stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs["relay"] = p
        if not wait_line(out, "ready", p, 10):
            raise RuntimeError("relay did not start")

    def relay(self, command):
        with socket.create_connection(("127.0.0.1", self.relay_control), timeout=5) as s:
            s.sendall((command + "\n").encode())
            return s.makefile().readline().strip()

    # --- service instances -------------------------------------------------------------
    def config_text(self, db_port, port, admin, prop_port, club_port, instance):
        schemas = {"mysqlext": "procurat_ext", "mysqlclub": "procurat_club",
                   "mysqllog": "procurat_log", "mysql_jinzhou": "procurat_region_jinzhou"}

        def db(name, extra=""):
            return (f"{name}:\n  username: procurat\n  password: procurat\n"
                    f"  addr: \"127.0.0.1:{db_port}\"\n  db: {schemas[name]}\n"
                    f"  charset: utf8mb4\n{extra}")
        return "".join([
            "runmode: release\n", f"port: {port}\n",
            "log:\n  dir: log\n  file: procurat\n  level: 0\n  savefile: false\n",
            db("mysqlext", "  maxopen: 20\n  maxidle: 20\n"),
            db("mysqlclub", "  maxopen: 10\n  maxidle: 10\n"),
            db("mysqllog"),
            db("mysql_jinzhou", "  maxopen: 10\n  maxidle: 10\n"),
            "authcode:\n  key: \"0123456789ABCDEF0123456789ABCDEF\"\n",
            "brand:\n  domain: example.com\n",
            "sign-open:\n  jinzhou: false\n",
            "convert_ratio:\n  jinzhou: \"1\"\n", "convert_card:\n  jinzhou: \"1\"\n",
            f"patron:\n  ip: 127.0.0.1\n  port: {self.user_port}\n  max_pool_size: 10\n"
            "  app_id: \"1001\"\n  auth_key: \"devstack-patron-key\"\n",
            f"club_api:\n  base_url: \"http://127.0.0.1:{club_port}/\"\n"
            f"  test_base_url: \"http://127.0.0.1:{club_port}/\"\n",
            "partner:\n  base_url: \"http://127.0.0.1:9\"\n",
            "auth:\n  verify_token: true\n  token_cache_seconds: 60\n",
            f"propServer:\n  addr: 127.0.0.1\n  port: {prop_port}\n  timeout: {PROP_TIMEOUT_S}\n",
            f"http:\n  timeout: {HTTP_TIMEOUT_S}\n",
            f"admin:\n  addr: \"127.0.0.1:{admin}\"\n" if admin else "",
            "shutdown_drain_seconds: 0\n",
            f"migration:\n  instance: {instance}\n  claim_lease_ms: {LEASE_MS}\n",
        ])

    def write_configs(self):
        ports = free_ports(INSTANCE_PORTS, 6)
        for n in (1, 2, 3):
            cfg = os.path.join(self.dir, f"instance{n}.yaml")
            port, admin = ports[2 * (n - 1)], ports[2 * (n - 1) + 1]
            with open(cfg, "w", encoding="utf-8") as f:
                f.write(self.config_text(self.links[f"db{n}"], port, admin,
                                         self.links[f"prop{n}"], self.links[f"club{n}"],
                                         f"chaos-instance{n}"))
            self.instances[n] = {"port": port, "admin": admin, "config": cfg,
                                 "log": os.path.join(self.logdir, f"instance{n}.log")}
        # The checker's and the operator's view: node 1 directly, no relay.
        self.check_config = os.path.join(self.dir, "check.yaml")
        with open(self.check_config, "w", encoding="utf-8") as f:
            f.write(self.config_text(GALERA_BASE, 0, 0, self.prop_port, self.club_port,
                                     "chaos-operator"))

    def start_instance(self, n, wait=20):
        inst = self.instances[n]
        with open(inst["log"], "a", encoding="utf-8") as log:
            log.write(f"==== start at {time.strftime('%H:%M:%S')}\n")
        env = dict(os.environ, WEB_TEST="1", PORT=str(inst["port"]))
        p = subprocess.Popen([os.path.join(self.bin, "procurat"), "procurat", "--config",
                              inst["config"]], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                             stdout=open(inst["log"], "ab"), stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.procs[f"instance{n}"] = p
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if p.poll() is not None:
                return False
            if self.ready(n, path="/healthz"):
                return True
            time.sleep(0.2)
        return False

    def instance_alive(self, n):
        p = self.procs.get(f"instance{n}")
        return p is not None and p.poll() is None

    def ensure_instance(self, n, tries=10):
        """Started (again) until it serves; a start fails while its node or link is down."""
        for _ in range(tries):
            if self.instance_alive(n):
                return True
            if self.start_instance(n):
                return True
            time.sleep(2)
        return self.instance_alive(n)

    def signal_instance(self, n, sig):
        p = self.procs.get(f"instance{n}")
        if p is not None and p.poll() is None:
            os.kill(p.pid, sig)
            if sig == signal.SIGKILL:
                p.wait()

    def ready(self, n, path="/readyz"):
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{self.instances[n]['admin']}{path}", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def claims_list(self, *args):
        r = subprocess.run([os.path.join(self.bin, "procurat"), "claims", "--config",
                            self.check_config, "list", *args], cwd=self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return r.returncode, r.stdout, r.stderr

    # --- the end -----------------------------------------------------------------------
    def stop(self):
        for name, p in self.procs.items():
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    os.kill(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in self.procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if os.path.exists(os.path.join(self.galera_dir, "cluster.env")):
            self.galera("stop", check=False)
