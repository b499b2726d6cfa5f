#!/usr/bin/env python3
"""Loopback benchmark of Kelvadon, optionally side by side with other FTP servers.

Scenarios, run against every target in turn:
  listing    the server's peak memory (VmHWM of its processes) while one client
             fetches a LIST of a directory of --entries files, and its time; with
             --count-reads the getdents64 calls of one more LIST, counted by strace
  huge       the same over a directory of --huge-entries files (a million)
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
             (the median of --small-batches such runs)
  scaling    the clients scenario at each of --scaling client counts (1 to 250)
  idle       --idle-clients clients log in and stay, idle: the server's resident memory
             (the proportional set size of its processes) before and with them, and
             its growth per client
  ceiling    (once per round, not per target) a plain loopback copy of --large-mib with iperf3,
             the physical ceiling of the upload and download figures
  deep       (only when named in --scenarios) one client in a directory --deep-depth
             levels down: the time of one SIZE there, and of --deep-lines SIZE lines
             sent at once, while another client's NOOP waits to be answered
  soak       (only when named in --scenarios) --soak-sessions login/QUIT sessions to
             warm up, then as many again: the server's resting memory (VmRSS) before,
             after the first and after the second run

Targets: --kelvadon PATH starts that program (offscreen, its own registry and drive);
--vsftpd, --pure-ftpd and --proftpd (--peers: all three) install Debian's package of
each in turn, keep a copy of its program under the work folder and start it for
anonymous access; --remote HOST:PORT measures a server that is already running (see
--help). --cores pins every server to the same CPUs; --runs repeats the rounds; --full
is the whole comparison in one command.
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
import statistics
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
        self.version = None  # the program's version, when known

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


def pinned(args):
    """The command prefix that pins a server to --cores (every server to the same)."""
    return ["taskset", "--cpu-list", args.cores] if args.cores else []


def most_clients(args):
    """The most clients that any scenario of the run connects at once."""
    counts = [args.clients]
    if "scaling" in args.scenarios:
        counts += args.scaling
    if "idle" in args.scenarios:
        counts.append(args.idle_clients)
    return max(counts)


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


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
    kelvadon_registry(registry, most_clients(args) + 10, args.log_options,
                      args.clients if "logins" in args.scenarios else 0, make_certificate(work))
    port = free_port()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env.setdefault("XDG_RUNTIME_DIR", runtime)
    log = open(os.path.join(work, "kelvadon.out"), "w")
    process = subprocess.Popen(
        pinned(args) + [program, "--port", str(port), "--registry", registry, "--drive",
                        "C=" + root],
        stdout=log, stderr=subprocess.STDOUT, env=env)
    wait_for_port(port, 30, process, b"Kelvadon benchmark")
    target = Target("kelvadon", "127.0.0.1", port, pid=process.pid, root=root, process=process,
                    tls=True)
    target.login = lambda i: (login_user(i), LOGIN_PASSWORD)
    version = subprocess.run([program, "--version"], capture_output=True, text=True, env=env)
    target.version = (version.stdout.strip().split() or ["-"])[-1]
    return target


# ---- peer servers -----------------------------------------------------------

# Debian's FTP servers, each measured from a copy of its program kept under the work
# folder: the packages conflict with one another (each provides ftp-server), so each is
# installed in turn, copied with the libraries it needs, and the next install may remove
# it. The packages installed when the run began are installed again at its end.
PEERS = {
    "vsftpd": {"packages": ["vsftpd"], "program": "/usr/sbin/vsftpd", "services": ["vsftpd"],
               "modules": None},
    "pure-ftpd": {"packages": ["pure-ftpd"], "program": "/usr/sbin/pure-ftpd",
                  "services": ["pure-ftpd"], "modules": None},
    "proftpd": {"packages": ["proftpd-core", "proftpd-mod-crypto"],
                "program": "/usr/sbin/proftpd", "services": ["proftpd"],
                "modules": "/usr/lib/proftpd"},
}

# The C library's own: always the system's, never copied beside a program.
SYSTEM_LIBRARIES = ("linux-vdso", "ld-linux", "libc.so", "libm.so", "libpthread.so",
                    "libdl.so", "librt.so", "libresolv.so", "libutil.so", "libanl.so",
                    "libnss_")


def installed_packages(names):
    installed = []
    for name in names:
        run = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", name], capture_output=True,
                             text=True)
        if run.returncode == 0 and "install ok installed" in run.stdout:
            installed.append(name)
    return installed


def apt_install(packages):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # Another install running at the same time holds dpkg's lock: wait for it.
    subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y", "-q",
                    "--no-install-recommends"] + packages, check=True, env=env,
                   stdout=subprocess.DEVNULL)


def libraries_of(path):
    """The shared libraries that `path` loads, outside the C library's own."""
    run = subprocess.run(["ldd", path], capture_output=True, text=True)
    found = []
    for line in run.stdout.splitlines():
        parts = line.split("=>")
        if len(parts) != 2:
            continue
        library = parts[1].split("(")[0].strip()
        if library and not os.path.basename(library).startswith(SYSTEM_LIBRARIES):
            found.append(library)
    return found


