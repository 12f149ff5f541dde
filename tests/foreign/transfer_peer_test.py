#!/usr/bin/env python3
"""ostrelio send and recv against the peer in transfer_peer.py, which knows
the stream only from doc/transfer-format.md: random files both ways over a
FIFO (with and without a reply FIFO), Unix sockets and TCP, either side
listening; then recv's checks in their order, send's reading of replies and
recv --listen among peers that begin no transfer.

Usage: transfer_peer_test.py OSTRELIO. Exits 77 (skipped) when the system
lacks what the peer needs. OSTREL_SEED=N repeats a run's file sizes and bytes.
"""

import contextlib
import faulthandler
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import transfer_peer as peer  # noqa: E402

SKIPPED = 77
STEP = 10  # seconds any one transfer may take, on either side
TOOL_TIMEOUT = "8"  # the tool's own --timeout, below STEP so that it speaks first
WHOLE_RUN = 90  # seconds, past which the run ends with every thread's stack
MiB = 1 << 20

SEED = int(os.environ.get("OSTREL_SEED", time.time_ns() % (1 << 32)))
RANDOM = random.Random(SEED)
# Empty (which send announces as of unknown size), one byte, some MiB that no
# chunk divides, and any size.
SIZES = [0, 1, 3 * MiB + 12345, RANDOM.randrange(2, 300000)]
PEER_CHUNKS = [64 * 1024, MiB + 3, 4093]  # above recv's 1 MiB piece too
TOOL_CHUNKS = [None, MiB, 1000]  # None: send's default

# name, the link's kind or the address, who listens
TRANSPORTS = [
    ("fifo", "fifo", None),
    ("fifo with --reply", "fifo-reply", None),
    ("unix path, ostrelio listens", "unix:{dir}/tool{n}.sock", "tool"),
    ("tcp, ostrelio listens", "tcp://127.0.0.1:0", "tool"),
    ("unix abstract, peer listens", "unix:@ostrel-peer-{pid}-{n}", "peer"),
    ("tcp, peer listens", "tcp://127.0.0.1:0", "peer"),
]

OSTRELIO = None


