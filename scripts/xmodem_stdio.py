# python3-xmodem's getc and putc over standard input and output, for the
# Xmodem peers the real-peer tests run on the program's line.
import os
import select
import time


def stdio(timeout, drop=b''):
    """getc and putc on fds 0 and 1, waiting `timeout` seconds by default;
    getc removes `drop` from what it reads (a peer that never sees it)."""

    def getc(size, timeout=timeout):
        data = b''
        end = time.time() + timeout
        while len(data) < size:
            r, _, _ = select.select([0], [], [], max(0, end - time.time()))
            if not r:
                break
            chunk = os.read(0, size - len(data))
            if not chunk:
                break
            if drop:
                chunk = chunk.replace(drop, b'')
            data += chunk
        return data or None

    def putc(data, timeout=timeout):
        os.write(1, data)
        return len(data)

    return getc, putc
