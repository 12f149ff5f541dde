"""A peer of ostrelio send and recv, written from doc/transfer-format.md alone.

Standard library only, plus XXH3-128 from the system's libxxhash.so.0 through
ctypes. Every blocking call runs under deadline(), so a peer that never comes
ends in TimeoutError instead of a hung test.
"""

import contextlib
import ctypes
import os
import secrets
import signal
import socket
import struct
import time

LENGTH = struct.Struct("<Q")
BEGIN = struct.Struct("<c8sBBQ16s")  # kind, magic, version, flags, size, id
END = struct.Struct("<cQ16s16s")  # kind, size, digest, id
REPLY_HEAD = struct.Struct("<cB16s")  # kind, status, id
MAGIC = b"ostrxfer"
VERSION = 1
SIZE_KNOWN = 0x01
REPLY_TEXT_LIMIT = 4096
ZERO_ID = bytes(16)


class TransferError(Exception):
    """The stream is not a transfer this peer accepts; the text says why."""


# --- the digest --------------------------------------------------------------


class _Hash128(ctypes.Structure):
    _fields_ = [("low64", ctypes.c_uint64), ("high64", ctypes.c_uint64)]


_xxhash = None


def load_xxhash():
    """Loads libxxhash.so.0; raises OSError when the system has none."""
    global _xxhash
    if _xxhash is None:
        lib = ctypes.CDLL("libxxhash.so.0")
        lib.XXH3_createState.restype = ctypes.c_void_p
        lib.XXH3_freeState.argtypes = [ctypes.c_void_p]
        lib.XXH3_128bits_reset.argtypes = [ctypes.c_void_p]
        lib.XXH3_128bits_update.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.XXH3_128bits_digest.argtypes = [ctypes.c_void_p]
        lib.XXH3_128bits_digest.restype = _Hash128
        _xxhash = lib
    return _xxhash


class Digest:
    """XXH3-128 fed in pieces; digest() is the canonical form, high 64 bits first."""

    def __init__(self):
        self._lib = load_xxhash()
        self._state = self._lib.XXH3_createState()
        if not self._state:
            raise MemoryError("XXH3_createState")
        self._lib.XXH3_128bits_reset(self._state)

    def __del__(self):
        if getattr(self, "_state", None):
            self._lib.XXH3_freeState(self._state)

    def update(self, data):
        self._lib.XXH3_128bits_update(self._state, bytes(data), len(data))

    def digest(self):
        value = self._lib.XXH3_128bits_digest(self._state)
        return struct.pack(">QQ", value.high64, value.low64)


def digest_of(data):
    d = Digest()
    d.update(data)
    return d.digest()


# --- time bounds ---------------------------------------------------------------


@contextlib.contextmanager
def deadline(seconds, what):
    """Interrupts any blocking call in the block (an open of a FIFO, a read)
    with TimeoutError naming `what`. Main thread only; not nested."""

    def expire(signum, frame):
        raise TimeoutError("%s: no progress within %g s" % (what, seconds))

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# --- the streams -------------------------------------------------------------


class Stream:
    """One byte stream each way: two FIFO descriptors, or one socket for both."""

    def __init__(self, read_fd=None, write_fd=None, sock=None):
        self.sock = sock
        self.read_fd = sock.fileno() if sock else read_fd
        self.write_fd = sock.fileno() if sock else write_fd

    def read_exact(self, size):
        """`size` bytes, or fewer when the stream ended first."""
        parts, have = [], 0
        while have < size:
            part = os.read(self.read_fd, min(size - have, 1 << 20))
            if not part:
                break
            parts.append(part)
            have += len(part)
        return b"".join(parts)

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.write_fd, view):]

    def end_writing(self):
        """Ends the stream this side writes; the other still reads."""
        if self.sock:
            self.sock.shutdown(socket.SHUT_WR)
        elif self.write_fd is not None:
            os.close(self.write_fd)
            self.write_fd = None

    def close(self):
        """Closes both ends; again is harmless."""
        if self.sock:
            self.sock.close()
            return
        for fd in {self.read_fd, self.write_fd} - {None}:
            os.close(fd)
        self.read_fd = self.write_fd = None