class Tool:
    """One ostrelio process, killed if the case ends before it did."""

    def __init__(self, args, env):
        self.args = [OSTRELIO] + args + ["--timeout", TOOL_TIMEOUT]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.early = b""

    def listening_on(self):
        """The address from the "listening on ADDR" line on standard error."""
        line = self.proc.stderr.readline()
        self.early += line
        found = re.search(rb"listening on (\S+)", line)
        if not found:
            raise AssertionError("no address from %s: %r" % (self.args, line))
        return found.group(1).decode()

    def finish(self):
        out, err = self.proc.communicate(timeout=STEP)
        return self.proc.returncode, out.decode(errors="replace"), (self.early + err).decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class TransferCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-peer-")
        self.env = dict(os.environ, XDG_STATE_HOME=os.path.join(self.dir, "state"))
        self.out = os.path.join(self.dir, "copy.bin")
        self.cleanups = contextlib.ExitStack()
        self.counter = 0

    def tearDown(self):
        self.cleanups.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, args):
        tool = Tool(args, self.env)
        self.cleanups.callback(tool.kill)
        return tool

    def keep(self, stream):
        self.cleanups.callback(stream.close)
        return stream

    def link(self, transport, args):
        """Starts ostrelio with `args` on the transport and returns it with the
        peer's stream and whether the link carries a reply."""
        _, kind, listener = transport
        side = "--from" if args[0] == "recv" else "--to"
        receiving = args[0] == "send"  # the peer's part
        self.counter += 1
        if kind.startswith("fifo"):
            data, reply = os.path.join(self.dir, "f%d" % self.counter), None
            os.mkfifo(data)
            fifos = [side, data]
            if kind == "fifo-reply":
                reply = os.path.join(self.dir, "r%d" % self.counter)
                os.mkfifo(reply)
                fifos += ["--reply", reply]
            tool = self.tool(args + fifos)
            # In the order the tool opens its ends: the data FIFO, then the reply.
            if receiving:
                stream = peer.Stream(read_fd=peer.open_fifo_reader(data),
                                     write_fd=reply and peer.open_fifo_writer(reply))
            else:
                stream = peer.Stream(write_fd=peer.open_fifo_writer(data),
                                     read_fd=reply and peer.open_fifo_reader(reply))
            return tool, self.keep(stream), reply is not None
        address = kind.format(dir=self.dir, pid=os.getpid(), n=self.counter)
        if listener == "tool":
            tool = self.tool(args + ["--listen", address])
            if address.endswith(":0"):
                address = tool.listening_on()
            return tool, self.keep(peer.connect(address)), True
        sock, address = peer.listen(address)
        with contextlib.closing(sock):
            tool = self.tool(args + [side, address])
            conn, _ = sock.accept()
        return tool, self.keep(peer.Stream(sock=conn)), True

    def write_source(self, size):
        data = RANDOM.randbytes(size)
        path = os.path.join(self.dir, "source.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def assert_written(self, data):
        with open(self.out, "rb") as f:
            written = f.read()
        self.assertEqual(peer.digest_of(written), peer.digest_of(data))
        self.assertTrue(written == data, "same digest, other bytes")


class Exchange(TransferCase):
    """Random files both ways over every transport, checked by digest and bytes."""

    def test_peer_sends_to_recv(self):
        for t, transport in enumerate(TRANSPORTS):
            for s, size in enumerate(SIZES):
                chunk = PEER_CHUNKS[(t + s) % len(PEER_CHUNKS)]
                announce = (t + s) % 2 == 0
                with self.subTest(transport=transport[0], size=size, chunk=chunk, announce=announce):
                    self.peer_sends(transport, size, chunk, announce)

    def peer_sends(self, transport, size, chunk, announce):
        data = RANDOM.randbytes(size)
        transfer_id = os.urandom(16)
        with peer.deadline(STEP, "%s, %d bytes to recv" % (transport[0], size)):
            tool, stream, replies = self.link(transport, ["recv", "--out", self.out])
            peer.send_stream(stream, peer.transfer_messages(data, chunk, announce, transfer_id))
            reply = peer.read_reply(stream) if replies else None
            code, out, err = tool.finish()
        self.assertEqual(code, 0, err)
        self.assert_written(data)
        if replies:
            self.assertIsNotNone(reply, "no reply")
            self.assertEqual((reply.status, reply.id, reply.text), (0, transfer_id, b"copy.bin written"))
            self.assertTrue(reply.marker, "no end marker after the reply")

    def test_send_to_peer(self):
        for t, transport in enumerate(TRANSPORTS):
            for s, size in enumerate(SIZES):
                chunk = TOOL_CHUNKS[(t + s) % len(TOOL_CHUNKS)]
                with self.subTest(transport=transport[0], size=size, chunk=chunk):
                    self.send_to_peer(transport, size, chunk)

    def send_to_peer(self, transport, size, chunk):
        source, data = self.write_source(size)
        args = ["send", source] + (["--chunk", str(chunk)] if chunk else [])
        with peer.deadline(STEP, "%s, %d bytes from send" % (transport[0], size)):
            tool, stream, replies = self.link(transport, args)
            got = peer.receive_stream(stream)
            if replies:
                peer.send_reply(stream, 0, got.id, b"copy.bin written")
            stream.close()
            code, out, err = tool.finish()
        self.assertEqual(code, 0, err)
        self.assertTrue(got.data == data, "other bytes")
        self.assertTrue(got.marker, "no end marker after the final message")
        # A regular file of some bytes is announced; an empty one is not.
        self.assertEqual((got.flags, got.size), (peer.SIZE_KNOWN, size) if size else (0, 0))
        # The file's messages are full chunks but the last.
        whole = chunk or 64 * 1024
        self.assertEqual(got.pieces, [whole] * (size // whole) + ([size % whole] if size % whole else []))
        confirmed = "the receiver confirmed: copy.bin written" if replies else "delivery unconfirmed"
        self.assertIn("sent %d bytes to " % size, out)
        self.assertIn("digest %s; %s" % (peer.digest_of(data).hex(), confirmed), out)


D = b"ten bytes!"
OTHER_ID = b"\xee" * 16


def stream_of(*payloads, marker=True):
    return b"".join(peer.frame(p) for p in payloads) + (peer.END_MARKER if marker else b"")


def bad_digest(data):
    return bytes(b ^ 0xFF for b in peer.digest_of(data))


# name, the stream for a transfer id, recv's extra options, the text of the
# reply and of recv's error (None: the file is written), the reply's id
RECV_CHECKS = [
    ("an empty stream", lambda i: stream_of(), [], "ended before a transfer began", "zero"),
    ("no begin first", lambda i: stream_of(peer.encode_data(D)), [], "not a transfer stream: first length 11", "zero"),
    ("another version", lambda i: stream_of(peer.encode_begin(i, 10, version=2)), [],
     "format version 2, this ostrelio reads version 1", "zero"),
    ("a long begin", lambda i: stream_of(peer.encode_begin(i, 10) + b"\0"), [],
     "not a transfer stream: first length 36 (a begin message is 35 bytes)", "zero"),
    ("a begin whatever --max-message", lambda i: stream_of(peer.encode_begin(i, 10)), ["--max-message", "34"],
     "ended after 0 of 10 bytes without the sender's final message", "begin"),
    ("data over --max-message", lambda i: stream_of(peer.encode_begin(i, 2000), peer.encode_data(bytes(2000))),
     ["--max-message", "2000"], "a message of 2001 bytes after 0 bytes", "begin"),
    ("more than announced", lambda i: stream_of(peer.encode_begin(i, 9), peer.encode_data(D)), [],
     "sent more than the 9 bytes it announced", "begin"),
    ("an unknown kind", lambda i: stream_of(peer.encode_begin(i, 10), b"X" + D), [], "unknown kind 0x58", "begin"),
    ("a second begin", lambda i: stream_of(peer.encode_begin(i, 10), peer.encode_begin(i, 10)), [],
     "a second transfer began", "begin"),
    ("a short final message", lambda i: stream_of(peer.encode_begin(i, 10), peer.encode_data(D),
                                                  peer.encode_end(10, peer.digest_of(D), i)[:-1]), [],
     "a final message of 40 bytes (41 expected)", "begin"),
    # Each of the next three breaks one check and every later one: the first
    # broken one is named.
    ("the final message of another transfer",
     lambda i: stream_of(peer.encode_begin(i, 11), peer.encode_data(D), peer.encode_end(12, bad_digest(D), OTHER_ID)),
     [], "belongs to another transfer", "begin"),
    ("fewer bytes than the final message says",
     lambda i: stream_of(peer.encode_begin(i, 11), peer.encode_data(D), peer.encode_end(11, bad_digest(D), i)), [],
     "10 bytes received, the sender's final message says 11", "begin"),
    ("fewer bytes than announced",
     lambda i: stream_of(peer.encode_begin(i, 11), peer.encode_data(D), peer.encode_end(10, bad_digest(D), i)), [],
     "the sender announced 11 bytes, its final message says 10", "begin"),
    ("another digest", lambda i: stream_of(peer.encode_begin(i, 10), peer.encode_data(D),
                                           peer.encode_end(10, bad_digest(D), i)), [], "digest mismatch", "begin"),
    ("a message after the final one", lambda i: stream_of(*peer.transfer_messages(D, 4, True, i), peer.encode_data(b"")),
     [], "a message after the final one", "begin"),
    ("no final message", lambda i: stream_of(peer.encode_begin(i, 10), peer.encode_data(D)), [],
     "ended after 10 of 10 bytes without the sender's final message", "begin"),
    ("a message cut short", lambda i: stream_of(peer.encode_begin(i, 10), marker=False) + peer.LENGTH.pack(11) + b"D12",
     [], "stopped in the middle of a message", "begin"),
    # Accepted: unknown flag bits, a size that no flag announces, empty data
    # messages, and a stream that ends where the end marker belongs.
    ("other flag bits", lambda i: stream_of(*[peer.encode_begin(i, 10, flags=0xFF)] +
                                            list(peer.transfer_messages(D, 3, True, i))[1:]), [], None, "begin"),
    ("a size without its flag", lambda i: stream_of(*[peer.encode_begin(i, 999, flags=0)] +
                                                    list(peer.transfer_messages(D, 3, True, i))[1:]), [], None, "begin"),
    ("empty data messages", lambda i: stream_of(peer.encode_begin(i, 10), peer.encode_data(b""), peer.encode_data(D),
                                                peer.encode_data(b""), peer.encode_end(10, peer.digest_of(D), i)),
     [], None, "begin"),
    ("no end marker", lambda i: stream_of(*peer.transfer_messages(D, 4, True, i), marker=False), [], None, "begin"),
]


class RecvChecks(TransferCase):
    """recv's checks in the document's order, each refusal told in the reply."""

    def test_recv_checks(self):
        transport = TRANSPORTS[4]  # unix: the reply stays readable after recv closes
        for name, build, options, refusal, reply_id in RECV_CHECKS:
            with self.subTest(name):
                transfer_id = os.urandom(16)
                with peer.deadline(STEP, name):
                    tool, stream, _ = self.link(transport, ["recv", "--out", self.out] + options)
                    stream.write(build(transfer_id))
                    stream.end_writing()
                    reply = peer.read_reply(stream)
                    code, out, err = tool.finish()
                stream.close()
                self.assertIsNotNone(reply, "no reply")
                self.assertTrue(reply.marker, "no end marker after the reply")
                self.assertEqual(reply.id, transfer_id if reply_id == "begin" else peer.ZERO_ID)
                if refusal is None:
                    self.assertEqual((code, reply.status, reply.text), (0, 0, b"copy.bin written"), err)
                    self.assert_written(D)
                    os.unlink(self.out)
                else:
                    self.assertEqual((code, reply.status), (1, 1), err)
                    self.assertIn(refusal, reply.text.decode())
                    self.assertIn(refusal, err)
                    self.assertFalse(os.path.exists(self.out), "a refused transfer left a file")


# name, the reply's status, its id, its text (None: no reply), send's exit
# code and a line it prints
REPLIES = [
    ("the longest text", 0, "same", b"w" * 4096, 0, "the receiver confirmed: " + "w" * 4096),
    ("a text one byte too long", 0, "same", b"w" * 4097, 1, "a reply of 4115 bytes, more than a reply can be"),
    ("control bytes", 0, "same", b"ok\x1b[2J", 0, "the receiver confirmed: ok\\x1b[2J"),
    ("another transfer confirmed", 0, "other", b"copy.bin written", 1, "confirms another transfer"),
    ("a refusal", 1, "zero", b"no room", 1, "did not take the transfer on unix:@"),
    ("an unknown status", 2, "same", b"", 1, "the reply is not one that ostrelio recv sends"),
    ("no reply", 0, "same", None, 1, "the receiver went away without a reply"),
]


class SendReplies(TransferCase):
    """send's reading of the reply: its limit, its id and its status."""

    def test_replies(self):
        source, _ = self.write_source(1000)
        for name, status, reply_id, text, expected_code, line in REPLIES:
            with self.subTest(name):
                with peer.deadline(STEP, name):
                    tool, stream, _ = self.link(TRANSPORTS[4], ["send", source])
                    got = peer.receive_stream(stream)
                    if text is not None:
                        answer_id = {"same": got.id, "other": OTHER_ID, "zero": peer.ZERO_ID}[reply_id]
                        # Written as it is, not cut to the limit: the limit is send's to enforce.
                        stream.write(stream_of(peer.encode_reply(status, answer_id, text)))
                    stream.close()
                    code, out, err = tool.finish()
                self.assertEqual(code, expected_code, err)
                self.assertIn(line, out if expected_code == 0 else err)
                if name == "a refusal":
                    self.assertIn(": no room", err)


def dropped(stream):
    """The other side closed the connection, reading nothing or not all."""
    try:
        return stream.read_exact(1) == b""
    except ConnectionResetError:  # TCP, for bytes it left unread
        return True


class ListenAmongStrangers(TransferCase):
    """recv --listen takes the first peer that begins a transfer whole."""

    def test_strangers_first(self):
        data = RANDOM.randbytes(100000)
        transfer_id = os.urandom(16)
        with peer.deadline(STEP, "recv --listen among strangers"):
            tool = self.tool(["recv", "--listen", "tcp://127.0.0.1:0", "--out", self.out])
            address = tool.listening_on()
            silent = self.keep(peer.connect(address))
            garbage = self.keep(peer.connect(address))
            garbage.write(b"GET / HTTP/1.0\r\n\r\n")
            # Part of a begin, which keeps its place until the rest comes or it goes.
            partial = self.keep(peer.connect(address))
            partial.write(stream_of(peer.encode_begin(os.urandom(16), 5), marker=False)[:20])
            self.assertTrue(dropped(garbage), "the stranger was not dropped")
            sender = self.keep(peer.connect(address))
            peer.send_stream(sender, peer.transfer_messages(data, 65536, True, transfer_id))
            reply = peer.read_reply(sender)
            code, out, err = tool.finish()
            # The others go with recv, having been told nothing.
            for stranger in (silent, partial):
                self.assertTrue(dropped(stranger))
        self.assertEqual(code, 0, err)
        self.assertEqual((reply.status, reply.id), (0, transfer_id))
        self.assert_written(data)


def main():
    global OSTRELIO
    if len(sys.argv) < 2:
        sys.exit("usage: transfer_peer_test.py OSTRELIO [unittest options]")
    OSTRELIO = os.path.abspath(sys.argv.pop(1))
    try:
        peer.load_xxhash()
    except OSError as e:
        print("skipped: no XXH3-128 (%s)" % e)
        sys.exit(SKIPPED)
    if not hasattr(socket, "AF_UNIX") or not hasattr(os, "mkfifo") or sys.version_info < (3, 9):
        print("skipped: needs Unix sockets, FIFOs and Python 3.9")
        sys.exit(SKIPPED)
    print("seed %d (OSTREL_SEED), sizes %s" % (SEED, SIZES))
    faulthandler.dump_traceback_later(WHOLE_RUN, exit=True)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
