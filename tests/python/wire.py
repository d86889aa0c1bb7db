"""What the tests expect on the wire and on disk, shared by the test files."""
import json
import os
import socket
import time

import pytest

from peer import err

# The host name as it appears in a request record (JSON text, quotes included).
HOST = json.dumps(socket.gethostname().strip())
# The identity members that open every request of the `kx` fixture's client.
HEAD = '{"user":"alice","host":%s,"uid":""' % HOST
HEAD_WS = HEAD + ',"workspace":"ws1"'


def local_text(ms):
    """The client's local time text for a millisecond time."""
    sec, milli = divmod(ms, 1000)
    text = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(sec))
    return text + (".%03d" % milli if milli else "")


def mode(path):
    return os.stat(path).st_mode & 0o777


def is_read_only(path):
    return mode(path) & 0o222 == 0


def slashed(path):
    """A local path as the client spells it: components joined with "/" (the
    same text on POSIX; Windows' "\\" becomes "/")."""
    return str(path).replace(os.sep, "/")


def write(path, data, file_mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.chmod(path, file_mode)
    return path


def plain_error(call):
    """The text of the plain Exception, with exactly that one argument, that call() raises."""
    with pytest.raises(Exception) as e:
        call()
    assert type(e.value) is Exception and len(e.value.args) == 1
    return e.value.args[0]


def check_undecodable_reply(peer, kx, call, step, fragment):
    """The reply step cannot be decoded: call(kx) raises a plain Exception
    whose text holds fragment (when given)."""
    peer.script(step)
    text = plain_error(lambda: call(kx))
    if fragment:
        assert fragment in text


def request_of_refused_call(peer, kx, call):
    """Runs call(kx) against a server that answers "Error" "refused" and
    returns the connection record, whose request the caller checks."""
    peer.script(err("refused"))
    with pytest.raises(Exception) as e:
        call(kx)
    assert e.value.args == ("refused",)
    [c] = peer.connections
    assert c.client_closed
    return c
