#!/usr/bin/python3
"""Re-derives the format vectors of formats.json without the program's C++ code.

The fixed inputs live here; every output is computed with Debian's python3-nacl (XChaCha20-Poly1305,
X25519), hashlib/hmac (SHA-256, HMAC-SHA-256) and Debian's libargon2 (Argon2id), and compared with
formats.json. The published vectors of primitives.json are checked too, where these tools can (the
Argon2id vector needs a secret and associated data, which the plain hash call cannot take).

    rederive.py                  compare; exit 1 on any difference
    rederive.py --write          write formats.json from the inputs
    rederive.py --lockfix PATH   also: a key file written by `orvik-lockfix keyfile` opens here with
                                 its password (and not with another), and `orvik-lockfix openkey`
                                 opens the two-lane key file made here
"""
import argparse
import base64
import ctypes
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import nacl.bindings as sodium

HERE = os.path.dirname(os.path.abspath(__file__))
FORMATS = os.path.join(HERE, "formats.json")
PRIMITIVES = os.path.join(HERE, "primitives.json")

# The fixed labels, written out again on purpose: this script must not share them with the C++.
KEY_FILE_AAD = b"t4vlen/keyfile/wrap"
KEY_ID_MESSAGE = b"t4vlen/key-id"
WRAP_KEY_PREFIX = b"t4vlen/notekey-kdf"
NOTE_KEY = "note-key"
NOTE_BODY = "note-body"
NOTE_LOCK_BLOB = "note-lock-blob"
SECURE_BLOB = "secure-blob"
SECURE_FILE = "secure"
NOTEBOOK_SIGNATURE = b"t4vlen/notebook-sig/1"
NOTEBOOK_WRAP_ID = "notebook"
CONFLICT_COPY_PREFIX = b"t4vlen/conflict-copy/\x00"
SYNC_BLOB = "blob"

NOTE_ID = "5f0c2a9e-3d4b-4c8a-9e21-7a6b5c4d3e2f"
NOTEBOOK_ID = "7d1e40aa-91c2-4f3b-8e55-0c6a2b9d4f10"


def seq(start, n):
    return bytes((start + i) & 0xFF for i in range(n))


def b64(data):
    return base64.b64encode(data).decode()


def argon2id(password, salt, m, t, p):
    # Debian's libargon2 through ctypes rather than the argon2 tool: the tool takes the salt as an
    # argument, and a random salt may hold a zero byte that no argument can carry.
    lib = ctypes.CDLL("libargon2.so.1")
    out = ctypes.create_string_buffer(32)
    rc = lib.argon2id_hash_raw(ctypes.c_uint32(t), ctypes.c_uint32(m), ctypes.c_uint32(p),
                               password, ctypes.c_size_t(len(password)), salt, ctypes.c_size_t(len(salt)),
                               out, ctypes.c_size_t(32))
    if rc != 0:
        raise ValueError(f"argon2id_hash_raw failed: {rc}")
    return out.raw


def aead_seal(key, nonce, plaintext, aad):
    return sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, nonce, key)


def aead_open(key, nonce, sealed, aad):
    return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, aad, nonce, key)


def seal(key, nonce, plaintext, context):
    header = b"T4VE\x01"
    return header + nonce + aead_seal(key, nonce, plaintext, header + context.encode())


def key_id(key):
    return hmac.new(key, KEY_ID_MESSAGE, hashlib.sha256).digest()[:8].hex()


def key_file(password, key, salt, nonce, m, t, p):
    derived = argon2id(password.encode(), salt, m, t, p)
    return {"kdf": {"alg": "argon2id", "m": m, "p": p, "t": t}, "kid": key_id(key), "nonce": b64(nonce),
            "salt": b64(salt), "v": 1, "wrapped": b64(aead_seal(derived, nonce, key, KEY_FILE_AAD))}


def open_key_file(file, password):
    kdf = file["kdf"]
    derived = argon2id(password, base64.b64decode(file["salt"]), kdf["m"], kdf["t"], kdf["p"])
    return aead_open(derived, base64.b64decode(file["nonce"]), base64.b64decode(file["wrapped"]), KEY_FILE_AAD)


def wrap_key(shared, eph_public, recipient_public):
    return hashlib.sha256(WRAP_KEY_PREFIX + shared + eph_public + recipient_public).digest()


