#!/usr/bin/env python3
"""Loopback benchmark of Kelvadon, optionally side by side with other FTP servers.

Scenarios, run against every target in turn:
  listing    the server's peak memory (VmHWM of its processes) while one client
             fetches a LIST of a directory of --entries files
  upload     throughput of one STOR of a --large-mib file
  download   throughput of one RETR of that file
  tls        the same STOR and RETR over explicit TLS (AUTH TLS, PROT P), the data
             connections resuming the control connection's session
  clients    --clients clients connect, log in and each fetch a --client-mib file,
             all at once; the time until the last one has its file. The clients are
             threads of --client-processes processes (one per CPU), each receiving into
             a buffer of its own, so that the client side is not what bounds the figure
  logins     --clients clients log in at once, each to an account with a hashed
             password (Kelvadon: one account each; vsftpd: a local user), and quit
  small      one client fetches a 1 KiB file --small-files times in a row, as a
             mirror of many small files does: the cost of one transfer's round trips
  ceiling    (once, not per target) a plain loopback copy of --large-mib with iperf3,
             the physical ceiling of the upload and download figures
  deep       (only when named in --scenarios) one client in a directory --deep-depth
             levels down: the time of one SIZE there, and of --deep-lines SIZE lines
             sent at once, while another client's NOOP waits to be answered
  soak       (only when named in --scenarios) --soak-sessions login/QUIT sessions to
             warm up, then as many again: the server's resting memory (VmRSS) before,
             after the first and after the second run

Targets: --kelvadon PATH starts that program (offscreen, its own registry and drive);
--vsftpd installs Debian's vsftpd when missing and starts it for anonymous access;
--remote HOST:PORT measures a server that is already running (see --help).
Only the standard library is used; the FTP clients are ftplib's.
"""

import argparse
import base64
import ftplib
import hashlib
import json
import multiprocessing
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1024 * 1024
CHUNK = 1024 * 1024


