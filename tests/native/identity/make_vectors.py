#!/usr/bin/env python3
"""Writes derivation_vectors.json: the identity derivation chain and a few
sealed values, computed independently of the C++ code (Python's
`cryptography` for Ed25519, X25519, SHA-2, HKDF and ChaCha20-Poly1305; the
`argon2` command of the Debian package argon2 for Argon2id; that command
reads no empty password, so the empty password is tested in C++ only).

Run by hand, never by the tests:
    python3 tests/native/identity/make_vectors.py > tests/native/identity/derivation_vectors.json
"""
import hashlib
import json
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def argon2id(password: bytes, salt: bytes) -> bytes:
    # The system's one parameter set: v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes.
    out = subprocess.run(
        ["argon2", salt, "-id", "-v", "13", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-r"],
        input=password, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def hkdf(ikm: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(ikm)


def identity(username: str, password: str) -> dict:
    seed = argon2id(password.encode(), ("qestrilm:" + username).encode())
    ed = Ed25519PrivateKey.from_private_bytes(seed)
    x_secret = hashlib.sha512(seed).digest()[:32]
    x = X25519PrivateKey.from_private_bytes(x_secret)  # clamps when used
    pub = ed.public_key().public_bytes(*RAW)
    x_pub = x.public_key().public_bytes(*RAW)
    # Both keys come from one clamped scalar: x25519_public is the Montgomery
    # u of the Edwards key, u = (1 + y) / (1 - y) mod p.
    p = 2**255 - 19
    y = int.from_bytes(pub, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow(1 - y, p - 2, p) % p
    assert u.to_bytes(32, "little") == x_pub
    return {
        "username": username,
        "password": password,
        "seed": seed.hex(),
        "ed25519_public": pub.hex(),
        "x25519_secret": x_secret.hex(),
        "x25519_public": x_pub.hex(),
        "verifier": hashlib.sha256(pub).hexdigest(),
        "at_rest_key": hashlib.sha256(x_secret).hexdigest(),
        "contact_key": hkdf(seed, b"corvalin-contact-encryption-v1").hex(),
        "_ed": ed, "_x": x,
    }


def seal(key: bytes, nonce: bytes, plaintext: bytes) -> str:
    return (nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)).hex()


def main() -> None:
    a = identity("Zoë Quist", "correct horse battery staple")
    b = identity("", "hunter2")  # empty name: the salt is the prefix alone
    ids = sorted([a["ed25519_public"], b["ed25519_public"]])
    shared = a["_x"].exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(b["x25519_public"])))
    e2e_key = hkdf(shared, ("corvalin-e2e:%s:%s" % (ids[0], ids[1])).encode())

    nonce = bytes(range(12))
    blob_salt = b"0123456789abcdef"
    blob_key = argon2id(a["password"].encode(), blob_salt)
    out = {
        "a": {k: v for k, v in a.items() if not k.startswith("_")},
        "b": {k: v for k, v in b.items() if not k.startswith("_")},
        "e2e_shared_secret": shared.hex(),
        "e2e_key": e2e_key.hex(),
        # B's message to A, sealed under the pairwise key.
        "e2e_message": "grüße, A",
        "e2e_ciphertext": seal(e2e_key, nonce, "grüße, A".encode()),
        # A contact record of A and a value A wrapped at rest.
        "contact_plaintext": '{"name":"Ola"}',
        "contact_ciphertext": seal(bytes.fromhex(a["contact_key"]), nonce, b'{"name":"Ola"}'),
        "at_rest_plaintext_hex": "00ff10ab",
        "at_rest_ciphertext": seal(bytes.fromhex(a["at_rest_key"]), nonce, bytes.fromhex("00ff10ab")),
        # A's seed sealed under A's password, as identity.key.enc holds it.
        "key_blob": (blob_salt + bytes.fromhex(seal(blob_key, nonce, bytes.fromhex(a["seed"])))).hex(),
        # What rotate_identity from A to B signs: B's 32 raw public-key bytes.
        "rotation_signature": a["_ed"].sign(bytes.fromhex(b["ed25519_public"])).hex(),
    }
    print(json.dumps(out, indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
