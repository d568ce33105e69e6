#!/usr/bin/env python3
"""A throw-away certificate authority for tests that speak TLS on loopback.

    python3 tests/fakes/testca.py DIR               # DIR/ca.pem ca-key.pem server.pem server-key.pem
    python3 tests/fakes/testca.py --untrusted DIR   # also the untrusted sets below

Importable:

    import testca
    paths = testca.make_ca(dir)          # CaPaths(ca, ca_key, server, server_key)
    bad = testca.make_untrusted(dir)     # UntrustedPaths(self_signed, self_signed_key,
                                         #                other_ca, other_server, other_server_key)

The server certificate names 127.0.0.1, ::1 and localhost. Everything is made with the openssl
command; files that already exist are reused, so several tests may share one DIR (a lock file keeps
concurrent callers from generating twice). Keys are unencrypted: they guard nothing but loopback
tests and are written with mode 0600.

The untrusted sets are for negative tests: a self-signed server certificate and a server
certificate issued by a second CA that nobody trusts. Both carry the same names as the good one,
so only the chain of trust is wrong.
"""

import collections
import fcntl
import os
import subprocess
import sys
import tempfile

CaPaths = collections.namedtuple("CaPaths", "ca ca_key server server_key")
UntrustedPaths = collections.namedtuple(
    "UntrustedPaths", "self_signed self_signed_key other_ca other_server other_server_key"
)

SERVER_NAMES = ("IP:127.0.0.1", "IP:::1", "DNS:localhost")
DAYS = "3650"

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {sans}
[self_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = {sans}
"""


def _openssl(*args):
    proc = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL, capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.decode("utf-8", "replace")))


def _config(work, sans):
    path = os.path.join(work, "openssl.cnf")
    with open(path, "w") as f:
        f.write(_CONFIG.format(sans=", ".join(sans)))
    return path


def _new_key(path):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)


def _new_ca(work, cfg, cn, cert, key):
    _new_key(key)
    _openssl("req", "-new", "-x509", "-config", cfg, "-extensions", "ca_ext", "-key", key,
             "-subj", "/CN=" + cn, "-days", DAYS, "-sha256", "-out", cert)


def _new_leaf(work, cfg, ca_cert, ca_key, cn, cert, key):
    _new_key(key)
    csr = os.path.join(work, "leaf.csr")
    _openssl("req", "-new", "-config", cfg, "-key", key, "-subj", "/CN=" + cn, "-out", csr)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-CAserial", os.path.join(work, "ca.srl"), "-days", DAYS, "-sha256",
             "-extfile", cfg, "-extensions", "leaf_ext", "-out", cert)


def _new_self_signed(work, cfg, cn, cert, key):
    _new_key(key)
    _openssl("req", "-new", "-x509", "-config", cfg, "-extensions", "self_ext", "-key", key,
             "-subj", "/CN=" + cn, "-days", DAYS, "-sha256", "-out", cert)


class _Locked:
    """Holds an exclusive lock on DIR/.testca.lock while files are checked and made."""

    def __init__(self, directory):
        self.path = os.path.join(directory, ".testca.lock")

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def _all_exist(paths):
    return all(os.path.isfile(p) and os.path.getsize(p) > 0 for p in paths)


def _publish(work, names, directory):
    # Files are made in a scratch folder and renamed in, so a reader never sees half a set.
    for name in names:
        os.replace(os.path.join(work, name), os.path.join(directory, name))


def make_ca(directory, names=SERVER_NAMES):
    """Creates (or reuses) the test CA and its server certificate in directory; returns CaPaths."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    paths = CaPaths(*(os.path.join(directory, n) for n in ("ca.pem", "ca-key.pem", "server.pem", "server-key.pem")))
    with _Locked(directory):
        if _all_exist(paths):
            return paths
        with tempfile.TemporaryDirectory(dir=directory, prefix=".testca-") as work:
            cfg = _config(work, names)
            # Keep an existing CA: someone may already trust it.
            reuse_ca = _all_exist(paths[:2])
            ca, ca_key = (paths.ca, paths.ca_key) if reuse_ca else (os.path.join(work, "ca.pem"), os.path.join(work, "ca-key.pem"))
            if not reuse_ca:
                _new_ca(work, cfg, "pelmar-cli test CA", ca, ca_key)
            _new_leaf(work, cfg, ca, ca_key, "localhost",
                      os.path.join(work, "server.pem"), os.path.join(work, "server-key.pem"))
            made = ("server-key.pem", "server.pem") if reuse_ca else ("ca-key.pem", "ca.pem", "server-key.pem", "server.pem")
            _publish(work, made, directory)
    return paths


def make_untrusted(directory, names=SERVER_NAMES):
    """Creates (or reuses) certificates no client should accept; returns UntrustedPaths."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    files = ("untrusted.pem", "untrusted-key.pem", "other-ca.pem", "other-server.pem", "other-server-key.pem")
    paths = UntrustedPaths(*(os.path.join(directory, n) for n in files))
    with _Locked(directory):
        if _all_exist(paths):
            return paths
        with tempfile.TemporaryDirectory(dir=directory, prefix=".testca-") as work:
            cfg = _config(work, names)
            _new_self_signed(work, cfg, "localhost", os.path.join(work, "untrusted.pem"),
                             os.path.join(work, "untrusted-key.pem"))
            other_key = os.path.join(work, "other-ca-key.pem")
            _new_ca(work, cfg, "untrusted test CA", os.path.join(work, "other-ca.pem"), other_key)
            _new_leaf(work, cfg, os.path.join(work, "other-ca.pem"), other_key, "localhost",
                      os.path.join(work, "other-server.pem"), os.path.join(work, "other-server-key.pem"))
            _publish(work, files, directory)
    return paths


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    flags = {a for a in argv if a.startswith("--")}
    unknown = flags - {"--untrusted"}
    if len(args) != 1 or unknown:
        sys.stderr.write("usage: testca.py [--untrusted] DIR\n")
        return 2
    paths = make_ca(args[0])
    for p in paths:
        print(p)
    if "--untrusted" in flags:
        for p in make_untrusted(args[0]):
            print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