# ---- helpers ----------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline_s, process, welcome):
    """Waits until the server that `process` runs greets with `welcome` on `port`."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if process.poll() is not None:
            raise RuntimeError("the server exited with status %d" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if welcome in s.recv(1024):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("the server does not answer on port %d" % port)


def process_tree(root_pid):
    """root_pid and every process descended from it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak(pid):
    """Sets VmHWM back to the current resident size (Linux 4.0 and later)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Pattern:
    """A file-like source of `size` bytes of a fixed pseudo-random pattern."""

    def __init__(self, size):
        self.left = size
        self.block = os.urandom(CHUNK)

    def read(self, n=-1):
        n = CHUNK if n < 0 else min(n, CHUNK)
        n = min(n, self.left)
        self.left -= n
        return self.block[:n]


def write_file(path, size):
    block = os.urandom(CHUNK)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[: min(left, CHUNK)])
            left -= min(left, CHUNK)


def connect(target, timeout=600, attempts=1, welcome_timeout=None, user=None):
    """A logged-in client in binary mode. With attempts above 1, a connection whose
    welcome does not come within welcome_timeout seconds is dropped and made again, as
    interactive clients do: a burst of connects may overflow a small listen backlog,
    and a connection completed by a SYN cookie while the queue is full is lost."""
    for attempt in range(attempts):
        ftp = ftplib.FTP()
        try:
            ftp.connect(target.host, target.port, timeout=welcome_timeout or timeout)
        except (socket.timeout, ConnectionError):
            ftp.close()
            if attempt + 1 == attempts:
                raise
            continue
        ftp.sock.settimeout(timeout)
        ftp.login(*(user or (target.user, target.password)))
        ftp.voidcmd("TYPE I")
        ftp.attempts = attempt + 1
        return ftp


class ResumingFTP(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS session, as
    servers that protect their data connections (vsftpd's require_ssl_reuse) want."""

    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def connect_tls(target, timeout=600):
    """A client logged in over TLS, its data protected, in binary mode."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the benchmark's own certificate
    ftp = ResumingFTP(context=context)
    ftp.connect(target.host, target.port, timeout=timeout)
    ftp.login(target.user, target.password)
    ftp.prot_p()
    ftp.voidcmd("TYPE I")
    return ftp


def make_certificate(work):
    """A self-signed ECDSA P-256 key and certificate that both servers present."""
    cert = os.path.join(work, "bench-cert.pem")
    key = os.path.join(work, "bench-key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "30", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def fetch(ftp, path):
    """RETR into nothing; the byte count."""
    count = [0]

    def take(data):
        count[0] += len(data)

    ftp.retrbinary("RETR " + path, take, blocksize=CHUNK)
    return count[0]


# ---- targets ----------------------------------------------------------------


class Target:
    def __init__(self, name, host, port, user="anonymous", password="bench@", pid=None,
                 root=None, process=None, tls=False):
        self.name, self.host, self.port = name, host, port
        self.user, self.password = user, password
        self.tls = tls  # it speaks explicit TLS
        self.pid = pid  # the server's process (its tree is measured), or None
        self.root = root  # a local view of the FTP root, or None
        self.process = process
        self.login = None  # client number -> (user, password) of the login scenario
        self.cleanup = None

    def stop(self):
        if self.cleanup is not None:
            self.cleanup()
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def sql_text(text):
    return "X'" + text.encode().hex() + "'"


def sql_int(value):
    return "X'" + struct.pack("<i", value).hex() + "'"


LOGIN_PASSWORD = "bench-password"


def user_record(name, password, flags):
    """A 624-byte User record; `password` as stored (a hash or a clear text)."""
    record = bytearray(624)
    record[0:len(name)] = name.encode()
    record[51:51 + len(password)] = password.encode()
    record[102:103] = b"\\"
    struct.pack_into("<I", record, 616, flags)
    record[620:621] = b"C"
    return record


def password_hash(password):
    """The program's stored form of a password: "$p$", base64 of 9 bytes of salt, "$",
    base64 of PBKDF2-HMAC-SHA256 (20000 iterations, 24 bytes)."""
    salt = os.urandom(9)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 20000, 24)
    return "$p$" + base64.b64encode(salt).decode() + "$" + base64.b64encode(key).decode()


def login_user(i):
    return "bench%03d" % i


def kelvadon_registry(path, max_users, log_options, hashed_accounts, certificate):
    """A registry file in the program's schema: the eight settings, the TLS certificate
    and key, "anonymous" and `hashed_accounts` accounts with the login scenario's
    password, hashed."""
    # "anonymous" with any password and every right (the upload scenarios need them); its
    # password is never compared.
    records = [("anonymous", user_record("anonymous", "anonymous", 2041))]
    for i in range(hashed_accounts):
        # A new account's flags: no "Allow any password".
        records.append((login_user(i), user_record(login_user(i), password_hash(LOGIN_PASSWORD),
                                                   2040)))
    settings = "Software\\Tollerwyn\\Kelvadon"
    values = [
        ("Welcome Message", 1, sql_text("Kelvadon benchmark")),
        ("Goodbye Message", 1, sql_text("Goodbye")),
        ("Enable Security", 4, sql_int(1)),
        ("Maximum Users", 4, sql_int(max_users)),
        ("Idle Timeout", 4, sql_int(5)),
        ("Log Options", 4, sql_int(log_options)),
        ("Log File", 1, "X''"),
        ("Log Append", 4, sql_int(0)),
        ("TLS Certificate", 1, sql_text(certificate[0])),
        ("TLS Key", 1, sql_text(certificate[1])),
    ]
    lines = [
        "CREATE TABLE IF NOT EXISTS keys (path TEXT PRIMARY KEY COLLATE NOCASE);",
        'CREATE TABLE IF NOT EXISTS "values" (key TEXT NOT NULL COLLATE NOCASE, '
        "name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL, "
        "PRIMARY KEY (key, name));",
    ]
    for key in ("Software", "Software\\Tollerwyn", settings, settings + "\\Users"):
        lines.append("INSERT OR IGNORE INTO keys VALUES ('%s');" % key)
    for name, kind, data in values:
        lines.append("INSERT OR REPLACE INTO \"values\" VALUES ('%s', '%s', %d, %s);"
                     % (settings, name, kind, data))
    for name, record in records:
        lines.append("INSERT OR REPLACE INTO \"values\" VALUES ('%s\\Users', '%s', 3, X'%s');"
                     % (settings, name, record.hex()))
    subprocess.run(["sqlite3", path], input="\n".join(lines), text=True, check=True)


def start_kelvadon(program, work, root, args):
    registry = os.path.join(work, "registry.sqlite")
    kelvadon_registry(registry, args.clients + 10, args.log_options,
                      args.clients if "logins" in args.scenarios else 0, make_certificate(work))
    port = free_port()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.setdefault("XDG_RUNTIME_DIR", runtime)
    log = open(os.path.join(work, "kelvadon.out"), "w")
    process = subprocess.Popen(
        [program, "--port", str(port), "--registry", registry, "--drive", "C=" + root],
        stdout=log, stderr=subprocess.STDOUT, env=env)
    wait_for_port(port, 30, process, b"Kelvadon benchmark")
    target = Target("kelvadon", "127.0.0.1", port, pid=process.pid, root=root, process=process,
                    tls=True)
    target.login = lambda i: (login_user(i), LOGIN_PASSWORD)
    return target


def start_vsftpd(work, root, args):
    program = shutil.which("vsftpd") or "/usr/sbin/vsftpd"
    if not os.path.exists(program):
        print("installing vsftpd ...", file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-q", "vsftpd"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        # The package starts a service on port 21; only our own instance is measured.
        subprocess.run(["service", "vsftpd", "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    local = "logins" in args.scenarios and make_local_user(root)
    port = free_port()
    cert, key = make_certificate(work)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_address=127.0.0.1", "listen_port=%d" % port,
            "background=NO", "anonymous_enable=YES",
            "local_enable=" + ("YES" if local else "NO"), "local_root=" + root,
            "no_anon_password=YES", "anon_root=" + root, "write_enable=YES",
            "anon_upload_enable=YES", "anon_mkdir_write_enable=YES",
            "anon_other_write_enable=YES", "anon_umask=022",
            "max_clients=0", "max_per_ip=0", "seccomp_sandbox=NO",
            "xferlog_enable=NO", "dirmessage_enable=NO", "use_localtime=NO",
            "pasv_enable=YES", "secure_chroot_dir=/var/run/vsftpd/empty",
            "ftp_username=ftp",
            # TLS when the client asks for it, its data connections resuming the
            # control connection's session; its default cipher list is 3DES alone.
            "ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=NO",
            "force_anon_data_ssl=NO", "force_local_logins_ssl=NO", "force_local_data_ssl=NO",
            "require_ssl_reuse=YES", "ssl_ciphers=HIGH", "rsa_cert_file=" + cert,
            "rsa_private_key_file=" + key, ""]))
    log = open(os.path.join(work, "vsftpd.out"), "w")
    process = subprocess.Popen([program, conf], stdout=log, stderr=subprocess.STDOUT)
    wait_for_port(port, 30, process, b"220")
    target = Target("vsftpd", "127.0.0.1", port, pid=process.pid, root=root, process=process,
                    tls=True)
    if local:
        target.login = lambda i: (LOCAL_USER, LOGIN_PASSWORD)
        target.cleanup = remove_local_user
    return target


LOCAL_USER = "kelvbench"


def make_local_user(root):
    """The local user of vsftpd's login scenario, made for the run with the scenario's
    password (hashed by the system, as for any local user); False when it cannot be."""
    try:
        subprocess.run(["useradd", "--no-create-home", "--home-dir", root, "--shell", "/bin/sh",
                        LOCAL_USER], check=False, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (LOCAL_USER, LOGIN_PASSWORD), text=True,
                       check=True)
        return True
    except (OSError, subprocess.CalledProcessError) as failure:
        print("vsftpd: no local user for the login scenario: %s" % failure, file=sys.stderr)
        return False


def remove_local_user():
    subprocess.run(["userdel", LOCAL_USER], check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


# ---- scenarios --------------------------------------------------------------


def scenario_listing(target, args):
    if target.pid is None:
        return {"listing": "skipped (no --remote-pid)"}
    ftp = connect(target)
    ftp.cwd("/pub/many")
    tree = process_tree(target.pid)
    for pid in tree:
        reset_peak(pid)
    before = sum(status_kib(pid, "VmRSS") for pid in tree)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            processes = process_tree(target.pid)
            peak[0] = max(peak[0], max(status_kib(pid, "VmHWM") for pid in processes))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    lines = []
    try:
        started = time.monotonic()
        ftp.retrlines("LIST", lines.append)
        elapsed = time.monotonic() - started
    finally:
        done.set()
        sampler.join()
        ftp.close()
    return {
        "listing entries": len(lines),
        "listing time s": "%.2f" % elapsed,
        "RSS before listing MiB": "%.1f" % (before / 1024),
        "peak memory (VmHWM) MiB": "%.1f" % (peak[0] / 1024),
    }


def round_trip(target, ftp, name, size):
    """One STOR of `size` bytes as /pub/NAME, then its RETR: the seconds of each."""
    if target.root:
        # Another server's copy may belong to a user that this one cannot replace.
        try:
            os.remove(os.path.join(target.root, "pub", name))
        except FileNotFoundError:
            pass
    # Each transfer starts with nothing left to write back to the disk, so that no
    # server pays for the one before it.
    os.sync()
    started = time.monotonic()
    ftp.storbinary("STOR /pub/" + name, Pattern(size), blocksize=CHUNK)
    upload = time.monotonic() - started
    os.sync()
    started = time.monotonic()
    got = fetch(ftp, "/pub/" + name)
    download = time.monotonic() - started
    if got != size:
        raise RuntimeError("%s: downloaded %d bytes of %d" % (target.name, got, size))
    return upload, download


def scenario_transfer(target, args):
    ftp = connect(target)
    upload, download = round_trip(target, ftp, "large.bin", args.large_mib * MiB)
    ftp.quit()
    return {
        "upload MiB/s": "%.0f" % (args.large_mib / upload),
        "download MiB/s": "%.0f" % (args.large_mib / download),
    }


def scenario_tls(target, args):
    if not target.tls:
        return {"TLS": "skipped (no --remote-tls)"}
    ftp = connect_tls(target)
    upload, download = round_trip(target, ftp, "tls.bin", args.large_mib * MiB)
    version, cipher = ftp.sock.version(), ftp.sock.cipher()[0]
    ftp.quit()
    return {
        "TLS upload MiB/s": "%.0f" % (args.large_mib / upload),
        "TLS download MiB/s": "%.0f" % (args.large_mib / download),
        "TLS version": version,
        "TLS cipher": cipher[:12],
    }


def fetch_into(ftp, path, buffer):
    """RETR into `buffer`, reused for every receive, as retrbinary does it (TYPE I, then
    the transfer) but without a new bytes object per receive; the byte count."""
    ftp.voidcmd("TYPE I")
    count = 0
    with ftp.transfercmd("RETR " + path) as conn:
        while True:
            got = conn.recv_into(buffer)
            if not got:
                break
            count += got
    ftp.voidresp()
    return count


def cpu_seconds(pid):
    """The processor time of `pid` and of its children that it has waited for."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(fields[k]) for k in (11, 12, 13, 14)) / os.sysconf("SC_CLK_TCK")


