#!/usr/bin/env python3
"""Kernel timestamps of the WebSocket frames a client sends on the loopback.

Listens on `lo` with a packet socket (root, best in a network namespace of
its own), puts the client-to-server TCP stream of every connection to PORT
back together, finds the frames of each WebSocket connection after its
upgrade request, unmasks the first byte of each binary frame (the source
tag of an audio frame) and prints one line per frame:

    frame CONN OPCODE TAG LENGTH T_NS

T_NS is the kernel's timestamp of the packet that carried the frame's last
byte as it left for the loopback device, on CLOCK_MONOTONIC (the kernel
stamps packets on CLOCK_REALTIME; the offset between the two clocks is taken
at the start and checked at the end, "clock-drift NS" on standard error).
TAG is -1 for frames that are not binary or are empty.

    python3 bench/wire_times.py PORT          (ends on SIGTERM or SIGINT)

Prints "listening" on standard error once the socket is bound, so that a
caller starts its traffic only after that.
"""
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SCM_TIMESTAMPNS = SO_TIMESTAMPNS


def clock_offset_ns():
    """CLOCK_REALTIME minus CLOCK_MONOTONIC, read as close together as we can."""
    best = None
    for _ in range(5):
        m1 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        r = time.clock_gettime_ns(time.CLOCK_REALTIME)
        m2 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if best is None or m2 - m1 < best[0]:
            best = (m2 - m1, r - (m1 + m2) // 2)
    return best[1]


class WebSocketStream:
    """One connection's client-to-server bytes, in order, parsed as they come."""

    def __init__(self, conn):
        self.conn = conn
        self.next_seq = None
        self.pending = {}  # seq -> payload, segments ahead of a gap
        self.buffer = bytearray()
        self.upgraded = False

    def segment(self, seq, syn, payload, stamp, out):
        if syn:
            self.next_seq = (seq + 1) & 0xFFFFFFFF
            return
        if self.next_seq is None or not payload:
            return
        offset = (seq - self.next_seq) & 0xFFFFFFFF
        if offset >= 0x80000000:  # starts before what we have: a retransmission
            overlap = (self.next_seq - seq) & 0xFFFFFFFF
            if overlap >= len(payload):
                return
            payload = payload[overlap:]
            seq = self.next_seq
        elif offset > 0:
            self.pending[seq] = payload
            return
        self.take(payload, stamp, out)
        while self.next_seq in self.pending:
            self.take(self.pending.pop(self.next_seq), stamp, out)

    def take(self, payload, stamp, out):
        self.next_seq = (self.next_seq + len(payload)) & 0xFFFFFFFF
        self.buffer += payload
        self.parse(stamp, out)

    def parse(self, stamp, out):
        if not self.upgraded:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            upgrade = b"upgrade: websocket" in self.buffer[:end].lower()
            del self.buffer[: end + 4]
            if not upgrade:
                self.buffer.clear()
                self.next_seq = None  # plain HTTP: not followed further
                return
            self.upgraded = True
        data = self.buffer
        while len(data) >= 2:
            opcode = data[0] & 0x0F
            masked = data[1] & 0x80
            length = data[1] & 0x7F
            at = 2
            if length == 126:
                if len(data) < 4:
                    return
                length = struct.unpack_from("!H", data, 2)[0]
                at = 4
            elif length == 127:
                if len(data) < 10:
                    return
                length = struct.unpack_from("!Q", data, 2)[0]
                at = 10
            key = b"\0\0\0\0"
            if masked:
                if len(data) < at + 4:
                    return
                key = bytes(data[at : at + 4])
                at += 4
            if len(data) < at + length:
                return
            tag = data[at] ^ key[0] if opcode == 2 and length > 0 else -1
            out.write(f"frame {self.conn} {opcode} {tag} {length} {stamp}\n")
            del data[: at + length]


def parse_packet(packet):
    """(src_port, dst_port, seq, syn, payload) of a TCP packet on lo, else None."""
    if len(packet) < 14:
        return None
    ethertype = struct.unpack_from("!H", packet, 12)[0]
    ip = 14
    if ethertype == 0x0800:
        if packet[ip + 9] != 6:
            return None
        header = (packet[ip] & 0x0F) * 4
        total = struct.unpack_from("!H", packet, ip + 2)[0]
        tcp = ip + header
        end = ip + total
    elif ethertype == 0x86DD:
        if packet[ip + 6] != 6:  # no extension headers on the loopback
            return None
        tcp = ip + 40
        end = tcp + struct.unpack_from("!H", packet, ip + 4)[0]
    else:
        return None
    src, dst, seq = struct.unpack_from("!HHI", packet, tcp)
    flags = packet[tcp + 13]
    data_at = tcp + (packet[tcp + 12] >> 4) * 4
    return src, dst, seq, bool(flags & 0x02), bytes(packet[data_at:end])


def main():
    port = int(sys.argv[1])
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind(("lo", 0))
    sock.settimeout(0.2)
    offset = clock_offset_ns()
    streams = {}
    out = sys.stdout
    print("listening", file=sys.stderr, flush=True)
    while not stopping:
        try:
            packet, ancillary, _, address = sock.recvmsg(1 << 17, socket.CMSG_SPACE(16))
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if address[2] != PACKET_OUTGOING:  # the loopback shows each packet twice
            continue
        stamp = None
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                seconds, nanos = struct.unpack("qq", data[:16])
                stamp = seconds * 1_000_000_000 + nanos - offset
        parsed = parse_packet(packet)
        if parsed is None or stamp is None:
            continue
        src, dst, seq, syn, payload = parsed
        if dst != port:
            continue
        stream = streams.get(src)
        if stream is None or syn:
            stream = streams[src] = WebSocketStream(src)
        stream.segment(seq, syn, payload, stamp, out)
    out.flush()
    print(f"clock-drift {clock_offset_ns() - offset}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
