"""Scripted server peer for the Python tests of the kxm client.

The peer speaks the client's wire protocol from its own description: contents
cut into frames (mark u8, is_end u8, size u64 big-endian, payload; the end
frame carries the 128-character BLAKE3 digest text and the total u64), JSON
envelopes {"mf","detail"}, and zstd-compressed file contents.  It records
every byte the client sends, checks the client's framing strictly, answers
with whatever a test scripts, and can inject framing faults.

The client module holds the interpreter lock for the whole of every call, so
a peer served by a thread of the test process could never answer.  The peer
therefore runs in a child interpreter started with `subprocess` (the same on
POSIX and Windows), which receives the listening socket and a control socket
from the test process.  Scripts travel to the child as pickles (closures given
to `run` included, with the globals they use), connection records come back
the same way.  `run(fn)` calls fn in the peer process: its effects must be on
shared things such as files, not on the test's Python objects.
"""

from __future__ import annotations

import atexit
import base64
import collections
import importlib
import json
import marshal
import os
import pickle
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import types
import weakref

import blake3
import zstandard

MAX_FRAME = 8192
HEADER = struct.Struct(">BBQ")
TOTAL = struct.Struct(">Q")
IO_TIMEOUT = 10.0
MESSAGE, FILE = 0, 1

# ---------------------------------------------------------------- wire helpers


def blake3_hex(data: bytes) -> str:
    """128 lower-case hex characters: BLAKE3 with 64 bytes of extended output."""
    return blake3.blake3(data).hexdigest(length=64)


def frame_header(mark: int, is_end: int, size: int) -> bytes:
    return HEADER.pack(mark, is_end, size)


def end_frame(data: bytes, mark: int = MESSAGE, digest: str | None = None,
              total: int | None = None) -> bytes:
    text = (blake3_hex(data) if digest is None else digest).encode()
    return (frame_header(mark, 1, len(text)) + text
            + TOTAL.pack(len(data) if total is None else total))


def data_frames(data: bytes, mark: int = MESSAGE) -> bytes:
    out = bytearray()
    for start in range(0, len(data), MAX_FRAME):
        chunk = data[start:start + MAX_FRAME]
        out += frame_header(mark, 0, len(chunk)) + chunk
    return bytes(out)


def frame_content(data: bytes, mark: int = MESSAGE) -> bytes:
    """The exact wire bytes of one content."""
    data = bytes(data)
    return data_frames(data, mark) + end_frame(data, mark)


def detail_text(detail) -> str:
    if isinstance(detail, str):
        return detail
    return json.dumps(detail, separators=(",", ":"), ensure_ascii=False)


def envelope(kind: str, detail) -> bytes:
    """Compact JSON of an envelope, `mf` first."""
    return json.dumps({"mf": kind, "detail": detail_text(detail)},
                      separators=(",", ":"), ensure_ascii=False).encode()


def compress(data: bytes, level: int = 3) -> bytes:
    return zstandard.ZstdCompressor(level=level).compress(bytes(data))


def decompress(raw: bytes) -> bytes:
    """Decompress exactly one complete zstd stream; raises ValueError otherwise."""
    dobj = zstandard.ZstdDecompressor().decompressobj()
    try:
        out = dobj.decompress(raw)
    except zstandard.ZstdError as exc:
        raise ValueError(f"file content is not a valid zstd stream: {exc}") from None
    if not dobj.eof:
        raise ValueError("file content ends inside its zstd stream")
    if dobj.unused_data:
        raise ValueError(f"{len(dobj.unused_data)} bytes follow the zstd stream")
    return out


FAULTS = ("wrong_mark", "is_end_2", "size_8193", "wrong_total", "upper_digest",
          "cut", "empty_close")
CLOSING_FAULTS = ("cut", "empty_close")