def kept_peer(name, work):
    """The kept copy of a peer server: (its directory, its program). Made on first use:
    the package is installed when its program is missing (the service that it starts is
    stopped; only our own instance is measured), and the program, its modules and the
    libraries they load are copied to work/peers/NAME (bin/, lib/, modules/)."""
    peer = PEERS[name]
    home = os.path.join(work, "peers", name)
    program = os.path.join(home, "bin", os.path.basename(peer["program"]))
    if os.path.exists(program):
        return home, program
    if not os.path.exists(peer["program"]):
        print("installing %s ..." % " ".join(peer["packages"]), file=sys.stderr)
        apt_install(peer["packages"])
        for service in peer["services"]:
            subprocess.run(["service", service, "stop"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    staging = home + ".partial"
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(os.path.join(staging, "bin"))
    os.makedirs(os.path.join(staging, "lib"))
    shutil.copy2(peer["program"], os.path.join(staging, "bin"))
    loaded = [peer["program"]]
    if peer["modules"]:
        shutil.copytree(peer["modules"], os.path.join(staging, "modules"))
        loaded += [os.path.join(peer["modules"], m) for m in os.listdir(peer["modules"])
                   if m.endswith(".so")]
    for path in loaded:
        for library in libraries_of(path):
            shutil.copy2(library, os.path.join(staging, "lib", os.path.basename(library)))
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", peer["packages"][0]],
                             capture_output=True, text=True).stdout.strip()
    with open(os.path.join(staging, "version"), "w") as f:
        f.write(version + "\n")
    shutil.rmtree(home, ignore_errors=True)
    os.rename(staging, home)
    return home, program


def peer_version(home):
    try:
        with open(os.path.join(home, "version")) as f:
            return f.read().strip()
    except OSError:
        return "-"


def peer_environment(home):
    return dict(os.environ, LD_LIBRARY_PATH=os.path.join(home, "lib"))


def ftp_user():
    """The system's "ftp" user, whom the servers' anonymous sessions run as; made when
    missing (no login, no home of its own)."""
    run = subprocess.run(["id", "-u", "ftp"], capture_output=True)
    if run.returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", "ftp"], check=True)


def peer_target(name, home, process, port, root, local, tls=True):
    target = Target(name, "127.0.0.1", port, pid=process.pid, root=root, process=process,
                    tls=tls)
    target.version = peer_version(home)
    if local:
        target.login = lambda i: (LOCAL_USER, LOGIN_PASSWORD)
        target.cleanup = remove_local_user
    return target


def prepare_peer(name, work, root, args):
    """What every peer server starts from: (its directory, its program, the local user of
    the login scenario or False, a free port, (certificate, key)). The system's ftp user
    is made when missing."""
    home, program = kept_peer(name, work)
    ftp_user()
    local = "logins" in args.scenarios and make_local_user(root)
    return home, program, local, free_port(), make_certificate(work)


def launch_peer(name, command, work, home, port, root, local):
    """Starts a peer server's `command` with its kept libraries, its output in
    work/NAME.out, and waits for its welcome: its target."""
    log = open(os.path.join(work, name + ".out"), "w")
    process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                               env=peer_environment(home))
    wait_for_port(port, 30, process, b"220")
    return peer_target(name, home, process, port, root, local)


def start_vsftpd(work, root, args):
    home, program, local, port, (cert, key) = prepare_peer("vsftpd", work, root, args)
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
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
    return launch_peer("vsftpd", pinned(args) + [program, conf], work, home, port, root, local)


