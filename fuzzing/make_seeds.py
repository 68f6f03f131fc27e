#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/NAME/seed-*,
taken from the cases of the test tables. Findings are kept beside them as
corpus/NAME/finding-*; this script leaves those alone."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


# ---- key decoder: flags (UTF-8), split seed, terminal bytes
keys = {
    "letters": b"aZ~ 1\r\n\x7f\x08\t\x00\x01\x1a",
    "alt": b"\x1bp\x1bh\x1bx\x1bC\x1b1\x1b0\xf8\xe8q",
    "csi": b"\x1b[5~\x1b[6~\x1b[H\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[A\x1b[1;5H\x1b[6;5~\x1b[1;2P\x1b[Z",
    "ss3": b"\x1bOH\x1bOF\x1bOA\x1bOP\x1bO5P\x1bOM\x1bOp\x1bOy\x1bOX",
    "fkeys": b"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~\x1b[[A\x1b[[E",
    "utf8": "é╔€a".encode() + b"\xc3",
    "swallowed": b"\x1b[99~a\x1b[I\x1b[Ob\x1b[<0;12;5Mc\x1b[?1;2cd\x1b[" + b"1" * 60 + b"~e",
    "cut": b"\x1b[1\r\x1b[1\x1b[5~\x1b\x1b\x1bO",
}
for name, data in keys.items():
    put("key_decoder", name, bytes([1, 0x12, 0x34]) + data)
put("key_decoder", "meta", bytes([0, 0, 7]) + b"\xf0\xe8\xc3\xa9\x1b")

# ---- telnet: flags (offers made), split seed, network bytes
IAC, DONT, DO, WONT, WILL, SB, SE, BRK, NOP, DM = 255, 254, 253, 252, 251, 250, 240, 243, 241, 242
telnet = {
    "iac_iac": bytes([ord("a"), IAC, IAC, ord("b")]),
    "options": bytes([IAC, WILL, 0, ord("x"), IAC, DO, 0, IAC, DO, 3, IAC, WILL, 3, IAC, WILL, 1,
                      IAC, DO, 24, IAC, DO, 39, IAC, WILL, 86, IAC, WONT, 1, IAC, DONT, 24, IAC, DONT, 0]),
    "subneg": bytes([IAC, SB, 24, 1, IAC, IAC, ord("q"), IAC, SE, ord("z"), IAC, SB, 31, 0, 80, 0, 24, IAC, SE]),
    "commands": bytes([ord("a"), IAC, BRK, ord("b"), IAC, NOP, ord("n"), IAC, DM, IAC, 244, IAC, 245, IAC, 246]),
    "cr": b"a\r\x00b\r\nc\r" + bytes([IAC, NOP, 0, ord("x")]),
    "binary_cr": bytes([IAC, WILL, 0, 13, 0, IAC, DO, 0, 13, 10]),
    # subnegotiations past their option's longest: what follows is data
    "unended": bytes([IAC, SB, 39]) + b"e" * 70 + b"ok" + bytes([IAC, DO, 24, IAC, SB, 24, 1]) + b"x" * 45 +
               bytes([IAC, IAC, ord("y"), IAC, SB, 0, ord("b"), IAC, SE, IAC, SB, 31, 0, 80, 0, 24, IAC, IAC]),
}
for name, data in telnet.items():
    put("telnet", name, bytes([1, 0, 9]) + data)
# A Synch signalled before "cd": data up to the Data Mark is dropped (seed 2
# chooses the third byte).
put("telnet", "synch", bytes([3, 0, 2]) + b"abcd" + bytes([IAC, NOP]) + b"e" + bytes([IAC, DM]) + b"fg" +
    bytes([IAC, IAC]))
put("telnet", "fresh", bytes([0, 3, 3]) + bytes([IAC, DO, 0, IAC, WILL, 3, 13, 0, IAC, DONT, 0, IAC, WONT, 3]))


# ---- hayes: steps (text, waits, events)
def text(s):
    out = b""
    s = s.encode()
    while s:
        piece, s = s[:128], s[128:]
        out += bytes([len(piece) - 1]) + piece
    return out


def wait(n):  # n*n*20 ms
    return bytes([0x80 | n])