def wrap(recipient_secret, key, wrap_id, eph_secret, nonce):
    recipient_public = sodium.crypto_scalarmult_base(recipient_secret)
    eph_public = sodium.crypto_scalarmult_base(eph_secret)
    wk = wrap_key(sodium.crypto_scalarmult(eph_secret, recipient_public), eph_public, recipient_public)
    return {"recipientSecret": recipient_secret.hex(), "recipientPublic": recipient_public.hex(), "key": key.hex(),
            "id": wrap_id, "ephSecret": eph_secret.hex(), "nonce": nonce.hex(), "wrapKey": wk.hex(),
            "wrapped": {"eph": b64(eph_public), "wrapped": b64(seal(wk, nonce, key, f"{NOTE_KEY}/{wrap_id}"))}}


def sealed_entry(name, key, nonce, context, plaintext):
    return {"name": name, "key": key.hex(), "nonce": nonce.hex(), "context": context, "plaintext": plaintext,
            "sealed": seal(key, nonce, plaintext.encode(), context).hex()}


def conflict_copy_id(notebook_id, note_id, copy):
    h = hashlib.sha256(copy).hexdigest().encode()
    d = bytearray(hashlib.sha256(CONFLICT_COPY_PREFIX + notebook_id.encode() + b"\0" + note_id.encode() + b"\0" + h +
                                 b"\0").digest()[:16])
    d[6] = (d[6] & 0x0F) | 0x40
    d[8] = (d[8] & 0x3F) | 0x80
    x = d.hex()
    return f"{x[0:8]}-{x[8:12]}-{x[12:16]}-{x[16:20]}-{x[20:32]}"


def derive_formats():
    vault_key = seq(0x00, 32)
    note_key = seq(0xA0, 32)
    notebook_content_key = seq(0x90, 32)
    universal_secret = seq(0x10, 32)
    notebook_secret = seq(0x30, 32)
    out = {}

    password = "correct horse — пароль"
    salt, nonce = b"orvik:salt:0016b", seq(0x40, 24)
    file = key_file(password, vault_key, salt, nonce, 65536, 3, 1)
    out["keyFile"] = {"password": password, "key": vault_key.hex(), "salt": salt.hex(), "nonce": nonce.hex(),
                      "kid": key_id(vault_key), "file": file}

    password2, key2 = "two lanes", seq(0x20, 32)
    out["keyFileTwoLanes"] = {"password": password2, "key": key2.hex(),
                              "file": key_file(password2, key2, b"twelve-bytes", seq(0x60, 24), 64, 2, 2)}

    out["noteKeyWrap"] = wrap(seq(0x80, 32), note_key, NOTE_ID, seq(0xC0, 32), seq(0xE0, 24))
    out["notebookSecretWrap"] = wrap(universal_secret, notebook_secret, f"{NOTEBOOK_WRAP_ID}/{NOTEBOOK_ID}",
                                     seq(0x50, 32), seq(0x70, 24))

    attachment = "attachment bytes: вложение, atașament"
    attachment_nonce = hmac.new(vault_key, hashlib.sha256(attachment.encode()).digest(), hashlib.sha256).digest()[:24]
    out["sealed"] = [
        sealed_entry("lockedNoteContent", note_key, seq(0x01, 24), f"{NOTE_BODY}/{NOTE_ID}",
                     '{"content":"<p>Секретная заметка</p>","title":"Locked"}'),
        sealed_entry("lockedNoteAttachment", note_key, seq(0x11, 24), NOTE_LOCK_BLOB, attachment),
        sealed_entry("notebookAttachment", notebook_content_key, seq(0x21, 24), SECURE_BLOB, attachment),
        sealed_entry("notebookNoteFile", notebook_content_key, seq(0x31, 24),
                     f"{SECURE_FILE}/{NOTEBOOK_ID}/notes/{NOTE_ID}", '{"id":"' + NOTE_ID + '","title":"Notă"}'),
        sealed_entry("notebookTagsFile", notebook_content_key, seq(0x41, 24), f"{SECURE_FILE}/{NOTEBOOK_ID}/tags",
                     '{"tags":[{"name":"работа"}]}'),
        # The sync engine derives this nonce: HMAC-SHA-256(vault key, SHA-256 of the plaintext), first 24 bytes.
        sealed_entry("syncAttachment", vault_key, attachment_nonce, SYNC_BLOB, attachment),
    ]

    notebook_public = b64(sodium.crypto_scalarmult_base(notebook_secret))
    mac_key = hashlib.sha256(NOTEBOOK_SIGNATURE + universal_secret).digest()
    mac = hmac.new(mac_key, NOTEBOOK_ID.encode() + b"\0" + notebook_public.encode(), hashlib.sha256).digest()
    out["notebookSignature"] = {"universalSecret": universal_secret.hex(), "notebookId": NOTEBOOK_ID,
                                "public": notebook_public, "mac": b64(mac)}

    copy = '{"id":"' + NOTE_ID + '","title":"Notă (copie)","updated":1700000000000}'
    out["conflictCopyId"] = {"notebookId": NOTEBOOK_ID, "noteId": NOTE_ID, "copy": copy,
                             "id": conflict_copy_id(NOTEBOOK_ID, NOTE_ID, copy.encode())}
    return out


