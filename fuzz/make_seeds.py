#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/: a well-formed message of
every kind (and a few near misses) for message_check_fuzz, and boot files
for boot_file_fuzz. The other targets' seeds are inputs that the fuzzer
found, merged down to a small set (libFuzzer -merge=1)."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    with open(os.path.join(here, target, name), "wb") as f:
        f.write(data)


def message(kind, oid, selector, payload=b""):
    return struct.pack("<4I", 16 + len(payload), kind, oid, selector & 0xFFFFFFFF) + payload


def entry(oid, selector):
    return struct.pack("<Ii", oid, selector)


messages = {
    "lifecycle": message(1, 0, 0),
    "exit": message(2, 0, 0),
    "connect": message(3, 0, 6, entry(2, 4)),
    "disconnect": message(4, 0, 4, entry(2, 6)),
    "creator_ended": message(9, 0, 0, struct.pack("<I", 4)),
    "sys_reply": message(5, 0, 0, struct.pack("<IiII", 16, 0, 4096, 3)),
    "lifecycle_done": message(10, 0, 0, struct.pack("<ii", 1, 0)),
    "register_service": message(11, 0, 0, entry(2, 4) + b"A.Service.S".ljust(128, b"\0")),
    "withdraw_services": message(12, 0, 0),
    "shm_new": message(13, 0, 0, struct.pack("<Ii", 4096, 2)),
    "shm_allow": message(14, 0, 0, struct.pack("<I3i", 7, 1, 0, 0)),
    "shm_delete": message(15, 0, 0, struct.pack("<I3i", 7, 0, 0, 0)),
    "shm_attach": message(16, 0, 0, struct.pack("<I3i", 7, 0, 0, 0)),
    "shm_detach": message(18, 0, 0, struct.pack("<I3i", 7, 1, 0, 0)),
    "connected": message(17, 0, 0, entry(3, 4) + entry(2, 6) + struct.pack("<i", 0)),
    "control": message(20, 3, 4, entry(2, 6) + entry(2, 8) + struct.pack("<3I", 0, 1, 16)),
    "control_ack": message(21, 2, 6, entry(3, 4) + entry(3, 5) + struct.pack("<i", 0)),
    "ready_empty": message(22, 3, 5, entry(2, 8) + struct.pack("<iI", 3, 0)),
    "ready_two": message(22, 3, 5, entry(2, 8) + struct.pack("<iI", 3, 2) + struct.pack("<4I", 7, 16, 7, 40)),
    "notify_one": message(23, 2, 8, entry(3, 4) + struct.pack("<I", 1) + struct.pack("<3I", 7, 16, 12)),
    "notify_full": message(23, 2, 8, entry(3, 4) + struct.pack("<I", 13) + struct.pack("<3I", 7, 16, 12) * 13),
    "region_ahead": message(24, 0, 0, struct.pack("<3I", 7, 4096, 3)),
    "region_withdrawn": message(25, 0, 0, struct.pack("<I3i", 7, 0, 0, 0)),
    "ahead_bound": message(26, 0, 0, struct.pack("<I", 64)),
    "ahead_taken": message(27, 0, 0, struct.pack("<I3i", 7, 1, 0, 0)),
    # Near misses: a count over 13, a length word that disagrees, an
    # unknown kind, a header cut short.
    "notify_count_14": message(23, 2, 8, entry(3, 4) + struct.pack("<I", 14) + struct.pack("<3I", 7, 16, 12) * 13),
    "length_disagrees": struct.pack("<4I", 20, 1, 0, 0),
    "unknown_kind": message(99, 0, 0),
    "short": struct.pack("<3I", 12, 1, 0),
}
for name, data in messages.items():
    write("message_check_fuzz", name, data)

boots = {
    "demo": b"# the demo\nobject a\nobject b\n"
            b"connect A.RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O\n"
            b"connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S A.X.SMMSharedMemRegion.O\n",
    "kinds_of_paths": b"object a\nobject plain\nobject d\nobject missing\n",
    "crlf_and_comments": b"object a\r\n\r\n   # nothing\nconnect x.S y.O # trailing\r\n",
    "bad_lines": b"object\nconnect only.S\nconnect a.O b.S\nrun a\n",
    "long_name": b"object a\nconnect " + b"n" * 130 + b".S y.O\n",
    "no_object": b"connect x.S y.O\n",
}
# How an object runs: spin and cpu lines after its object line, good and
# bad, and one before any object.
boots.update({
    "placement": b"object a\nspin 50\ncpu 0\nobject b\nspin 0\n",
    "bad_placement": b"spin 5\nobject a\nspin 1000001\ncpu 99999\ncpu -1\nspin x y\n",
})
for name, data in boots.items():
    write("boot_file_fuzz", name, data)
