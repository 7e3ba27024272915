#!/usr/bin/env python3
"""Makes the client's blocked-domain list from AutoProxy rules and extra names.

Usage: make-domain-list.py OUT RULES [EXTRA ...]

RULES is an AutoProxy rule file (decoded from the base64 form it is published in). Each rule that
names a host gives that host: "||name", "|http://name/...", ".name", "name" and "name/path".
Comments, the header, exception rules ("@@"), regular expressions ("/.../"), IP addresses and
hosts with a wildcard give nothing, nor does anything else that is not a domain name; a port is
dropped. The list's format cannot say "except", so an exception rule does not take a name out.

Each EXTRA file holds one domain name per line; blank lines and lines starting with "#" are
skipped, and any other line that is not a domain name is an error.

OUT gets one lower-case domain per line, sorted, without a name whose parent domain is also
listed (the client takes a name to stand for every name below it). Non-ASCII names are written
in their IDNA (punycode) form, the form in which host names reach the client's proxies.
"""

import os
import re
import sys
import tempfile

_LABEL = re.compile(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")
_SCHEME = re.compile(r"[a-z][a-z0-9+.-]*://", re.IGNORECASE)
# Where the host part of a rule ends: a path, query, fragment, end anchor or separator mark.
_HOST_END = re.compile(r"[/?#|^]")


class InputError(Exception):
    pass


def normalize_host(host):
    """The host as a lower-case ASCII domain name, or None when it is not one."""
    host = host.strip().rstrip(".").lower()
    if not host.isascii():
        try:
            host = host.encode("idna").decode("ascii")
        except UnicodeError:
            return None
    if len(host) > 253:
        return None
    labels = host.split(".")
    # One dot at least, and a name whose last label is a number is an IPv4 address or a
    # fragment of one, never a domain. A wildcard fails the label pattern.
    if len(labels) < 2 or labels[-1].isdigit():
        return None
    if not all(_LABEL.fullmatch(label) for label in labels):
        return None
    return host


def _strip_port(hostport):
    if hostport.startswith("["):  # [IPv6]:port
        return None
    host, colon, port = hostport.partition(":")
    if colon and not port.isdigit():  # a bare IPv6 address, or junk
        return None
    return host


def rule_host(rule):
    """The domain a single AutoProxy rule names, or None."""
    rule = rule.strip()
    if not rule or rule[0] in "!/[" or rule.startswith("@@"):
        return None
    if rule.startswith("||"):
        rest = rule[2:]
    elif rule.startswith("|"):
        # A start anchor matches the beginning of the URL, so only a full URL names a host.
        rest = rule[1:]
        if not _SCHEME.match(rest):
            return None
    else:
        rest = rule.lstrip(".")
    scheme = _SCHEME.match(rest)
    if scheme:
        rest = rest[scheme.end():]
    hostport = _HOST_END.split(rest, 1)[0]
    host = _strip_port(hostport)
    return None if host is None else normalize_host(host)


def _read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except UnicodeDecodeError as e:
        raise InputError(f"{path}: not UTF-8 text ({e.reason} at byte {e.start})")
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror}")


def rules_domains(path):
    names = set()
    for line in _read(path).splitlines():
        host = rule_host(line)
        if host:
            names.add(host)
    if not names:
        raise InputError(f"{path}: no domain rules found (is it still base64-encoded?)")
    return names


def extra_domains(path):
    names = set()
    for number, line in enumerate(_read(path).splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        host = normalize_host(line)
        if host is None:
            raise InputError(f"{path}:{number}: {line!r} is not a domain name")
        names.add(host)
    return names


def without_subdomains(names):
    """The names whose parent domains are not among them, sorted."""
    def has_listed_parent(name):
        labels = name.split(".")
        return any(".".join(labels[i:]) in names for i in range(1, len(labels) - 1))

    return sorted(n for n in names if not has_listed_parent(n))


def write_atomically(path, lines):
    # A failed run must not leave a half-written list that the build takes as up to date.
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".domains-")
    try:
        with os.fdopen(fd, "w", encoding="ascii", newline="\n") as f:
            f.writelines(line + "\n" for line in lines)
        os.chmod(tmp, 0o644)  # mkstemp's 0600 would hide the list from other users
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    if len(argv) < 3:
        print(f"usage: {os.path.basename(argv[0])} OUT RULES [EXTRA ...]", file=sys.stderr)
        return 2
    out, rules, extras = argv[1], argv[2], argv[3:]
    try:
        names = rules_domains(rules)
        for path in extras:
            names |= extra_domains(path)
        write_atomically(out, without_subdomains(names))
    except (InputError, OSError) as e:
        print(f"make-domain-list: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