def tree_cpu_seconds(pid):
    """The processor time of a server's processes, those that have ended included (a
    process's time goes to its parent's account when the parent waits for it)."""
    return sum(cpu_seconds(p) for p in process_tree(pid))


def listen_overflows():
    """The system's count of connects dropped because a listen queue was full."""
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1])).get("ListenOverflows", 0))


def clients_process(target, args, indices, ready, go, results):
    """One of the scenario's client processes: a thread per client of `indices`, all
    released together once every process is ready. Puts one record per client
    (number, reconnects, login and done times on the monotonic clock, failure) and the
    process's own processor time on `results`."""
    local = threading.Barrier(len(indices) + 1)
    records = []

    def client(i):
        buffer = memoryview(bytearray(CHUNK))
        local.wait()
        login = done = None
        retries = 0
        try:
            ftp = connect(target, attempts=args.attempts, welcome_timeout=args.welcome_timeout)
            retries = ftp.attempts - 1
            login = time.monotonic()
            got = fetch_into(ftp, "/pub/ten.bin", buffer)
            done = time.monotonic()
            ftp.quit()
            failure = None if got == args.client_mib * MiB else "%d bytes" % got
        except Exception as error:  # a failed client is counted, the rest go on
            failure = str(error)
        records.append((i, retries, login, done, failure))

    threads = [threading.Thread(target=client, args=(i,)) for i in indices]
    for t in threads:
        t.start()
    while local.n_waiting < len(indices):
        time.sleep(0.001)
    ready.wait()
    go.wait()
    local.wait()
    for t in threads:
        t.join()
    usage = os.times()
    results.put((records, usage.user, usage.system))