def fault_bytes(name: str, payload: bytes = b"x", mark: int = MESSAGE) -> bytes:
    """The bytes a fault step writes; `mark` is the mark the client expects."""
    payload = bytes(payload)
    if name == "wrong_mark":
        return frame_content(payload, 1 - mark if mark in (0, 1) else 0)
    if name == "is_end_2":
        return frame_header(mark, 2, len(payload)) + payload
    if name == "size_8193":
        big = (payload or b"x") * (MAX_FRAME // max(len(payload), 1) + 1)
        big = big[:MAX_FRAME + 1]
        return frame_header(mark, 0, len(big)) + big + end_frame(big, mark)
    if name == "wrong_total":
        total = len(payload) - 1 if payload else 1
        return data_frames(payload, mark) + end_frame(payload, mark, total=total)
    if name == "upper_digest":
        return data_frames(payload, mark) + end_frame(
            payload, mark, digest=blake3_hex(payload).upper())
    if name == "cut":
        return frame_content(payload, mark)[:HEADER.size + min(len(payload), MAX_FRAME) // 2]
    if name == "empty_close":
        return b""
    raise ValueError(f"unknown fault {name!r}; known: {', '.join(FAULTS)}")


# Sync file list (base64 of little-endian binary records).
INNER_NONE = object()   # `size` / `hash` given as outer tag 1, inner tag 0


def _opt_i64(value) -> bytes:
    return b"\x00" if value is None else b"\x01" + struct.pack("<q", value)


def _text(value: str) -> bytes:
    raw = value.encode() if isinstance(value, str) else bytes(value)
    return struct.pack("<Q", len(raw)) + raw


def _nested(value, encode) -> bytes:
    if value is None:
        return b"\x00"
    if value is INNER_NONE:
        return b"\x01\x00"
    return b"\x01\x01" + encode(value)


def sync_list(files, extra: bytes = b"") -> str:
    """Base64 text of a sync file list.  Each file is a dict with `file_id`,
    `arc_file`, `cli_file` and optional `version`, `local_mod_time`, `size`,
    `hash` (None = absent, INNER_NONE = present outer / absent inner)."""
    out = bytearray(struct.pack("<Q", len(files)))
    for f in files:
        out += struct.pack("<q", f["file_id"])
        out += _text(f["arc_file"]) + _text(f["cli_file"])
        out += _opt_i64(f.get("version")) + _opt_i64(f.get("local_mod_time"))
        out += _nested(f.get("size"), lambda v: struct.pack("<q", v))
        out += _nested(f.get("hash"), _text)
    return base64.b64encode(bytes(out) + extra).decode()


# ---------------------------------------------------------------- script steps


class Step:
    def __init__(self, op: str, *args):
        self.op = op
        self.args = args

    def __repr__(self):
        shown = ", ".join(repr(a)[:60] for a in self.args)
        return f"{self.op}({shown})"


def reply(kind: str, detail) -> Step:
    return Step("send", envelope(kind, detail), MESSAGE)


def ok(detail="") -> Step:
    return reply("Ok", detail)


def err(detail="") -> Step:
    return reply("Error", detail)


def info(detail="") -> Step:
    return reply("Info", detail)


def warning(detail="") -> Step:
    return reply("Warning", detail)


def recv_env(detail="") -> Step:
    return reply("Recv", detail)


def raw_content(data: bytes, mark: int = MESSAGE) -> Step:
    return Step("send", bytes(data), mark)


def send_file(data: bytes, level: int = 3) -> Step:
    return Step("send", compress(data, level), FILE)


def send_raw(data: bytes) -> Step:
    return Step("raw", bytes(data))


def fault(name: str, payload: bytes = b"x", mark: int = MESSAGE) -> Step:
    data = fault_bytes(name, payload, mark)
    return Step("fault", name, data, name in CLOSING_FAULTS)


def stream_frames(total: int, mark: int = MESSAGE, end: bool = True) -> Step:
    """Send data frames of 8192 bytes (the last one shorter) carrying `total`
    bytes, then, with `end`, an end frame.  The payload repeats, so that huge
    contents cost the peer neither memory nor hashing; the end frame's digest
    is therefore not the content's.  A client that stops reading and closes
    part way ends the step quietly; `rec.streamed` counts the bytes sent."""
    return Step("stream", total, mark, end)


def expect_msg() -> Step:
    return Step("expect", MESSAGE)


def expect_file() -> Step:
    return Step("expect", FILE)


def run(fn) -> Step:
    return Step("run", fn)


def close(drain: bool = True) -> Step:
    """End the script: stop sending (the client reads end of stream).  With
    drain, the peer still records what the client sends until it closes."""
    return Step("close", drain)


hang_up = close


# ---------------------------------------------------------------- records


class Conn:
    """What one connection carried."""

    def __init__(self, index: int):
        self.index = index
        self.request = None          # bytes of the first content
        self.code = None
        self.json_text = None
        self.json = None
        self.messages = []           # further message contents (mark 0)
        self.message_json = []       # those parsed as JSON, None when not JSON
        self.files = []              # file contents, decompressed
        self.raw_files = []          # file contents as sent (compressed)
        self.contents = []           # (mark, raw bytes) of every content after the request, in order
        self.frame_sizes = []        # data-frame sizes of every content, request first
        self.client_closed = False
        self.error = None            # first problem seen on the peer side
        self.errors = []
        self.steps_done = 0
        self.streamed = 0            # data bytes sent by stream steps

    def fail(self, text: str):
        self.errors.append(text)
        if self.error is None:
            self.error = text

    def __repr__(self):
        return (f"<Conn {self.index} code={self.code} messages={len(self.messages)} "
                f"files={len(self.files)} closed={self.client_closed} error={self.error!r}>")


class PeerError(Exception):
    pass


class ClientGone(PeerError):
    pass


# ---------------------------------------------------------------- receiving


def _recv_exact(sock, n: int, what: str) -> bytes:
    buf = bytearray()
    while len(buf) < n:
        try:
            chunk = sock.recv(min(n - len(buf), 1 << 20))
        except socket.timeout:
            raise PeerError(f"timed out after {IO_TIMEOUT:g} s waiting for {what}") from None
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            if not buf:
                raise ClientGone(f"client closed the connection before {what}")
            raise PeerError(f"client closed the connection inside {what} "
                            f"({len(buf)} of {n} bytes)")
        buf += chunk
    return bytes(buf)


def read_content(sock, mark, first_header: bytes | None = None):
    """Read one content strictly.  `mark` is the expected mark, or None to
    take whatever mark the first header has.  Returns (mark, data, sizes)."""
    data = bytearray()
    sizes = []
    hasher = blake3.blake3()
    header = first_header
    while True:
        if header is None:
            header = _recv_exact(sock, HEADER.size, "a frame header")
        got_mark, is_end, size = HEADER.unpack(header)
        header = None
        if mark is None:
            if got_mark not in (MESSAGE, FILE):
                raise PeerError(f"client sent content mark {got_mark}")
            mark = got_mark
        if got_mark != mark:
            raise PeerError(f"client sent content mark {got_mark} where {mark} was expected")
        if is_end > 1:
            raise PeerError(f"client sent is_end {is_end}")
        if size > MAX_FRAME:
            raise PeerError(f"client sent a frame of {size} bytes (limit {MAX_FRAME})")
        if is_end == 0:
            if size == 0:
                raise PeerError("client sent an empty data frame")
            if mark == MESSAGE and sizes and sizes[-1] != MAX_FRAME:
                raise PeerError(f"client sent a short data frame ({sizes[-1]} bytes) "
                                "before the last one of a message")
            chunk = _recv_exact(sock, size, "a data frame payload")
            hasher.update(chunk)
            data += chunk
            sizes.append(size)
            continue
        digest = _recv_exact(sock, size, "the digest text")
        total = TOTAL.unpack(_recv_exact(sock, TOTAL.size, "the content total"))[0]
        if size != 128:
            raise PeerError(f"client sent an end frame of {size} bytes (expected 128)")
        if total != len(data):
            raise PeerError(f"client's end frame says {total} bytes, data frames carried {len(data)}")
        expected = hasher.hexdigest(length=64).encode()
        if digest != expected:
            raise PeerError(f"client's digest text {digest[:40]!r}... differs from {expected[:40]!r}...")
        return mark, bytes(data), sizes


# ---------------------------------------------------------------- serving (child process)


def _send(sock, data: bytes):
    # in slices, so that the timeout bounds each wait rather than the whole transfer
    view = memoryview(data)
    for start in range(0, len(view), 1 << 20):
        try:
            sock.sendall(view[start:start + (1 << 20)])
        except socket.timeout:
            raise PeerError(f"client read nothing for {IO_TIMEOUT:g} s") from None


class _Server:
    def __init__(self, lsock, ctl, workdir):
        self.lsock = lsock
        self.ctl = ctl
        self.workdir = workdir
        self.scripts = collections.deque()
        self.count = 0
        self.loaded = 0
        self.stopping = False

    def event(self, byte: bytes):
        self.ctl.sendall(byte)

    def control(self):
        data = self.ctl.recv(4096)
        if not data:
            self.stopping = True
            return
        for b in data:
            if b == ord("S"):
                path = os.path.join(self.workdir, f"script-{self.loaded}.pkl")
                self.loaded += 1
                with open(path, "rb") as fh:
                    self.scripts.append(pickle.load(fh))
            elif b == ord("Q"):
                self.stopping = True
            elif b == ord("B"):
                # Connections are served one at a time, so every connection
                # accepted before this point has already been announced.
                self.event(b"b")

    def loop(self):
        while not self.stopping:
            ready, _, _ = select.select([self.ctl, self.lsock], [], [])
            if self.ctl in ready:
                self.control()
                continue
            conn, _ = self.lsock.accept()
            index = self.count
            self.count += 1
            self.event(b"A")
            rec = Conn(index)
            try:
                steps = self.scripts.popleft() if self.scripts else None
                self.serve(conn, rec, steps)
            except Exception:
                rec.fail("peer failure: " + traceback.format_exc())
            finally:
                try:
                    conn.close()
                except OSError:
                    pass
            tmp = os.path.join(self.workdir, f"conn-{index}.tmp")
            with open(tmp, "wb") as fh:
                pickle.dump(rec, fh)
            os.rename(tmp, os.path.join(self.workdir, f"conn-{index}.pkl"))
            self.event(b"D")

    def serve(self, conn, rec, steps):
        conn.settimeout(IO_TIMEOUT)
        try:
            _, request, sizes = read_content(conn, MESSAGE)
        except PeerError as exc:
            rec.client_closed = isinstance(exc, ClientGone)
            rec.fail(f"reading the request: {exc}")
            return
        rec.frame_sizes.append(sizes)
        self.parse_request(rec, request)
        if steps is None:
            rec.fail(f"connection {rec.index} was not scripted (request {request[:80]!r})")
            self.drain(conn, rec)
            return
        for number, step in enumerate(steps, 1):
            try:
                if step.op == "close":
                    self.shut(conn)
                    if step.args[0]:
                        self.drain(conn, rec)
                    return
                if step.op == "fault":
                    name, data, closing = step.args
                    _send(conn, data)
                    if closing:
                        self.shut(conn)
                        self.drain(conn, rec)
                        return
                elif step.op == "send":
                    _send(conn, frame_content(step.args[0], step.args[1]))
                elif step.op == "raw":
                    _send(conn, step.args[0])
                elif step.op == "stream":
                    if not self.stream(conn, rec, *step.args):
                        rec.client_closed = True
                        return
                elif step.op == "expect":
                    self.receive(conn, rec, step.args[0])
                elif step.op == "run":
                    step.args[0](rec)
                else:
                    raise PeerError(f"unknown step {step.op}")
            except ClientGone as exc:
                rec.client_closed = True
                rec.fail(f"step {number} {step!r}: {exc}")
                return
            except (BrokenPipeError, ConnectionResetError):
                rec.client_closed = True
                rec.fail(f"step {number} {step!r}: client closed the connection")
                return
            except PeerError as exc:
                rec.fail(f"step {number} {step!r}: {exc}")
                return
            except Exception as exc:
                rec.fail(f"step {number} {step!r} raised {exc!r}")
                return
            rec.steps_done = number
        self.drain(conn, rec)

    @staticmethod
    def stream(conn, rec, total, mark, end) -> bool:
        """Sends the frames of a stream step; False when the client closed."""
        frame = frame_header(mark, 0, MAX_FRAME) + b"s" * MAX_FRAME
        burst = frame * 128
        try:
            while total - rec.streamed >= len(burst) // len(frame) * MAX_FRAME:
                _send(conn, burst)
                rec.streamed += 128 * MAX_FRAME
            while total - rec.streamed >= MAX_FRAME:
                _send(conn, frame)
                rec.streamed += MAX_FRAME
            rest = total - rec.streamed
            if rest:
                _send(conn, frame_header(mark, 0, rest) + b"s" * rest)
                rec.streamed += rest
            if end:
                _send(conn, end_frame(b"", mark, total=total))
        except (BrokenPipeError, ConnectionResetError):
            return False
        return True

    @staticmethod
    def shut(conn):
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    @staticmethod
    def parse_request(rec, request):
        rec.request = request
        if len(request) < 2:
            rec.fail(f"request of {len(request)} bytes is too short")
            return
        if request[0] != 3:
            rec.fail(f"request lead byte is {request[0]}, expected 3")
        rec.code = request[1]
        try:
            rec.json_text = request[2:].decode("utf-8")
            rec.json = json.loads(rec.json_text)
        except ValueError as exc:
            rec.fail(f"request JSON is not valid: {exc}")

    @staticmethod
    def store(rec, mark, data, sizes):
        rec.frame_sizes.append(sizes)
        rec.contents.append((mark, data))
        if mark == MESSAGE:
            rec.messages.append(data)
            try:
                rec.message_json.append(json.loads(data.decode("utf-8")))
            except ValueError:
                rec.message_json.append(None)
        else:
            rec.raw_files.append(data)
            try:
                rec.files.append(decompress(data))
            except ValueError as exc:
                rec.files.append(None)
                raise PeerError(str(exc)) from None

    def receive(self, conn, rec, mark, first_header=None):
        got, data, sizes = read_content(conn, mark, first_header)
        self.store(rec, got, data, sizes)

    def drain(self, conn, rec):
        """Record whatever the client still sends until it closes."""
        while True:
            try:
                header = conn.recv(1)
                if header:
                    header += _recv_exact(conn, HEADER.size - 1, "a frame header")
                    self.receive(conn, rec, None, header)
                    continue
            except socket.timeout:
                rec.fail(f"client did not close the connection within {IO_TIMEOUT:g} s")
                return
            except ConnectionResetError:
                pass
            except ClientGone as exc:
                rec.fail(str(exc))
                rec.client_closed = True
                return
            except PeerError as exc:
                rec.fail(f"after the script: {exc}")
                return
            rec.client_closed = True
            return


def _serve_child(lsock, ctl, workdir):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    status = 0
    try:
        _Server(lsock, ctl, workdir).loop()
    except BaseException:
        status = 1
        try:
            with open(os.path.join(workdir, "fatal.txt"), "w") as fh:
                fh.write(traceback.format_exc())
            ctl.sendall(b"F")
        except BaseException:
            pass
    os._exit(status)


def _child_main():
    """Entry point of the peer process: the sockets arrive on standard input."""
    try:
        setup = pickle.load(sys.stdin.buffer)
    except EOFError:        # a spare process that was not needed
        os._exit(0)
    if setup["shared"]:
        lsock = socket.fromshare(setup["lsock"])
        ctl = socket.fromshare(setup["ctl"])
    else:
        lsock = socket.socket(fileno=setup["lsock"])
        ctl = socket.socket(fileno=setup["ctl"])
    _serve_child(lsock, ctl, setup["workdir"])


# ---------------------------------------------------------------- pickling closures

def _rebuild_function(code, name, defaults, kwdefaults, cells, names):
    env = {"__builtins__": __builtins__}
    env.update(names)
    closure = tuple(types.CellType(v) for v in cells) if cells is not None else None
    fn = types.FunctionType(marshal.loads(code), env, name, defaults, closure)
    fn.__kwdefaults__ = kwdefaults
    return fn


def _global_names(code) -> set:
    names = set(code.co_names)
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            names |= _global_names(const)
    return names


class _ScriptPickler(pickle.Pickler):
    """Pickles plain Python functions (lambdas and closures included) by code,
    together with the globals they use; modules travel by name.  The peer
    process never imports the test modules."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._open = set()      # ids of the functions pickled by code so far

    def reducer_override(self, obj):
        if isinstance(obj, types.ModuleType):
            return importlib.import_module, (obj.__name__,)
        if isinstance(obj, types.FunctionType):
            owner = sys.modules.get(obj.__module__)
            if (getattr(owner, obj.__qualname__, None) is obj
                    and not obj.__module__.startswith(("test_", "conftest"))):
                return NotImplemented       # a helper module's, importable by name
            cells = None
            if obj.__closure__ is not None:
                cells = tuple(c.cell_contents for c in obj.__closure__)
            # The arguments are pickled after this returns; a function that
            # refers to itself leaves itself out rather than recursing forever.
            self._open.add(id(obj))
            # co_names holds attribute names too: those matching no global are left out
            used = {n: obj.__globals__[n] for n in sorted(_global_names(obj.__code__))
                    if n in obj.__globals__ and n != "__builtins__"
                    and id(obj.__globals__[n]) not in self._open}
            return _rebuild_function, (marshal.dumps(obj.__code__), obj.__name__, obj.__defaults__,
                                       obj.__kwdefaults__, cells, used)
        return NotImplemented


# ---------------------------------------------------------------- the test-side handle


_spare = None     # a peer process started ahead, waiting for its sockets


# Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR and
# succeeds when asked again.
_SPAWN_ATTEMPTS = 5


def _spawn():
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {here!r}); import peer; peer._child_main()"
    sys.stdout.flush()
    sys.stderr.flush()
    for attempt in range(_SPAWN_ATTEMPTS):
        try:
            return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, close_fds=False)
        except OSError as exc:
            if getattr(exc, "winerror", None) != 1359 or attempt == _SPAWN_ATTEMPTS - 1:
                raise
            time.sleep(0.2 * (attempt + 1))


def _drop_spare():
    global _spare
    if _spare is not None:
        _spare.stdin.close()          # the waiting process ends without serving
        _spare.wait()
        _spare = None


atexit.register(_drop_spare)


def _start_child(lsock, ctl, workdir):
    """Starts the peer process and hands it the two sockets: by descriptor on
    POSIX, as shared Winsock sockets on Windows.  Starting an interpreter is
    slow on some systems, so the next peer's process is started right away and
    waits for its sockets meanwhile."""
    global _spare
    shared = sys.platform == "win32"
    if shared:
        proc = _spare or _spawn()
        _spare = _spawn()
        setup = {"shared": True, "lsock": lsock.share(proc.pid), "ctl": ctl.share(proc.pid), "workdir": workdir}
    else:
        # descriptors are inherited at start, so POSIX starts the process here
        here = os.path.dirname(os.path.abspath(__file__))
        code = f"import sys; sys.path.insert(0, {here!r}); import peer; peer._child_main()"
        sys.stdout.flush()
        sys.stderr.flush()
        proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                                pass_fds=(lsock.fileno(), ctl.fileno()))
        setup = {"shared": False, "lsock": lsock.fileno(), "ctl": ctl.fileno(), "workdir": workdir}
    proc.stdin.write(pickle.dumps(setup))
    proc.stdin.close()
    return proc


class Peer:
    """A scripted server on 127.0.0.1:<free port>, served by a child process."""

    _live = weakref.WeakSet()

    def __init__(self):
        self.workdir = tempfile.mkdtemp(prefix="kxpeer-")
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(16)
        self.port = lsock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self._ctl, child_ctl = socket.socketpair()
        self._scripts = 0
        self._accepted = 0
        self._done = 0
        self._barriers = 0
        self._barriers_passed = 0
        self._records = []
        self._peer_errors = []
        self._closed = False
        self._gone = False
        self._proc = _start_child(lsock, child_ctl, self.workdir)
        self.pid = self._proc.pid
        # kept only to see connections still waiting in the accept queue
        self._lsock = lsock
        child_ctl.close()
        Peer._live.add(self)

    # -- scripting
    def script(self, *steps):
        """Script the next connection; call once per expected connection."""
        if len(steps) == 1 and isinstance(steps[0], (list, tuple)):
            steps = tuple(steps[0])
        for s in steps:
            if not isinstance(s, Step):
                raise TypeError(f"not a script step: {s!r}")
        if self._closed:
            raise RuntimeError("peer is closed")
        path = os.path.join(self.workdir, f"script-{self._scripts}.pkl")
        with open(path + ".tmp", "wb") as fh:
            _ScriptPickler(fh).dump(list(steps))
        os.rename(path + ".tmp", path)
        self._scripts += 1
        self._ctl.sendall(b"S")

    # -- events from the child
    def _pump(self, pending, timeout: float) -> bool:
        """Take in the child's events; while pending(self) holds, wait for
        more, up to timeout.  Returns whether nothing is pending any more."""
        deadline = time.monotonic() + timeout
        while not self._gone:
            wait = max(0.0, deadline - time.monotonic()) if pending(self) else 0.0
            ready, _, _ = select.select([self._ctl], [], [], wait)
            if not ready:
                break
            data = self._ctl.recv(4096)
            if not data:
                self._gone = True
            for b in data:
                if b == ord("A"):
                    self._accepted += 1
                elif b == ord("D"):
                    self._done += 1
                elif b == ord("b"):
                    self._barriers_passed += 1
                elif b == ord("F"):
                    self._fatal()
        return not pending(self)

    def _queued(self) -> bool:
        return bool(select.select([self._lsock], [], [], 0)[0])

    def _fatal(self):
        path = os.path.join(self.workdir, "fatal.txt")
        text = open(path).read() if os.path.exists(path) else "peer process failed"
        self._peer_errors.append("peer process failed:\n" + text)

    def _load(self):
        while len(self._records) < self._done:
            path = os.path.join(self.workdir, f"conn-{len(self._records)}.pkl")
            with open(path, "rb") as fh:
                self._records.append(pickle.load(fh))

    @property
    def connections(self):
        """Records of the served connections, in order.  Waits for every
        connection the peer has accepted, or still has to accept, to finish
        first."""
        if not self._closed:
            # The child answers the barrier only between connections, so a
            # connection it has just taken in is counted before the answer.
            if not self._gone:
                try:
                    self._ctl.sendall(b"B")
                    self._barriers += 1
                except OSError:
                    self._gone = True
            if not self._pump(lambda p: p._barriers_passed < p._barriers or p._done < p._accepted or p._queued(),
                              3 * IO_TIMEOUT):
                self._note(f"connection {self._done} did not finish")
            self._load()
        return list(self._records)

    def wait(self, timeout: float = IO_TIMEOUT):
        """Wait until every scripted connection has finished."""
        if not self._closed:
            self._pump(lambda p: p._done < max(p._scripts, p._accepted), timeout)
            self._load()
        if len(self._records) < self._scripts:
            raise AssertionError(f"{self._scripts} connections scripted, "
                                 f"{len(self._records)} finished")

    def _note(self, text):
        if text not in self._peer_errors:
            self._peer_errors.append(text)

    @property
    def errors(self):
        """Every problem recorded: connection errors and peer failures."""
        out = list(self._peer_errors)
        for c in self._records:
            out += [f"connection {c.index}: {e}" for e in c.errors]
        return out

    # -- lifetime
    def close(self):
        if self._closed:
            return
        self.connections  # collect what finished
        try:
            self._ctl.sendall(b"Q")
        except OSError:
            pass
        try:
            self._proc.wait(timeout=3 * IO_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
            self._note("peer process did not stop; killed")
        self._pump(lambda p: False, 0)
        self._load()
        self._closed = True
        Peer._live.discard(self)
        self._ctl.close()
        self._lsock.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