def open_fifo_writer(path):
    return os.open(path, os.O_WRONLY | os.O_CLOEXEC)  # waits for a reader


def open_fifo_reader(path):
    return os.open(path, os.O_RDONLY | os.O_CLOEXEC)  # waits for a writer


def _socket_for(address):
    """A new socket for the text form unix:/path, unix:@name or tcp://host:port,
    and the address to hand to connect or bind."""
    if address.startswith("unix:@"):
        return socket.socket(socket.AF_UNIX, socket.SOCK_STREAM), "\0" + address[len("unix:@"):]
    if address.startswith("unix:"):
        return socket.socket(socket.AF_UNIX, socket.SOCK_STREAM), address[len("unix:"):]
    if address.startswith("tcp://"):
        host, _, port = address[len("tcp://"):].rpartition(":")
        host = host.strip("[]") or "127.0.0.1"
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        return socket.socket(family, socket.SOCK_STREAM), (host, int(port))
    raise ValueError("not a socket address: %r" % address)


def connect(address):
    """Connects, trying again while the listener is not up yet."""
    while True:
        sock, target = _socket_for(address)
        try:
            sock.connect(target)
            return Stream(sock=sock)
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            time.sleep(0.01)


def listen(address):
    """A listening socket and the address it is bound to, in the text form."""
    sock, target = _socket_for(address)
    if sock.family != socket.AF_UNIX:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(target)
    sock.listen(8)
    if sock.family == socket.AF_UNIX:
        return sock, address
    host, port = sock.getsockname()[:2]
    return sock, "tcp://%s:%d" % ("[%s]" % host if ":" in host else host, port)


# --- channel messages ----------------------------------------------------------


def frame(payload):
    return LENGTH.pack(len(payload)) + payload


END_MARKER = LENGTH.pack(0)


def read_length(stream):
    """The next message's length; 0 for the end marker, None when the stream
    ended where a length belongs."""
    head = stream.read_exact(LENGTH.size)
    return LENGTH.unpack(head)[0] if len(head) == LENGTH.size else None


def read_payload(stream, length):
    payload = stream.read_exact(length)
    if len(payload) != length:
        raise TransferError("the stream ended in the middle of a message")
    return payload


# --- records -------------------------------------------------------------------


def encode_begin(transfer_id, size=None, version=VERSION, flags=None):
    """size None: not known when the transfer began."""
    if flags is None:
        flags = 0 if size is None else SIZE_KNOWN
    return BEGIN.pack(b"B", MAGIC, version, flags, size or 0, transfer_id)


def encode_data(data):
    return b"D" + data


def encode_end(size, digest, transfer_id):
    return END.pack(b"E", size, digest, transfer_id)


def encode_reply(status, transfer_id, text):
    return REPLY_HEAD.pack(b"R", status, transfer_id) + text


# --- sending -------------------------------------------------------------------


class Reply:
    def __init__(self, status, transfer_id, text, marker):
        self.status = status
        self.id = transfer_id
        self.text = text
        self.marker = marker  # the end marker followed it


def transfer_messages(data, chunk, announce=True, transfer_id=None):
    """The payloads of one transfer of `data` in pieces of at most `chunk` bytes."""
    transfer_id = transfer_id or secrets.token_bytes(16)
    yield encode_begin(transfer_id, len(data) if announce else None)
    for at in range(0, len(data), chunk):
        yield encode_data(data[at:at + chunk])
    yield encode_end(len(data), digest_of(data), transfer_id)


def send_stream(stream, payloads):
    """Writes the payloads as messages, then the end marker."""
    for payload in payloads:
        stream.write(frame(payload))
    stream.write(END_MARKER)


