#!/usr/bin/python3
"""Runs a command under the system-call filter of a systemd unit, as systemd would apply it where
systemd itself cannot run it (a container, a package test):

  SystemCallFilter=      the unit's allow list and its ~deny lists, groups expanded by
                         `systemd-analyze syscall-filter`; any other call fails with
                         SystemCallErrorNumber (EPERM by default);
  RestrictAddressFamilies=  socket() for the families named only;
  MemoryDenyWriteExecute=yes  no mapping both writable and executable, no mprotect() to executable.

usage: seccomp-run.py UNIT_FILE -- COMMAND [ARG...]
Needs python3-seccomp (Debian). The filter is loaded with no_new_privs, as an unprivileged user can.
"""
import errno
import mmap
import os
import socket
import subprocess
import sys

import seccomp


def unit_values(path, key):
    values = []
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if line.startswith(key + "="):
                values.append(line[len(key) + 1:].strip())
    return values


def expand(name, seen=None):
    """The system calls of a name: itself, or the members of a group (@name), nested ones too."""
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                         check=True, capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry, seen)
    return calls


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    unit, command = sys.argv[1], sys.argv[3:]

    allowed, denied = set(), set()
    for value in unit_values(unit, "SystemCallFilter"):
        deny = value.startswith("~")
        for name in value.lstrip("~").split():
            (denied if deny else allowed).update(expand(name))
    allowed -= denied
    error = errno.EPERM
    for value in unit_values(unit, "SystemCallErrorNumber"):
        error = getattr(errno, value)
    families = [getattr(socket, f) for v in unit_values(unit, "RestrictAddressFamilies") for f in v.split()]
    mdwe = "yes" in unit_values(unit, "MemoryDenyWriteExecute")

    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(error))
    conditional = {"socket"} if families else set()
    if mdwe:
        conditional |= {"mmap", "mprotect", "pkey_mprotect"}
    for call in sorted(allowed - conditional):
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a name this architecture or libseccomp does not know
    if "socket" in allowed and families:
        for family in families:
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
    if mdwe:
        # Allowed when not both: one rule without PROT_EXEC, one without PROT_WRITE.
        if "mmap" in allowed:
            f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, 0))
            f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_WRITE, 0))
        for call in ("mprotect", "pkey_mprotect"):
            if call in allowed:
                f.add_rule(seccomp.ALLOW, call, seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, 0))
    f.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