def start_pure_ftpd(work, root, args):
    """pure-ftpd in the foreground, standalone: anonymous sessions in `root`, uploads
    allowed, local users for the hashed logins. Its anonymous root is the home of the
    system's ftp user: the server runs in a mount namespace of its own where /etc/passwd
    is a copy that gives ftp that home, so the system's user stays as it is. Its limits
    are raised above every scenario's (by default 50 clients, 2000 entries per listing)."""
    home, program, local, port, (cert, key) = prepare_peer("pure-ftpd", work, root, args)
    clients = most_clients(args) + 10
    passwd = os.path.join(work, "pure-ftpd.passwd")
    with open("/etc/passwd") as f, open(passwd, "w") as out:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if len(fields) == 7 and fields[0] == "ftp":
                fields[5] = root
                line = ":".join(fields) + "\n"
            out.write(line)
    command = pinned(args) + [
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        'mount --bind "$0" /etc/passwd && exec "$@"', passwd,
        program, "--bind", "127.0.0.1,%d" % port, "--maxclientsnumber", str(clients),
        "--maxclientsperip", str(clients), "--dontresolve", "--maxload", "10000",
        "--limitrecursion", "%d:5" % (max(args.entries, args.huge_entries) + 10),
        "--anonymouscancreatedirs", "--umask", "133:022", "--nochmod", "--syslogfacility",
        "none", "--pidfile", os.path.join(work, "pure-ftpd.pid"),
        "--tls", "1", "--certfile", cert + "," + key]
    command += ["--login", "unix"] if local else ["--anonymousonly"]
    return launch_peer("pure-ftpd", command, work, home, port, root, local)


def start_proftpd(work, root, args):
    """ProFTPD in the foreground, standalone, with our own configuration: anonymous
    sessions chrooted to `root` with uploads allowed, local users for the hashed logins,
    TLS through its mod_tls, no logs, no scoreboard outside the work folder."""
    home, program, local, port, (cert, key) = prepare_peer("proftpd", work, root, args)
    clients = most_clients(args) + 10
    conf = os.path.join(work, "proftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "ModulePath " + os.path.join(home, "modules"),
            "LoadModule mod_tls.c",
            'ServerName "bench"', "ServerType standalone", "DefaultServer on",
            "DefaultAddress 127.0.0.1", "Port %d" % port, "UseIPv6 off",
            "PassivePorts 1024 65535", "MaxInstances %d" % clients,
            "User nobody", "Group nogroup", "Umask 022", "AllowOverwrite on",
            "UseReverseDNS off", "WtmpLog off", "TransferLog none",
            "SystemLog none", "DelayTable none",
            "PidFile " + os.path.join(work, "proftpd.pid"),
            "ScoreboardFile " + os.path.join(work, "proftpd.scoreboard"),
            "RequireValidShell off", "AuthOrder mod_auth_unix.c", "DefaultRoot ~",
            "<IfModule mod_tls.c>", "  TLSEngine on", "  TLSRequired off",
            "  TLSProtocol TLSv1.2 TLSv1.3", "  TLSECCertificateFile " + cert,
            "  TLSECCertificateKeyFile " + key, "  TLSVerifyClient off",
            # Without a CA file of its own each session loads the system's whole CA
            # store, 40 to 200 ms before its welcome.
            "  TLSCACertificateFile " + cert, "</IfModule>",
            "<Anonymous %s>" % root, "  User ftp", "  Group nogroup",
            "  UserAlias anonymous ftp", "  RequireValidShell off",
            "  AnonRequirePassword off", "  MaxClients %d" % clients,
            "  <Limit LOGIN>", "    AllowAll", "  </Limit>",
            "  <Limit WRITE>", "    AllowAll", "  </Limit>", "</Anonymous>", ""]))
    check = subprocess.run([program, "--configtest", "--config", conf], capture_output=True,
                           text=True, env=peer_environment(home))
    if check.returncode != 0:
        raise RuntimeError("proftpd refuses its configuration: " + check.stderr.strip())
    # Quiet: it would log every session to its standard error.
    return launch_peer("proftpd", pinned(args) + [program, "--nodaemon", "--quiet", "--config",
                                                  conf], work, home, port, root, local)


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


def getdents_calls(target, directory):
    """The getdents64 calls of the server's processes during one more LIST of
    `directory`, counted by strace (attached to the server and following the processes
    that it starts for the session); None when strace cannot do it."""
    if shutil.which("strace") is None:
        return None
    ftp = connect(target)
    ftp.cwd(directory)
    summary = tempfile.NamedTemporaryFile(prefix="bench-strace-", delete=False)
    summary.close()
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=getdents64", "-o",
                               summary.name]
                              + sum((["-p", str(p)] for p in process_tree(target.pid)), []),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)  # until it has attached
        ftp.retrlines("LIST", lambda line: None)
        ftp.quit()
        time.sleep(0.5)
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    with open(summary.name) as f:
        text = f.read()
    os.remove(summary.name)
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[-1] == "getdents64":
            return int(fields[3])
    return 0


def warm_directory(path):
    """Reads a directory and the stat data of each of its entries, as a listing does, so
    that every server's listing finds them in the system's caches: the first server to
    list a directory whose inodes were evicted would otherwise pay for reading them."""
    with os.scandir(path) as entries:
        for entry in entries:
            entry.stat(follow_symlinks=False)


def measure_listing(target, args, directory, label):
    if target.pid is None:
        return {label: "skipped (no --remote-pid)"}
    if target.root:
        warm_directory(os.path.join(target.root, directory.lstrip("/")))
    ftp = connect(target)
    ftp.cwd(directory)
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
    row = {
        label + " entries": len(lines),
        label + " time s": "%.2f" % elapsed,
        label + ": RSS before MiB": "%.1f" % (before / 1024),
        label + ": peak memory (VmHWM) MiB": "%.1f" % (peak[0] / 1024),
    }
    if args.count_reads:
        row[label + ": getdents64 calls"] = getdents_calls(target, directory)
    return row


def scenario_listing(target, args):
    return measure_listing(target, args, "/pub/many", "listing")


def scenario_huge(target, args):
    return measure_listing(target, args, "/pub/huge", "huge listing")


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
    return run_clients(target, args, args.clients)


def scenario_scaling(target, args):
    """The clients scenario over --scaling counts of clients: the time until all are
    done, the median login and the reconnects at each."""
    row = {}
    for count in args.scaling:
        result = run_clients(target, args, count)
        for what in ("all done s", "median login s", "reconnects", "failed"):
            row["scaling %3d: %s" % (count, what)] = result["%d clients: %s" % (count, what)]
    return row


