#!/usr/bin/env python3
"""Reads an strace log of the program (strace -f) against the sandbox of its unit: every
system call must pass the unit's SystemCallFilter, and the program may not do what the
other directives forbid (namespaces, writable and executable memory, set-user-ID files,
real-time scheduling, another personality, sockets of other families, writes outside the
folders the unit lets it write, devices, other processes' /proc entries).

Usage: check-sandbox.py UNIT TRACE... -- WRITABLE_FOLDER...
Prints each breach and exits 1 when there is any."""

import os
import re
import subprocess
import sys


def expand(group, seen=None):
    """The system calls of a systemd-analyze syscall-filter group, its groups expanded."""
    seen = seen if seen is not None else set()
    if group in seen:
        return set()
    seen.add(group)
    text = subprocess.run(["systemd-analyze", "syscall-filter", group], check=True,
                          capture_output=True, text=True).stdout
    calls = set()
    for line in text.splitlines()[1:]:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        calls |= expand(line, seen) if line.startswith("@") else {line}
    return calls


def allowed_calls(unit):
    """What the unit's SystemCallFilter= lines allow: an allow list and then denials."""
    allowed = None
    for line in open(unit, encoding="utf-8"):
        match = re.match(r"SystemCallFilter=(~?)(.*)", line.strip())
        if not match:
            continue
        calls = set()
        for item in match.group(2).split():
            calls |= expand(item) if item.startswith("@") else {item}
        if match.group(1):
            allowed = (allowed if allowed is not None else set()) - calls
        else:
            allowed = (allowed or set()) | calls
    if not allowed:
        sys.exit(f"{unit} has no SystemCallFilter")
    return allowed


def address_families(unit):
    for line in open(unit, encoding="utf-8"):
        if line.startswith("RestrictAddressFamilies="):
            return set(line.split("=", 1)[1].split())
    sys.exit(f"{unit} has no RestrictAddressFamilies")


CALL = re.compile(r"^(?:\[pid +)?\d+\]? +(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$")
PATH_CALLS = {"open", "openat", "openat2", "creat", "mkdir", "mkdirat", "unlink", "unlinkat",
              "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
              "truncate", "chmod", "fchmodat", "rmdir"}
WRITING_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
DEVICES = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}


# A path argument, after the folder of its descriptor when it has one (strace -y shows it).
PATH_ARGUMENT = re.compile(r'(?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"([^"]*)"')


def paths(arguments):
    """The paths that a call names, made absolute: against the folder of their descriptor,
    or against the folder that the program and this check were started in."""
    found = []
    for folder, name in PATH_ARGUMENT.findall(arguments):
        if not name.startswith("/"):
            name = os.path.join(folder or os.getcwd(), name)
        found.append(os.path.normpath(name))
    return found


def main():
    arguments = sys.argv[1:]
    if "--" not in arguments or arguments.index("--") < 2:
        sys.exit(__doc__)
    unit = arguments[0]
    traces = arguments[1:arguments.index("--")]
    writable = [os.path.normpath(folder) for folder in arguments[arguments.index("--") + 1:]]
    allowed = allowed_calls(unit)
    families = address_families(unit)
    breaches = []

    def breach(text, line):
        breaches.append(f"{text}: {line.strip()}")

    for line in (line for trace in traces
                 for line in open(trace, encoding="utf-8", errors="replace")):
        match = CALL.match(line)
        if not match:
            continue
        call, rest = match.groups()
        if "resumed>" in line:
            continue  # seen at its start
        if call not in allowed:
            breach("not in SystemCallFilter", line)
        if call in ("clone", "clone3", "unshare", "setns") and "CLONE_NEW" in rest:
            breach("RestrictNamespaces", line)
        if call == "mmap" and "PROT_WRITE" in rest and "PROT_EXEC" in rest:
            breach("MemoryDenyWriteExecute", line)
        if call in ("mprotect", "pkey_mprotect") and "PROT_EXEC" in rest:
            breach("MemoryDenyWriteExecute", line)
        if call in ("sched_setscheduler", "sched_setattr") and re.search(r"SCHED_(FIFO|RR|DEADLINE)", rest):
            breach("RestrictRealtime", line)
        if call == "personality" and not re.match(r"0xffffffff", rest):
            breach("LockPersonality", line)
        if call in ("chmod", "fchmod", "fchmodat"):
            mode = re.search(r"\b0([0-7]{3,4})\b", rest)
            if mode and int(mode.group(1), 8) & 0o6000:
                breach("RestrictSUIDSGID", line)
        if call in ("socket", "socketpair"):
            family = rest.split(",", 1)[0]
            if family not in families:
                breach("RestrictAddressFamilies", line)
        if call in PATH_CALLS:
            for path in paths(rest):
                if path.startswith("/dev/") and path not in DEVICES:
                    breach("PrivateDevices", line)
                if re.match(r"/proc/(?!self/|thread-self/|\d+/)", path + "/"):
                    breach("ProcSubset=pid", line)
                writes = call not in ("open", "openat", "openat2") or WRITING_FLAGS.search(rest)
                if writes and path not in DEVICES and \
                        not any(path == w or path.startswith(w.rstrip("/") + "/") for w in writable):
                    breach("ProtectSystem=strict (a write outside the writable folders)", line)

    for text in breaches:
        print(text)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
