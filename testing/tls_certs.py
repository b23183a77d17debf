"""Test certificates made with the openssl command, for loopback TLS servers of the tests.

    make_ca(folder)                         -> ca.pem, ca.key: a test certificate authority
    make_server(folder, name, san, ca=...)  -> name.pem, name.key signed by the CA, or
                                               self-signed when ca is None
    make_certificates(folder, host)         -> the CA, a certificate for the host and
                                               ca-bundle.pem (the system's bundle, then the CA)

Every key is a fresh RSA key; certificates are valid for two days.
"""

import os
import shutil
import subprocess

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def make_ca(folder):
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
             "-days", "2", "-subj", "/CN=Tamberlow test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return ca_pem, ca_key


def make_server(folder, name, san, ca=None):
    """A server certificate for the subjectAltName text `san` ("DNS:host" or "IP:127.0.0.1"),
    signed by `ca` (a (pem, key) pair) or self-signed."""
    key, csr, pem = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={san}\n")
    subject = "/CN=" + san.split(":", 1)[1]
    if ca is None:
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                 "-days", "2", "-subj", subject, "-addext", f"subjectAltName={san}",
                 "-addext", "extendedKeyUsage=serverAuth")
        return pem, key
    ca_pem, ca_key = ca
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", subject)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def make_certificates(folder, host):
    ca = make_ca(folder)
    pem, key = make_server(folder, "server", "DNS:" + host, ca)
    bundle = os.path.join(folder, "ca-bundle.pem")
    with open(bundle, "wb") as out:
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE, "rb") as f:
                shutil.copyfileobj(f, out)
            out.write(b"\n")
        with open(ca[0], "rb") as f:
            shutil.copyfileobj(f, out)
    return pem, key