CONNECTED, BUSY, NO_ANSWER, NO_DIALTONE, LOST, INCOMING, GONE, DTR_OFF, DTR_ON, RATE = range(0xC0, 0xCA)
hayes = {
    "dial_escape": text("ATZ\r") + text("ATDT bbs.example:2323\r") + bytes([CONNECTED]) + wait(8) +
    text("hello") + wait(8) + text("+++") + wait(8) + text("ATH\r"),
    "escape_online_again": text("ATDTtcp:[::1]:23\r") + bytes([CONNECTED]) + wait(10) + text("+++") +
    wait(10) + text("ATO\r") + text("+++") + wait(10) + text("ATS12=10S2=43\r") + text("ATO\r") +
    wait(3) + text("+++") + wait(3),
    "settings": text("ATE0Q0V0X3M1L2\r") + text("AT&C0&D3&F&V\r") + text("ATI0I3\r") + text("ATS7?S0=2\r") +
    text("AT\\N3%C0#CLS=0&K3\r") + text("A/") + text("ATX9\r") + text("AT&Z\r") + text("ATS99=1\r"),
    "ring_answer": text("ATS0=0\r") + bytes([INCOMING]) + wait(20) + text("ATA\r") + bytes([CONNECTED]) +
    text("data") + bytes([0xCF, 4]) + b"far!" + bytes([LOST]),
    "auto_answer": text("ATS0=2\r") + bytes([INCOMING]) + wait(40) + bytes([GONE, INCOMING]) + wait(40) +
    bytes([CONNECTED, DTR_OFF, DTR_ON]),
    "dial_fail": text("ATDP5551234\r") + bytes([BUSY]) + text("ATDT host\r") + bytes([NO_ANSWER]) +
    text("ATDT x:\r") + text("ATD[::1\r") + text("ATDT host;\r") + text("k") + text("ATDT h\r") + wait(63) +
    bytes([RATE, 3]),
    "dtr_modes": text("AT&D1\r") + text("ATDTh\r") + bytes([CONNECTED, DTR_OFF]) + text("ATO\r") +
    bytes([DTR_ON]) + text("AT&D2\r") + bytes([DTR_OFF]),
    "long_line": text("AT" + "S0=1" * 80 + "\r") + text("at\x08\x7fH\r") + text("ATE1\rAT\rAT\r"),
}
for name, data in hayes.items():
    put("hayes", name, data)

# ---- wiring strings
wirings = ["modem", "modem,listen=127.0.0.1:2323,pace=off", "loopback,pace=off", "none", "pty:/tmp/com1",
           "exec:cat,,tac", "tty:/dev/ttyS0,cts=on", "/dev/ttyUSB0,pace=on", "tcp:localhost:23,server=on",
           "telnet::2323,server=off", "telnet:[::1]:23", "tcp:", "bogus:x", ",", "modem,pace=maybe"]
for i, w in enumerate(wirings):
    put("wiring", "%02d" % i, w.encode())

# ---- phone books
put("phonebook", "good", b"5551234 bbs.example:2323\n# comment\n\n  555-0000\t[::1]:23\r\n(0)12.34 tcp:h:7\n")
put("phonebook", "bad_line", b"5551234 bbs.example:2323\n5550000\n")
put("phonebook", "two_words", b"1 a b\n")
put("phonebook", "empty", b"")

# ---- dialling directories
put("directory", "good", b"# Gannet dialling directory: name|number|wiring|rate|habits|init|last called|notes\n"
    b"Local BBS|127.0.0.1:2323|modem|2400|echo,crcrlf|ATZ|2026-12-31|sysop is Jo\n"
    b"Cable||direct|115200|none|||a | bar\r\n5551234 bbs.example.org:23\n")
put("directory", "long_line", b"A|" + b"x" * 300 + b"\n")
put("directory", "binary", b"A|1\n\x7fELF\x02\x01\x00\x00")
put("directory", "bad_rate", b"A|1|modem|1234\n")
put("directory", "cut_fields", b" " + b"n " * 20 + b"|" + b"h " * 40 + b"|direct||bs-del, echo|i|d|" + b"z " * 40 + b"\n")


# ---- settings files
def record(data_bits=8, parity=0, stop_bits=1, port=3, rate=9600, init=b"AT&C1&D2X4S0=0M0V1Q0", length=None):
    length = len(init) if length is None else length
    return bytes([data_bits, parity, stop_bits, port]) + struct.pack("<h", rate) + bytes([length]) + \
        init.ljust(60, b"\0")[:60]


put("settings", "default", record())
put("settings", "short", record()[:66])
put("settings", "longer", record(7, 1, 2, 1, 2400) + b"extra bytes after the record")
put("settings", "length_over", record(init=b"A" * 60, length=200))
put("settings", "odd_values", record(9, 5, 0, 0, -1, b"\x1b[2J~~\r\n", 8))
put("settings", "empty", b"")


# ---- transfers: chunks of [gap][length][bytes]
SOH, EOT, ACK, DLE, XON, XOFF, NAK, SYN, CAN = 1, 4, 6, 0x10, 0x11, 0x13, 0x15, 0x16, 0x18


