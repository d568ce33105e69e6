"""How the HTTP stand-ins here put their answers on the wire (standard library only)."""

import socket


class PromptAnswers:
    """A mixin for http.server request handlers: each answer leaves in one write, at once.

    http.server writes an answer's head and its body separately. With Nagle's algorithm the
    second, small write then waits until the client acknowledges the first, and clients delay
    that acknowledgement by up to 40 ms: 40 ms on every answer, which adds up to minutes over a
    test run and inflates every benchmark. So the connection does without Nagle, and writes
    collect in a buffer that http.server flushes once the request is handled. A handler that
    streams part of an answer and then waits must flush itself (http_probe's /stall does)."""

    disable_nagle_algorithm = True
    wbufsize = -1

    def handle_expect_100(self):
        # The client holds its body back until it sees this; it must not sit in the buffer.
        ok = super().handle_expect_100()
        self.wfile.flush()
        return ok


def no_delay(sock):
    """Turns Nagle's algorithm off on a socket that relays bytes as they come."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock
