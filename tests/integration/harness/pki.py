"""A throw-away certificate authority and one leaf certificate for every name
the tests' TLS servers answer for. The binary trusts the CA through
SSL_CERT_FILE; nothing touches the system trust store."""

import datetime
import ipaddress
import ssl
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LEAF_NAMES = (
    "upstream.test",
    "token.test",
    "other-token.test",
    "registry-1.docker.io",
    "auth.docker.io",
    "localhost",
    "127.0.0.1",
    "::1",
)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _san(names):
    entries = []
    for n in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            entries.append(x509.DNSName(n))
    return x509.SubjectAlternativeName(entries)


def _pem_key(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def _issue(subject_key, subject, issuer_key, issuer, *, ca, names=()):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(subject_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(
                digital_signature=True, key_cert_sign=True, crl_sign=True,
                content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        ).add_extension(
            x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()),
            critical=False,
        )
    else:
        builder = builder.add_extension(_san(names), critical=False).add_extension(
            x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False
        ).add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False,
        )
    return builder.sign(issuer_key, hashes.SHA256())


@dataclass
class Leaf:
    cert_file: Path
    key_file: Path

    def server_context(self, alpn=("h2", "http/1.1")):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        return ctx


class TestPKI:
    """CA plus leaves, written as PEM files under `directory`."""

    __test__ = False  # not a pytest test class

    def __init__(self, directory, names=LEAF_NAMES):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._ca_key = ec.generate_private_key(ec.SECP256R1())
        self._ca_name = _name("Quillmere Test CA")
        ca = _issue(self._ca_key, self._ca_name, self._ca_key, self._ca_name, ca=True)
        self.ca_file = self.dir / "ca.pem"
        self.ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
        self.leaf = self.issue("leaf", names)

    def issue(self, stem, names, *, self_signed=False):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = _name(names[0])
        if self_signed:
            cert = _issue(key, subject, key, subject, ca=False, names=names)
        else:
            cert = _issue(key, subject, self._ca_key, self._ca_name, ca=False, names=names)
        leaf = Leaf(self.dir / f"{stem}.pem", self.dir / f"{stem}-key.pem")
        leaf.cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        leaf.key_file.write_bytes(_pem_key(key))
        return leaf

    def client_context(self):
        ctx = ssl.create_default_context(cafile=str(self.ca_file))
        return ctx