def read_reply(stream):
    """The receiver's reply, or None when the stream ended without one."""
    length = read_length(stream)
    if not length:
        return None
    if length > REPLY_HEAD.size + REPLY_TEXT_LIMIT:
        raise TransferError("a reply of %d bytes, longer than a reply can be" % length)
    payload = read_payload(stream, length)
    if length < REPLY_HEAD.size or payload[:1] != b"R" or payload[1] > 1:
        raise TransferError("not a reply: %r" % payload[:REPLY_HEAD.size])
    kind, status, transfer_id = REPLY_HEAD.unpack_from(payload)
    return Reply(status, transfer_id, payload[REPLY_HEAD.size:], read_length(stream) == 0)


# --- receiving -----------------------------------------------------------------


class Received:
    def __init__(self):
        self.size_known = False
        self.size = 0
        self.flags = 0
        self.id = ZERO_ID
        self.data = bytearray()
        self.pieces = []  # the data bytes of each data message
        self.marker = False  # ended by the end marker, not by the stream's end


def receive_stream(stream, max_message=256 << 20):
    """Reads one transfer, checking it in the order the document gives.
    Raises TransferError; `partial` on it holds what was read so far (the id
    for the reply)."""
    got = Received()
    try:
        _receive(stream, max_message, got)
    except TransferError as error:
        error.partial = got
        raise
    return got


def _next_length(stream, max_message):
    length = read_length(stream)
    if length and length > max_message:
        raise TransferError("a message of %d bytes exceeds the largest message, %d" % (length, max_message))
    return length


def _receive(stream, max_message, got):
    length = _next_length(stream, max_message)
    if not length:
        raise TransferError("the stream ended before a transfer began")
    begin = read_payload(stream, length)
    if begin[:1] != b"B" or begin[1:9] != MAGIC:
        raise TransferError("the first message is no begin message")
    if len(begin) < 10 or begin[9] != VERSION:
        raise TransferError("format version %s" % (begin[9] if len(begin) >= 10 else "?"))
    if length != BEGIN.size:
        raise TransferError("a begin message of %d bytes" % length)
    _, _, _, got.flags, size, transfer_id = BEGIN.unpack(begin)
    got.size_known = bool(got.flags & SIZE_KNOWN)
    got.size = size if got.size_known else 0
    got.id = transfer_id
    hash_ = Digest()
    end = None
    while True:
        length = _next_length(stream, max_message)
        if not length:
            got.marker = length == 0
            break
        payload = read_payload(stream, length)
        if end is not None:
            raise TransferError("a message after the final one")
        kind = payload[:1]
        if kind == b"D":
            if got.size_known and len(got.data) + length - 1 > got.size:
                raise TransferError("more data than the %d bytes announced" % got.size)
            got.pieces.append(length - 1)
            got.data += payload[1:]
            hash_.update(payload[1:])
        elif kind == b"E":
            if length != END.size:
                raise TransferError("a final message of %d bytes" % length)
            _, end_size, end_digest, end_id = END.unpack(payload)
            if end_id != got.id:
                raise TransferError("the final message belongs to another transfer")
            if end_size != len(got.data):
                raise TransferError("size mismatch: %d received, %d in the final message" % (len(got.data), end_size))
            if got.size_known and end_size != got.size:
                raise TransferError("size mismatch: %d announced, %d in the final message" % (got.size, end_size))
            if end_digest != hash_.digest():
                raise TransferError("digest mismatch")
            end = payload
        elif kind == b"B":
            raise TransferError("a second transfer began")
        else:
            raise TransferError("a message of unknown kind %r" % kind)
    if end is None:
        raise TransferError("the stream ended without the final message")
    return got


def send_reply(stream, status, transfer_id, text):
    """The reply and the end marker after it, in one write."""
    try:
        stream.write(frame(encode_reply(status, transfer_id, text[:REPLY_TEXT_LIMIT])) + END_MARKER)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the sender read its reply and left without the end marker