def check_primitives(problems):
    with open(PRIMITIVES, encoding="utf-8") as f:
        p = json.load(f)
    for v in p["xchacha20poly1305"]:
        got = aead_seal(bytes.fromhex(v["key"]), bytes.fromhex(v["nonce"]), bytes.fromhex(v["plaintext"]),
                        bytes.fromhex(v["aad"]))
        if got.hex() != v["ciphertext"] + v["tag"]:
            problems.append(f"primitives: xchacha20poly1305 {v['source']}")
    for v in p["x25519"]:
        got = sodium.crypto_scalarmult(bytes.fromhex(v["scalar"]), bytes.fromhex(v["u"]))
        if got.hex() != v["output"]:
            problems.append(f"primitives: x25519 {v['source']}")
    for v in p["hmacSha256"]:
        got = hmac.new(bytes.fromhex(v["key"]), bytes.fromhex(v["data"]), hashlib.sha256).hexdigest()
        if got != v["mac"]:
            problems.append(f"primitives: hmac {v['source']}")


def check_lockfix_keyfile(lockfix):
    """A key file written by `orvik-lockfix keyfile` opens here with its password and not with another;
    the problems found."""
    problems = []
    password = "пароль из скрипта".encode()
    key = seq(0x33, 32)
    made = subprocess.run([lockfix, "keyfile", key.hex()], input=password, capture_output=True)
    if made.returncode != 0:
        return [f"lockfix keyfile: {made.stderr.decode().strip()}"]
    file = json.loads(made.stdout)
    # Two independent 64 MiB derivations: side by side (both libraries release the interpreter lock)
    # they take half the time on two cores, and twice the share of a loaded machine.
    with ThreadPoolExecutor(max_workers=2) as pool:
        right = pool.submit(open_key_file, file, password)
        wrong = pool.submit(open_key_file, file, b"another password")
    if right.result() != key:
        problems.append("lockfix keyfile: the key file does not give the key here")
    if not wrong.exception():
        problems.append("lockfix keyfile: another password opens it")
    return problems


def check_lockfix_openkey(lockfix, formats, problems):
    two = formats["keyFileTwoLanes"]
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(two["file"], f)
        f.flush()
        opened = subprocess.run([lockfix, "openkey", f.name], input=two["password"].encode(), capture_output=True)
    if opened.stdout.decode().strip() != two["key"]:
        problems.append(f"lockfix openkey: {opened.stdout.decode().strip()} {opened.stderr.decode().strip()}")


def differences(path, want, got, problems):
    if isinstance(want, dict) and isinstance(got, dict):
        for k in sorted(set(want) | set(got)):
            differences(f"{path}.{k}", want.get(k), got.get(k), problems)
    elif isinstance(want, list) and isinstance(got, list) and len(want) == len(got):
        for i, (a, b) in enumerate(zip(want, got)):
            differences(f"{path}[{i}]", a, b, problems)
    elif want != got:
        problems.append(f"{path}: stored {json.dumps(want, ensure_ascii=False)}, derived "
                        f"{json.dumps(got, ensure_ascii=False)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--lockfix")
    args = parser.parse_args()
    # The key file check of orvik-lockfix (three more 64 MiB derivations) runs beside the
    # derivation of the vectors here.
    with ThreadPoolExecutor(max_workers=1) as pool:
        keyfile_problems = pool.submit(check_lockfix_keyfile, args.lockfix) if args.lockfix else None
        derived = derive_formats()
        if args.write:
            with open(FORMATS, "w", encoding="utf-8") as f:
                f.write(json.dumps(derived, indent=2, ensure_ascii=False, sort_keys=True) + "\n")
        with open(FORMATS, encoding="utf-8") as f:
            stored = json.load(f)
        problems = []
        differences("formats", stored, derived, problems)
        check_primitives(problems)
        if args.lockfix:
            problems += keyfile_problems.result()
            check_lockfix_openkey(args.lockfix, stored, problems)
    for p in problems:
        print(p)
    print("rederive: " + ("ok" if not problems else f"{len(problems)} differences"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