def run_clients(target, args, count):
    """`count` clients at once, spread over --client-processes processes with a thread
    per client each, so that the clients' own interpreter is not what bounds the figure."""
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
        # Milliseconds shown: a few clients are done in one or two hundredths of a second.
        "%d clients: all done s" % count: "%.3f" % max(done) if done else "-",
        "%d clients: last login s" % count: "%.3f" % logins[-1] if logins else "-",
        "%d clients: median login s" % count: "%.3f" % logins[len(logins) // 2] if logins else "-",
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
        server = subprocess.Popen(pinned(args) + [program, "--server", "--one-off", "--bind",
                                                  "127.0.0.1", "--port", str(port)],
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
    """--small-batches runs of --small-files fetches; the median run's time per file.
    One run lasts a tenth of a second: a median of several is what the machine's other
    work moves the least."""
    ftp = connect(target)
    per_file = []
    for _ in range(args.small_batches):
        started = time.monotonic()
        for _ in range(args.small_files):
            if fetch(ftp, "/pub/small.bin") != 1024:
                raise RuntimeError("%s: a small file came short" % target.name)
        per_file.append((time.monotonic() - started) * 1000 / args.small_files)
    ftp.quit()
    return {"%d small files: ms each" % args.small_files: "%.2f" % statistics.median(per_file)}


def pss_kib(pid):
    """A process's proportional set size: its own resident pages and its share of those
    it shares with others, so that a page shared by a server's processes counts once."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def resting_pss_kib(pid):
    """The resident memory of the server's processes (their PSS) once it has been idle a
    moment."""
    time.sleep(2)
    return sum(pss_kib(p) for p in process_tree(pid))


def scenario_idle(target, args):
    """--idle-clients clients connect, log in and stay without a command: what each costs
    the server in resident memory. For a server that forks a process or two per session
    the PSS sums what those processes hold of their own and their share of what they
    share (the program, the libraries), as the system counts it."""
    if target.pid is None:
        return {"idle": "skipped (no --remote-pid)"}
    count = args.idle_clients
    before = resting_pss_kib(target.pid)
    clients, failures = [], []
    for _ in range(count):
        try:
            clients.append(connect(target, timeout=60, attempts=args.attempts,
                                   welcome_timeout=args.welcome_timeout))
        except (OSError, EOFError, ftplib.Error) as failure:  # counted; the rest go on
            failures.append(str(failure))
    try:
        after = resting_pss_kib(target.pid)
    finally:
        for ftp in clients:
            try:
                ftp.quit()
            except (OSError, EOFError, ftplib.Error):
                ftp.close()
    for line in failures[:5]:
        print("  %s: idle: %s" % (target.name, line), file=sys.stderr)
    return {
        "idle %d clients: memory before MiB" % count: "%.1f" % (before / 1024),
        "idle %d clients: memory with them MiB" % count: "%.1f" % (after / 1024),
        "idle %d clients: per client KiB" % count:
            "%.0f" % ((after - before) / len(clients)) if clients else "-",
        "idle %d clients: failed" % count: len(failures),
    }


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


SCENARIOS = ("listing", "huge", "transfer", "tls", "clients", "logins", "small", "scaling",
             "idle", "ceiling", "soak", "deep")
# What an idle client costs is measured on a server started for it: Kelvadon keeps the
# connection windows of the clients that have gone for the next ones, so after the other
# scenarios a new client's window would cost nothing.
FRESH_SCENARIOS = ("idle",)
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
    if "huge" in args.scenarios:
        huge = os.path.join(pub, "huge")
        os.makedirs(huge, exist_ok=True)
        made = len(os.listdir(huge))
        if made < args.huge_entries:
            print("making %d files for the huge listing ..." % (args.huge_entries - made),
                  file=sys.stderr)
        for i in range(made, args.huge_entries):
            open(os.path.join(huge, "entry%07d.txt" % i), "w").close()
    write_file(os.path.join(pub, "small.bin"), 1024)
    ten = os.path.join(pub, "ten.bin")
    if not os.path.exists(ten) or os.path.getsize(ten) != args.client_mib * MiB:
        write_file(ten, args.client_mib * MiB)
    os.chmod(root, 0o755)
    # The peers' anonymous user writes here; Kelvadon runs as the caller.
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
    parser.add_argument("--pure-ftpd", action="store_true",
                        help="also measure Debian's pure-ftpd")
    parser.add_argument("--proftpd", action="store_true", help="also measure Debian's ProFTPD")
    parser.add_argument("--peers", action="store_true",
                        help="all three: --vsftpd --pure-ftpd --proftpd")
    parser.add_argument("--cores", metavar="LIST",
                        help="pin every server to these CPUs (taskset's list: 0,1 or 0-3)")
    parser.add_argument("--runs", type=int, default=1,
                        help="rounds of every target, one after another (default 1)")
    parser.add_argument("--full", action="store_true",
                        help="the whole comparison in one command: every peer, --runs 3 "
                        "(the first with --count-reads), then one more round with every "
                        "server pinned to CPUs 0 and 1")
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
    parser.add_argument("--huge-entries", type=int, default=1000000,
                        help="files of the huge listing's directory")
    parser.add_argument("--count-reads", action="store_true",
                        help="count each listing's getdents64 calls with strace, in one more "
                        "listing")
    parser.add_argument("--scaling", default="1,10,50,100,200,250",
                        help="client counts of the scaling scenario (default: %(default)s)")
    parser.add_argument("--small-files", type=int, default=200)
    parser.add_argument("--small-batches", type=int, default=5,
                        help="runs of the small scenario, of which the median counts "
                             "(default: %(default)s)")
    parser.add_argument("--idle-clients", type=int, default=200,
                        help="clients of the idle scenario (default: %(default)s)")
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
    try:
        args.scaling = [int(n) for n in args.scaling.split(",") if n]
    except ValueError:
        parser.error("--scaling takes client counts, comma-separated")
    if args.full:
        args.peers = True
        args.runs = max(args.runs, 3)
    if args.peers:
        args.vsftpd = args.pure_ftpd = args.proftpd = True
    peers = [name for name in PEERS if getattr(args, name.replace("-", "_"))]
    if not args.kelvadon and not peers and not args.remote:
        parser.error("name at least one target")
    if args.cores and subprocess.run(["taskset", "--cpu-list", args.cores, "true"]).returncode:
        parser.error("--cores: taskset does not take %r" % args.cores)

    work = args.work or tempfile.mkdtemp(prefix="kelvadon-bench-")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root, exist_ok=True)
    if peers:
        ftp_user()  # pub/ belongs to the peers' anonymous user
    prepare_root(root, args)
    if args.remote_root:
        prepare_root(args.remote_root, args)

    packages = sorted({p for peer in PEERS.values() for p in peer["packages"]})
    installed_before = installed_packages(packages)
    try:
        for name in peers:  # installed and kept before anything is measured
            kept_peer(name, work)
        run_rounds(args, work, root, peers)
    finally:
        restore_packages(packages, installed_before)


def restore_packages(packages, installed_before):
    """The peer packages as they were when the run began: those it installed are removed,
    those it replaced are installed again."""
    now = installed_packages(packages)
    added = [p for p in now if p not in installed_before]
    removed = [p for p in installed_before if p not in now]
    if not added and not removed:
        return
    print("restoring the FTP server packages: %s" % " ".join(removed or ["(none)"]),
          file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if added:
        subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "remove", "-y", "-q"]
                       + added, env=env, stdout=subprocess.DEVNULL)
    if removed:
        apt_install(removed)


def run_rounds(args, work, root, peers):
    starters = []
    if args.kelvadon:
        starters.append(lambda: start_kelvadon(os.path.abspath(args.kelvadon), work, root, args))
    peer_starters = {"vsftpd": start_vsftpd, "pure-ftpd": start_pure_ftpd,
                     "proftpd": start_proftpd}
    for name in peers:
        starters.append(lambda start=peer_starters[name]: start(work, root, args))
    for remote in args.remote:
        host, port = remote.rsplit(":", 1)
        starters.append(lambda h=host, p=int(port): Target(
            "%s:%d" % (h, p), h, p, args.user, args.password, args.remote_pid, args.remote_root,
            tls=args.remote_tls))
    scenarios = {"listing": scenario_listing, "huge": scenario_huge,
                 "transfer": scenario_transfer, "tls": scenario_tls,
                 "clients": scenario_clients, "logins": scenario_logins,
                 "small": scenario_small, "scaling": scenario_scaling, "idle": scenario_idle,
                 "soak": scenario_soak,
                 "deep": scenario_deep}

    rounds = [args.cores] * args.runs
    if args.full:
        rounds.append("0,1")
    count_reads = args.count_reads or args.full
    for round_number, cores in enumerate(rounds, 1):
        args.cores = cores
        args.count_reads = count_reads and round_number == 1  # the counts do not vary
        results = []
        for start in starters:
            load_before = load_average()
            row = {}
            # The scenarios that want a server of their own run first, each on one started
            # for it; the others share one.
            fresh = [name for name in args.scenarios if name in FRESH_SCENARIOS]
            shared = [name for name in args.scenarios
                      if name in scenarios and name not in FRESH_SCENARIOS]
            for names in [[name] for name in fresh] + ([shared] if shared else []):
                try:
                    target = start()
                except (OSError, RuntimeError, subprocess.CalledProcessError) as failure:
                    print("a server did not start: %s" % failure, file=sys.stderr)
                    break
                try:
                    row.setdefault("version", target.version or "-")
                    for name in names:
                        try:
                            row.update(scenarios[name](target, args))
                        except (OSError, EOFError, ftplib.Error, RuntimeError) as failure:
                            print("%s: %s failed: %s" % (target.name, name, failure),
                                  file=sys.stderr)
                            row[name + " failed"] = "yes"
                    if target.process is not None and target.process.poll() is not None:
                        print("%s: the server ended during the run, with status %d"
                              % (target.name, target.process.returncode), file=sys.stderr)
                        row["server ended"] = "status %d" % target.process.returncode
                finally:
                    target.stop()
            if not row:
                continue
            row["load average at start"] = load_before
            row["load average at end"] = load_average()
            results.append((target.name, row))

        if "ceiling" in args.scenarios:
            try:
                load_before = load_average()
                row = measure_ceiling(args)
                row["load average at start"] = load_before
                row["load average at end"] = load_average()
                results.append(("iperf3", row))
            except (OSError, RuntimeError, ValueError, KeyError,
                    subprocess.CalledProcessError) as failure:
                print("ceiling failed: %s" % failure, file=sys.stderr)
        print_table(args, results, round_number, len(rounds))


def print_table(args, results, round_number, rounds):
    keys = []
    for _, row in results:
        keys.extend(k for k in row if k not in keys)
    if not keys:
        return
    width = max(len(k) for k in keys)
    if rounds > 1:
        print("round %d of %d" % (round_number, rounds))
    print("%-*s %s" % (width, "", " ".join("%12s" % name for name, _ in results)))
    for k in keys:
        print("%-*s %s" % (width, k, " ".join("%12s" % row.get(k, "-") for _, row in results)))
    print("(large file %d MiB, %d clients x %d MiB, listings of %d and %d entries, loopback, "
          "%d CPUs%s)" % (args.large_mib, args.clients, args.client_mib, args.entries,
                          args.huge_entries, os.cpu_count(),
                          ", servers on CPUs " + args.cores if args.cores else ""))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