def crc16(data):
    crc = 0
    for c in data:
        crc ^= c << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def escape(b):
    out = b""
    for c in b:
        out += bytes([DLE, c ^ 0x40]) if c in (DLE, XON, XOFF, SYN) else bytes([c])
    return out


def block_data(n):
    # control bytes where a fault could hide behind them
    return bytes(((i * 37 + n * 11) & 0xFF) if i % 9 else [EOT, SOH, CAN, DLE, XON, XOFF, SYN, NAK, ACK][(i // 9) % 9]
                 for i in range(128))


def frame(proto, n, data):
    head = bytes([SOH, n & 0xFF, ~n & 0xFF]) + data
    if proto == "checksum":
        return head + bytes([sum(data) & 0xFF])
    c = crc16(data)
    f = head + bytes([c >> 8, c & 0xFF])
    return f if proto == "crc" else bytes([SYN, SOH]) + escape(f[1:])


def chunks(pieces):
    """A gap is in 5 ms units, or in seconds when negative. The targets press
    ^X once the last byte is taken: a last empty chunk gives the program two
    quiet seconds before that, to answer and end by itself."""
    if pieces[-1][1]:
        pieces = pieces + [(-2, b"")]
    out = b""
    for gap, data in pieces:
        if gap < 0:
            seconds = -gap
            while seconds > 20:  # a longer silence is several empty chunks
                out += bytes([255, 0])
                seconds -= 20
            gap = 235 + seconds
        while len(data) > 255:
            out += bytes([gap, 255]) + data[:255]
            data, gap = data[255:], 0
        out += bytes([gap, len(data)]) + data
    return out


for proto, start_wait in (("ravelin", 1), ("crc", -31), ("checksum", -41)):
    good = [(start_wait, frame(proto, 1, block_data(1))), (30, frame(proto, 2, block_data(2))),
            (10, bytes([EOT])), (10, bytes([EOT]))]
    put("receiver", proto + "_two_blocks", chunks(good))
    bad = frame(proto, 1, block_data(1))
    bad = bad[:40] + bytes([bad[40] ^ 1]) + bad[41:]
    put("receiver", proto + "_retry", chunks([(start_wait, bad), (40, frame(proto, 1, block_data(1))),
                                              (40, frame(proto, 1, block_data(1))), (-11, bytes([EOT])),
                                              (-17, b"")]))
put("receiver", "cancel", chunks([(1, bytes([CAN])), (5, bytes([CAN]))]))
put("receiver", "silence", chunks([(-56, b"")]))
put("receiver", "short_and_syn", chunks([(1, bytes([SYN, SOH, 1, 0xFE]) + bytes(40) + bytes([SYN])),
                                         (-16, bytes([EOT])), (-31, b"")]))

sender = {
    "crc": [(1, b"C"), (100, bytes([ACK])), (100, bytes([ACK])), (100, bytes([ACK])), (100, bytes([ACK]))],
    "checksum": [(1, bytes([NAK])), (100, bytes([NAK])), (100, bytes([ACK, ACK])), (100, bytes([ACK, NAK])),
                 (100, bytes([ACK]))],
    "ravelin": [(1, bytes([0x57])), (20, bytes([ACK, 1])), (20, bytes([XOFF])), (100, bytes([XON, ACK, 2])),
                (20, bytes([NAK, 3])), (100, bytes([ACK, 3])), (-1, bytes([NAK, ACK]))],
    "cancel": [(1, bytes([0x57])), (20, bytes([CAN, 2, CAN]))],
    "junk_start": [(1, b"xyzzy"), (-11, bytes([CAN, 0x41, CAN]))],
}
for name, pieces in sender.items():
    put("sender", name, chunks(pieces))

# ---- the ANSI driver: a window choice, then received bytes
ansi = [
    b"\x1b[5;10HX\x1b[;3fA\x1b[fB\x1b[0;0H\x1b[99;99H\x1b[AQ",
    b"\x1b[10;10H\x1b[2A\x1b[3C\x1b[B\x1b[5DX\x1b[3;3H\x1b[9A\x1b[9DX\x1b[0CY\x1b[99B\x1b[99C",
    b"ab\x1b[s\x1b[3;3Hcd\x1b[uX\x1b[31m\x1b" b"7\x1b[0m\x1b[3;3Hn\x1b" b"8r",
    b"abc\r\ndef\x1b[2JXaaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[J\x1b[1J\x1b[K\x1b[1K\x1b[2K",
    b"\x1b[1;31mR\x1b[0;44mB\x1b[5;7mV\x1b[mN\x1b[38;5;1mA\x1b[48;2;1;5;7mB\x1b[22;25;27;39;49m",
    b"a\tb\x1b[1;75H\tc\tX\x1b[44m\x1b[24;1HA\n\n\nab\x1b[44m\x0cX\x08\x08\x08\x07",
    b"a\x1b[?25lb\x1b[>0cc\x1b(Bd\x1b]0;title\x07e\x1b]2;t\x1b\\f\x1b[1 qg\x1bch\x1b[5;5ri\x1b[2@j",
    b"\x1b[31\x18x\x1b[32\x1ay\x1b]0;t\x18z\x1b[3\x1b[32mGab\x1b[\r2CX\x1b[" + b"1" * 300 + b"mZ",
    b"\x1b[12;34H\x1b[6n\x1b[5n\x1b[99;99H\x1b[6n" + b"x" * 90 + b"\r\n" * 30,
    b"aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[44m\x1b[L\x1b[2M\x1b[Mx\x1b[1MF\x1b[2@\x1b[3P\x1b[4X\x1b[E\x1b[2F\x1b[8G\x1b[5d",
    b"1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H\nX\x1b[S\x1b[2T\x1bD\x1bM\x1b[20;99r\x1b[r\x1b[3;3r" + b"w" * 200,
    b"ab\x1b[1;2H\x1b[MFT120O3L4C C8 C. P4 C#D-N37N0>C<C\x0e\x7f\x40\x1b[NMSAMLBMNC..\x0e\x1b[|cde\x7f\xff",
    b"\x1b[?33h\x1b[5;44;8mA\x1b[?25;33l\x1b[28mB\x1b[MBT255L64" + b"CDEFGAB" * 40 + b"\x0e\x7f\x20x",
]
for i, data in enumerate(ansi):
    put("ansi", "%02d" % i, bytes([0]) + data)
    put("ansi", "panel_%02d" % i, bytes([200, 35, 2, 42, 10]) + data)

# ---- Zmodem frames: what lrzsz's sz and rz put on the line
import binascii


def zhex(t, p=0):
    h = bytes([t]) + struct.pack("<I", p)
    c = crc16(h)
    raw = h + bytes([c >> 8, c & 0xFF])
    return b"**\x18B" + raw.hex().encode() + b"\r\x8a\x11"


def zesc(b):
    out = bytearray()
    for c in b:
        if c in (0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x98):
            out += bytes([0x18, c ^ 0x40])
        else:
            out.append(c)
    return bytes(out)


def zbin32(t, p=0):
    h = bytes([t]) + struct.pack("<I", p)
    return b"*\x18C" + zesc(h + struct.pack("<I", binascii.crc32(h)))


def zbin16(t, p=0):
    h = bytes([t]) + struct.pack("<I", p)
    c = crc16(h)
    return b"*\x18A" + zesc(h + bytes([c >> 8, c & 0xFF]))


def zdata32(data, end):
    return zesc(data) + b"\x18" + end + zesc(struct.pack("<I", binascii.crc32(data + end)))


def zdata16(data, end):
    c = crc16(data + end)
    return zesc(data) + b"\x18" + end + zesc(bytes([c >> 8, c & 0xFF]))


special = bytes([0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x0D, 0x8D, 0x40, 0x0D, 0x7F, 0xFF]) * 4
zmodem = {
    "sz_start": b"rz\r" + zhex(0) + zhex(1, 0x23000400),
    "file_and_data32": zbin32(4, 0x00000001) + zdata32(b"src.bin\x00300 0 0 0 1 300\x00", b"k")
    + zbin32(10, 0) + zdata32(special, b"i") + zdata32(b"tail", b"h") + zbin32(11, 56) + zhex(8),
    "file_and_data16": zbin16(4) + zdata16(b"a\x00" b"5\x00", b"k") + zbin16(10, 0) + zdata16(b"hello", b"e")
    + zbin16(11, 5),
    "bad_crc_and_cancel": zbin32(10, 0) + zdata32(b"abc", b"j")[:-1] + b"\x00" + b"\x18" * 5,
    "command_and_sinit": zbin16(18) + zdata16(b"rm -rf /\x00", b"k") + zhex(2) + zdata16(b"\x03\x00", b"k"),
}
for name, data in zmodem.items():
    put("zmodem", name, data)

# ---- Ymodem block 0: name, NUL, size, time and mode in octal, serial, files and bytes left
block0 = {
    "sb": b"src.bin\x001025 14727531202 100644 0 2 1026\x00",
    "path": b"../../etc/passwd\x0012\x00",
    "device": b"CON.TXT\x00" b"0\x00",
    "controls": b"a\x1b[2J\x07.bin\x00" b"5 0 0 0 1 5\x00",
    "end_of_batch": bytes(128),
    "long": b"n" * 200 + b"\x001\x00",
}
for name, data in block0.items():
    put("ymodem_block0", name, data)