def scenario_clients(target, args):
    """--clients clients at once, spread over --client-processes processes with a thread
    per client each, so that the clients' own interpreter is not what bounds the figure."""
    count = args.clients
    processes = max(1, min(args.client_processes, count))
    context = multiprocessing.get_context("fork")
    ready = context.Barrier(processes + 1)
    go = context.Event()
    results = context.Queue()
    workers = [context.Process(target=clients_process,
                               args=(target, args, range(k, count, processes), ready, go,
                                     results))
               for k in range(processes)]
    for w in workers:
        w.start()
    ready.wait()
    server_before = tree_cpu_seconds(target.pid) if target.pid else None
    overflows = listen_overflows()
    started = time.monotonic()
    go.set()
    records, client_cpu = [], [0.0, 0.0]
    for _ in workers:
        got, user, system = results.get()
        records.extend(got)
        client_cpu[0] += user
        client_cpu[1] += system
    for w in workers:
        w.join()
    overflows = listen_overflows() - overflows
    server_cpu = None
    if target.pid:
        time.sleep(0.5)  # until the server has waited for the processes of its sessions
        server_cpu = tree_cpu_seconds(target.pid) - server_before
    failures = ["client %d: %s" % (r[0], r[4]) for r in records if r[4] is not None]
    done = [r[3] - started for r in records if r[4] is None]
    logins = sorted(r[2] - started for r in records if r[2] is not None)
    result = {
        "%d clients: all done s" % count: "%.2f" % max(done) if done else "-",
        "%d clients: last login s" % count: "%.2f" % logins[-1] if logins else "-",
        "%d clients: median login s" % count: "%.2f" % logins[len(logins) // 2] if logins else "-",
        "%d clients: reconnects" % count: sum(r[1] for r in records),
        # System-wide: each is a connect that the client sends again after a second.
        "%d clients: listen overflows" % count: overflows,
        "%d clients: failed" % count: len(failures),
        "%d clients: client CPU user/sys s" % count: "%.2f/%.2f" % tuple(client_cpu),
        "%d clients: server CPU s" % count: "%.2f" % server_cpu if server_cpu is not None
        else "-",
    }
    for line in sorted(failures)[:5]:
        print("  %s: %s" % (target.name, line), file=sys.stderr)
    return result


def scenario_logins(target, args):
    if target.login is None:
        return {"logins": "skipped (no accounts with hashed passwords)"}
    count = args.clients
    barrier = threading.Barrier(count + 1)
    logged_in = [None] * count
    finished = [None] * count
    retries = [0] * count
    failures = []
    started = [0.0]

    def client(i):
        barrier.wait()
        try:
            ftp = connect(target, attempts=args.attempts, welcome_timeout=args.welcome_timeout,
                          user=target.login(i))
            retries[i] = ftp.attempts - 1
            logged_in[i] = time.monotonic() - started[0]
            ftp.quit()
            finished[i] = time.monotonic() - started[0]
        except Exception as failure:  # a failed client is counted, the rest go on
            failures.append("client %d: %s" % (i, failure))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    started[0] = time.monotonic()
    barrier.wait()
    for t in threads:
        t.join()
    done = [t for t in finished if t is not None]
    logins = sorted(t for t in logged_in if t is not None)
    result = {
        "%d hashed logins: all done s" % count: "%.2f" % max(done) if done else "-",
        "%d hashed logins: last login s" % count: "%.2f" % logins[-1] if logins else "-",
        "%d hashed logins: median s" % count: "%.2f" % logins[len(logins) // 2] if logins else "-",
        "%d hashed logins: reconnects" % count: sum(retries),
        "%d hashed logins: failed" % count: len(failures),
    }
    for line in failures[:5]:
        print("  %s: %s" % (target.name, line), file=sys.stderr)
    return result


def measure_ceiling(args):
    """A plain loopback copy of --large-mib with iperf3 (installed from Debian when
    missing), each way: the fastest that one TCP stream moves the bytes here. The sender
    uses sendfile (--zerocopy), as the servers' downloads do."""
    program = shutil.which("iperf3")
    if program is None:
        print("installing iperf3 ...", file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-q", "iperf3"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        program = shutil.which("iperf3") or "/usr/bin/iperf3"
    row = {}
    for name, reverse in (("upload MiB/s", False), ("download MiB/s", True)):
        port = free_port()
        server = subprocess.Popen([program, "--server", "--one-off", "--bind", "127.0.0.1",
                                   "--port", str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            output = None
            for _ in range(100):  # until the server listens
                run = subprocess.run([program, "--client", "127.0.0.1", "--port", str(port),
                                      "--bytes", "%dM" % args.large_mib, "--zerocopy",
                                      "--json"]
                                     + (["--reverse"] if reverse else []),
                                     capture_output=True, text=True)
                # A client that finds no server yet says so in its output.
                report = json.loads(run.stdout) if run.stdout.strip() else {}
                if run.returncode == 0 and "error" not in report:
                    output = report
                    break
                time.sleep(0.05)
            if output is None:
                raise RuntimeError("iperf3 did not run")
            bits = output["end"]["sum_received"]["bits_per_second"]
            row[name] = "%.0f" % (bits / 8 / MiB)
        finally:
            server.kill()
            server.wait()
    return row


def scenario_small(target, args):
    ftp = connect(target)
    started = time.monotonic()
    for _ in range(args.small_files):
        if fetch(ftp, "/pub/small.bin") != 1024:
            raise RuntimeError("%s: a small file came short" % target.name)
    elapsed = time.monotonic() - started
    ftp.quit()
    return {"%d small files: ms each" % args.small_files:
            "%.1f" % (elapsed * 1000 / args.small_files)}


def resting_kib(pid):
    """The resident memory of the server's processes once it has been idle a moment."""
    time.sleep(2)
    return sum(status_kib(p, "VmRSS") for p in process_tree(pid))


def scenario_soak(target, args):
    if target.pid is None:
        return {"soak": "skipped (no --remote-pid)"}
    per_thread = max(1, args.soak_sessions // args.soak_clients)
    failures = []

    def run_sessions():
        def client():
            for _ in range(per_thread):
                try:
                    ftp = ftplib.FTP()
                    ftp.connect(target.host, target.port, timeout=60)
                    ftp.login(target.user, target.password)
                    ftp.quit()
                except Exception as failure:  # counted; the soak goes on
                    failures.append(str(failure))

        threads = [threading.Thread(target=client) for _ in range(args.soak_clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    done = per_thread * args.soak_clients
    start = resting_kib(target.pid)
    run_sessions()
    warm = resting_kib(target.pid)
    run_sessions()
    after = resting_kib(target.pid)
    for line in failures[:5]:
        print("  %s: soak: %s" % (target.name, line), file=sys.stderr)
    return {
        "soak: RSS at start MiB": "%.1f" % (start / 1024),
        "soak: RSS after %d sessions MiB" % done: "%.1f" % (warm / 1024),
        "soak: RSS after %d more MiB" % done: "%.1f" % (after / 1024),
        "soak: growth per session, first KiB": "%.3f" % ((warm - start) / done),
        "soak: growth per session, second KiB": "%.3f" % ((after - warm) / done),
        "soak: failed sessions": len(failures),
    }


def make_deep(root, depth):
    """A chain of `depth` directories named "d" below root/deep, with a 1-byte file x at
    its end; made by directory descriptors, since its whole path may be too long for the
    system to take at once."""
    made = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in ["deep"] + ["d"] * depth:
            try:
                os.mkdir(name, dir_fd=made)
            except FileExistsError:
                pass
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=made)
            os.close(made)
            made = below
        fd = os.open("x", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=made)
        os.write(fd, b"x")
        os.close(fd)
    finally:
        os.close(made)


def scenario_deep(target, args):
    if target.root is None:
        return {"deep": "skipped (no local view of the root)"}
    depth, lines = args.deep_depth, args.deep_lines
    make_deep(target.root, depth)
    ftp = connect(target)
    ftp.cwd("/deep")
    step = 400
    for done in range(0, depth, step):
        ftp.cwd("/".join(["d"] * min(step, depth - done)))
    shown = len(ftp.pwd())
    if ftp.sendcmd("SIZE x") not in ("200 1", "213 1"):
        raise RuntimeError("%s: SIZE at depth %d failed" % (target.name, depth))
    started = time.monotonic()
    for _ in range(50):
        ftp.sendcmd("SIZE x")
    one_ms = (time.monotonic() - started) * 1000 / 50

    innocent = connect(target)
    started = time.monotonic()
    ftp.sock.sendall(b"SIZE x\r\n" * lines)
    innocent.sock.sendall(b"NOOP\r\n")
    if not innocent.getresp().startswith("200"):
        raise RuntimeError("%s: the innocent NOOP failed" % target.name)
    noop_ms = (time.monotonic() - started) * 1000
    for _ in range(lines):
        ftp.getline()
    all_ms = (time.monotonic() - started) * 1000
    innocent.quit()
    ftp.quit()
    return {
        "deep: PWD bytes at depth %d" % depth: shown,
        "deep: one SIZE there, ms": "%.2f" % one_ms,
        "deep: %d SIZE at once, all answered ms" % lines: "%.0f" % all_ms,
        "deep: NOOP answered meanwhile, ms": "%.1f" % noop_ms,
    }


SCENARIOS = ("listing", "transfer", "tls", "clients", "logins", "small", "ceiling", "soak",
             "deep")
# The soak takes minutes, the deep directories make many: they run only when named.
DEFAULT_SCENARIOS = [name for name in SCENARIOS if name not in ("soak", "deep")]


# ---- main -------------------------------------------------------------------


def prepare_root(root, args):
    """The files every scenario reads, in a directory that the servers serve."""
    pub = os.path.join(root, "pub")
    many = os.path.join(pub, "many")
    os.makedirs(many, exist_ok=True)
    for i in range(len(os.listdir(many)), args.entries):
        open(os.path.join(many, "entry%06d.txt" % i), "w").close()
    write_file(os.path.join(pub, "small.bin"), 1024)
    ten = os.path.join(pub, "ten.bin")
    if not os.path.exists(ten) or os.path.getsize(ten) != args.client_mib * MiB:
        write_file(ten, args.client_mib * MiB)
    os.chmod(root, 0o755)
    # vsftpd's anonymous user writes here; Kelvadon runs as the caller.
    os.chmod(pub, 0o777)
    try:
        shutil.chown(pub, "ftp")
    except (LookupError, PermissionError):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kelvadon", metavar="PATH", help="the kelvadon program to start")
    parser.add_argument("--vsftpd", action="store_true", help="also measure Debian's vsftpd")
    parser.add_argument("--remote", metavar="HOST:PORT", action="append", default=[],
                        help="a running server (anonymous login unless --user)")
    parser.add_argument("--remote-pid", type=int, help="its process, for the memory figure")
    parser.add_argument("--remote-root", help="a local view of its FTP root, where pub/ is made")
    parser.add_argument("--remote-tls", action="store_true",
                        help="it speaks explicit TLS (AUTH TLS, PROT P)")
    parser.add_argument("--user", default="anonymous")
    parser.add_argument("--password", default="bench@")
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--client-mib", type=int, default=10)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--client-processes", type=int, default=os.cpu_count() or 1,
                        help="processes that the clients scenario's clients are spread over")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--small-files", type=int, default=200)
    parser.add_argument("--welcome-timeout", type=float, default=10,
                        help="seconds a client waits for the welcome before it reconnects")
    parser.add_argument("--attempts", type=int, default=5, help="connects per client at most")
    parser.add_argument("--log-options", type=int, default=0,
                        help="Kelvadon's Log Options setting (511 logs everything)")
    parser.add_argument("--work", help="the working directory (default: a new temporary one)")
    parser.add_argument("--scenarios", default=",".join(DEFAULT_SCENARIOS),
                        help="the scenarios to run, comma-separated (default: %%(default)s; "
                        "all: %s)" % ",".join(SCENARIOS))
    parser.add_argument("--soak-sessions", type=int, default=20000,
                        help="login/QUIT sessions of each of the soak's two runs")
    parser.add_argument("--soak-clients", type=int, default=4,
                        help="clients that run the soak's sessions side by side")
    parser.add_argument("--deep-depth", type=int, default=2000,
                        help="how deep the deep scenario's client works")
    parser.add_argument("--deep-lines", type=int, default=270,
                        help="SIZE lines the deep scenario's client sends at once")
    args = parser.parse_args()
    args.scenarios = [name for name in args.scenarios.split(",") if name]
    unknown = [name for name in args.scenarios if name not in SCENARIOS]
    if unknown:
        parser.error("unknown scenario: " + ", ".join(unknown))
    if not args.kelvadon and not args.vsftpd and not args.remote:
        parser.error("name at least one target")

    work = args.work or tempfile.mkdtemp(prefix="kelvadon-bench-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)
    prepare_root(root, args)
    if args.remote_root:
        prepare_root(args.remote_root, args)

    starters = []
    if args.kelvadon:
        starters.append(lambda: start_kelvadon(os.path.abspath(args.kelvadon), work, root, args))
    if args.vsftpd:
        starters.append(lambda: start_vsftpd(work, root, args))
    for remote in args.remote:
        host, port = remote.rsplit(":", 1)
        starters.append(lambda h=host, p=int(port): Target(
            "%s:%d" % (h, p), h, p, args.user, args.password, args.remote_pid, args.remote_root,
            tls=args.remote_tls))

    results = []
    for start in starters:
        target = start()
        try:
            row = {}
            scenarios = {"listing": scenario_listing, "transfer": scenario_transfer,
                         "tls": scenario_tls, "clients": scenario_clients,
                         "logins": scenario_logins, "small": scenario_small,
                         "soak": scenario_soak, "deep": scenario_deep}
            for scenario in (scenarios[name] for name in args.scenarios if name in scenarios):
                try:
                    row.update(scenario(target, args))
                except (OSError, EOFError, ftplib.Error, RuntimeError) as failure:
                    name = scenario.__name__.replace("scenario_", "")
                    print("%s: %s failed: %s" % (target.name, name, failure), file=sys.stderr)
                    row[name + " failed"] = "yes"
            if target.process is not None and target.process.poll() is not None:
                print("%s: the server ended during the run, with status %d"
                      % (target.name, target.process.returncode), file=sys.stderr)
                row["server ended"] = "status %d" % target.process.returncode
            results.append((target.name, row))
        finally:
            target.stop()

    if "ceiling" in args.scenarios:
        try:
            results.append(("iperf3", measure_ceiling(args)))
        except (OSError, RuntimeError, ValueError, KeyError,
                subprocess.CalledProcessError) as failure:
            print("ceiling failed: %s" % failure, file=sys.stderr)

    keys = []
    for _, row in results:
        keys.extend(k for k in row if k not in keys)
    width = max(len(k) for k in keys)
    print("%-*s %s" % (width, "", " ".join("%12s" % name for name, _ in results)))
    for k in keys:
        print("%-*s %s" % (width, k, " ".join("%12s" % row.get(k, "-") for _, row in results)))
    print("(large file %d MiB, %d clients x %d MiB, %d-entry listing, loopback, %d CPUs)"
          % (args.large_mib, args.clients, args.client_mib, args.entries, os.cpu_count()))


if __name__ == "__main__":
    main()
