"""Test certificates made with the openssl command line, and the NSS
databases that Debian's upsd, upsc and upsmon read (certutil, pk12util from
libnss3-tools). Everything lives in the directory given; nothing is trusted
system-wide.

    pki = TestPki(tmp_path)                      # a CA, and a server certificate for
    pki.server.cert, pki.server.key, pki.ca.cert # 127.0.0.1 and localhost signed by it
    other = pki.other_ca("Wrong CA")             # an unrelated CA for "wrong CA" cases
"""
from __future__ import annotations

import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

NSS_DB_PASSWORD = "nssdbpass"


def _run(*argv: str, cwd: Optional[Path] = None) -> str:
    res = subprocess.run(list(argv), cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({res.returncode}): {res.stderr}")
    return res.stdout


def nss_tools_available() -> bool:
    return shutil.which("certutil") is not None and shutil.which("pk12util") is not None


@dataclass
class Ca:
    name: str
    cert: Path
    key: Path


@dataclass
class ServerCert:
    cert: Path  # the certificate alone
    key: Path
    chain: Path  # the certificate, then its CA

    def fingerprint(self) -> str:
        """SHA-256 as openssl prints it (upper case, colons)."""
        out = _run("openssl", "x509", "-in", str(self.cert), "-noout", "-fingerprint", "-sha256")
        return out.strip().split("=", 1)[1]


def make_ca(directory: Path, name: str) -> Ca:
    directory.mkdir(parents=True, exist_ok=True)
    stem = name.lower().replace(" ", "-")
    cert, key = directory / f"{stem}.pem", directory / f"{stem}.key"
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "30", "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(cert),
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return Ca(name, cert, key)


def make_server_cert(directory: Path, ca: Ca, stem: str,
                     names: tuple[str, ...] = ("DNS:localhost", "IP:127.0.0.1"),
                     days: int = 30) -> ServerCert:
    """A certificate for `names` signed by `ca`, valid from now for `days`
    (-1: expired a day ago)."""
    directory.mkdir(parents=True, exist_ok=True)
    key, csr = directory / f"{stem}.key", directory / f"{stem}.csr"
    cert, chain = directory / f"{stem}.pem", directory / f"{stem}-chain.pem"
    ext = directory / f"{stem}.ext"
    ext.write_text(f"subjectAltName={','.join(names)}\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(csr))
    _run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca.cert), "-CAkey", str(ca.key),
         "-CAcreateserial", "-days", str(days), "-extfile", str(ext), "-out", str(cert))
    chain.write_text(cert.read_text() + ca.cert.read_text())
    return ServerCert(cert, key, chain)


def nss_server_db(directory: Path, server: ServerCert, ca: Ca, nickname: str = "upsd") -> Path:
    """An NSS database holding the server's certificate and key under
    `nickname` (upsd.conf: CERTPATH <dir>, CERTIDENT "<nickname>" "<NSS_DB_PASSWORD>")."""
    directory.mkdir(parents=True, exist_ok=True)
    pw = directory / "db.pw"
    pw.write_text(NSS_DB_PASSWORD + "\n")
    p12 = directory / "server.p12"
    _run("certutil", "-N", "-d", f"sql:{directory}", "-f", str(pw))
    _run("openssl", "pkcs12", "-export", "-in", str(server.cert), "-inkey", str(server.key),
         "-certfile", str(ca.cert), "-name", nickname, "-out", str(p12), "-passout", "pass:p12")
    _run("pk12util", "-i", str(p12), "-d", f"sql:{directory}", "-k", str(pw), "-W", "p12")
    _run("certutil", "-M", "-d", f"sql:{directory}", "-n", ca.name, "-t", "CT,,", "-f", str(pw))
    return directory


def nss_client_db(directory: Path, ca: Ca) -> Path:
    """An NSS database that trusts `ca` for servers (upsmon.conf: CERTPATH <dir>)."""
    directory.mkdir(parents=True, exist_ok=True)
    pw = directory / "db.pw"
    pw.write_text(NSS_DB_PASSWORD + "\n")
    _run("certutil", "-N", "-d", f"sql:{directory}", "-f", str(pw))
    _run("certutil", "-A", "-d", f"sql:{directory}", "-n", ca.name, "-t", "CT,,", "-a",
         "-i", str(ca.cert), "-f", str(pw))
    return directory


class TestPki:
    __test__ = False  # not a test class

    def __init__(self, directory: Path):
        self.dir = Path(directory)
        self.ca = make_ca(self.dir, "Test CA")
        self.server = make_server_cert(self.dir, self.ca, "server")

    def other_ca(self, name: str = "Other CA") -> Ca:
        return make_ca(self.dir, name)
