#!/usr/bin/env python3
"""SOCKS5 probes for the tunnel benchmark; the same client measures every proxy.

  socks_probe.py ttfb --proxy H:P --target H:P [-n 200]
      Time to first byte of small GETs, each on a fresh SOCKS5 CONNECT (no authentication),
      timed from the connect to the proxy, as a browser meets it. Prints
      "ttfb: n=.. median_ms=.. p90_ms=.. p99_ms=..".
  socks_probe.py idle --proxy H:P --target H:P --pid PID [-n 1000] [--hold 3] [--settle 5]
      Opens N CONNECTs, completes one small keep-alive GET on each (so the whole chain
      stands), keeps them idle, and prints the resident memory PID gained:
      "idle: conns=.. rss_before_kib=.. rss_after_kib=.. per_conn_kib=.. rss_closed_kib=..
      settle_s=..". Then it closes them all and watches PID's resident memory fall back:
      rss_closed_kib is where it stopped falling (no lower sample for a second), at most
      --settle seconds after the last close (settle_s: when that level was first seen).
  socks_probe.py pageload --proxy H:P --target H:P [-n 3] [--objects 40] [--size 20480]
                   [--connections 6]
      A page load as a browser makes it: OBJECTS GETs of SIZE bytes each, spread over
      CONNECTIONS fresh SOCKS5 CONNECTs that each fetch one object after another on one
      keep-alive connection. Timed from the first connect to the last byte, N times; prints
      "pageload: n=.. objects=.. size=.. connections=.. median_s=.. min_s=.. max_s=..".
  socks_probe.py paced-origin --listen H:P [--rate 12.5e6] [--chunk 1448] [--seconds 4]
      An HTTP server whose every answer is a body of RATE*SECONDS bytes written CHUNK bytes
      at a time at RATE bytes a second. Prints "listening: PORT".

The target is an HTTP server whose /bytes/N answers N bytes with a Content-Length.
"""
import argparse
import asyncio
import resource
import socket
import statistics
import struct
import sys
import threading
import time


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def socks_request(target):
    host, port = target
    try:
        return b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    except OSError:
        name = host.encode()
        return b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def get_request(size, keep_alive):
    conn = b"keep-alive" if keep_alive else b"close"
    return b"GET /bytes/%d HTTP/1.1\r\nHost: origin\r\nConnection: %s\r\n\r\n" % (size, conn)


class Failure(Exception):
    pass


# A proxy that stops answering fails the probe instead of hanging it.
OP_TIMEOUT = 60


def read_reply_head(recv):
    """Reads a SOCKS5 reply whatever its address type; raises on a refusal."""
    head = recv(4)
    if head[0] != 5 or head[1] != 0:
        raise Failure("proxy refused the CONNECT (reply %d)" % head[1])
    if head[3] == 1:
        recv(4 + 2)
    elif head[3] == 4:
        recv(16 + 2)
    elif head[3] == 3:
        recv(recv(1)[0] + 2)
    else:
        raise Failure("bad address type %d in the proxy's reply" % head[3])


def body_length(header):
    for line in header.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    raise Failure("response without Content-Length: %r" % header[:200])


def one_ttfb(proxy, target, size):
    t0 = time.perf_counter()
    s = socket.create_connection(proxy)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = bytearray()

        def recv(n):
            while len(buf) < n:
                d = s.recv(65536)
                if not d:
                    raise Failure("proxy closed the connection")
                buf.extend(d)
            out = bytes(buf[:n])
            del buf[:n]
            return out

        s.sendall(b"\x05\x01\x00")
        if recv(2) != b"\x05\x00":
            raise Failure("proxy refused the no-authentication method")
        s.sendall(socks_request(target))
        read_reply_head(recv)
        s.sendall(get_request(size, keep_alive=False))
        if not buf:
            first = s.recv(65536)
            if not first:
                raise Failure("proxy closed the connection")
            buf.extend(first)
        t1 = time.perf_counter()
        # Read the whole answer, so a short or broken one is noticed.
        while b"\r\n\r\n" not in buf:
            d = s.recv(65536)
            if not d:
                raise Failure("response ended inside its header")
            buf.extend(d)
        header, _, body = bytes(buf).partition(b"\r\n\r\n")
        if not header.startswith(b"HTTP/1.1 200"):
            raise Failure("origin answered %r" % header[:40])
        want, got = body_length(header), len(body)
        while got < want:
            d = s.recv(65536)
            if not d:
                raise Failure("response body cut short at %d of %d bytes" % (got, want))
            got += len(d)
        return (t1 - t0) * 1e3
    finally:
        s.close()


def ttfb(a):
    proxy, target = host_port(a.proxy), host_port(a.target)
    for _ in range(a.warmup):
        one_ttfb(proxy, target, a.size)
    times = sorted(one_ttfb(proxy, target, a.size) for _ in range(a.n))
    q = lambda p: times[min(len(times) - 1, int(p * len(times)))]
    print("ttfb: n=%d median_ms=%.3f p90_ms=%.3f p99_ms=%.3f min_ms=%.3f"
          % (a.n, statistics.median(times), q(0.90), q(0.99), times[0]))


async def socks_connect(proxy, target):
    r, w = await asyncio.open_connection(*proxy)
    w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    w.write(b"\x05\x01\x00")
    if await r.readexactly(2) != b"\x05\x00":
        raise Failure("proxy refused the no-authentication method")
    w.write(socks_request(target))
    head = await r.readexactly(4)
    if head[1] != 0:
        raise Failure("proxy refused the CONNECT (reply %d)" % head[1])
    rest = {1: 6, 4: 18}.get(head[3])
    if rest is None:
        rest = (await r.readexactly(1))[0] + 2
    await r.readexactly(rest)
    return r, w


async def fetch_objects(proxy, target, queue, size):
    """One browser connection: takes objects off QUEUE until it is empty, each fetched whole."""
    r, w = await socks_connect(proxy, target)
    try:
        while not queue.empty():
            queue.get_nowait()
            w.write(get_request(size, keep_alive=True))
            header = await r.readuntil(b"\r\n\r\n")
            if not header.startswith(b"HTTP/1.1 200"):
                raise Failure("origin answered %r" % header[:40])
            if body_length(header) != size:
                raise Failure("object of %d bytes, wanted %d" % (body_length(header), size))
            await r.readexactly(size)
    finally:
        w.close()


async def one_pageload(a, proxy, target):
    queue = asyncio.Queue()
    for i in range(a.objects):
        queue.put_nowait(i)
    t0 = time.perf_counter()
    await asyncio.wait_for(asyncio.gather(
        *(fetch_objects(proxy, target, queue, a.size) for _ in range(a.connections))), OP_TIMEOUT)
    return time.perf_counter() - t0


async def pageload(a):
    proxy, target = host_port(a.proxy), host_port(a.target)
    times = sorted([await one_pageload(a, proxy, target) for _ in range(a.n)])
    print("pageload: n=%d objects=%d size=%d connections=%d median_s=%.3f min_s=%.3f max_s=%.3f"
          % (a.n, a.objects, a.size, a.connections, statistics.median(times), times[0], times[-1]))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Failure("no VmRSS for process %d" % pid)


async def open_idle(proxy, target, held, gate):
    async with gate:
        await asyncio.wait_for(open_one_idle(proxy, target, held), OP_TIMEOUT)


async def open_one_idle(proxy, target, held):
    r, w = await asyncio.open_connection(*proxy)
    held.append(w)
    w.write(b"\x05\x01\x00")
    if await r.readexactly(2) != b"\x05\x00":
        raise Failure("proxy refused the no-authentication method")
    w.write(socks_request(target))
    head = await r.readexactly(4)
    if head[1] != 0:
        raise Failure("proxy refused the CONNECT (reply %d)" % head[1])
    rest = {1: 6, 4: 18}.get(head[3])
    if rest is None:
        rest = (await r.readexactly(1))[0] + 2
    await r.readexactly(rest)
    w.write(get_request(16, keep_alive=True))
    header = await r.readuntil(b"\r\n\r\n")
    if not header.startswith(b"HTTP/1.1 200"):
        raise Failure("origin answered %r" % header[:40])
    await r.readexactly(body_length(header))


async def settled_rss(pid, limit, quiet=1.0, step=0.1):
    """PID's resident memory once it stops falling: the lowest sample, when no lower one
    came for QUIET seconds (or LIMIT seconds passed); and the seconds it took to get there."""
    t0 = time.perf_counter()
    low, low_at = rss_kib(pid), 0.0
    while True:
        await asyncio.sleep(step)
        now = time.perf_counter() - t0
        rss = rss_kib(pid)
        if rss < low:
            low, low_at = rss, now
        if now - low_at >= quiet or now >= limit:
            return low, low_at


async def idle(a):
    proxy, target = host_port(a.proxy), host_port(a.target)
    before = rss_kib(a.pid)
    held, gate = [], asyncio.Semaphore(a.parallel)
    try:
        await asyncio.gather(*(open_idle(proxy, target, held, gate) for _ in range(a.n)))
        await asyncio.sleep(a.hold)
        after = rss_kib(a.pid)
    finally:
        for w in held:
            w.close()
    # Every socket is closed on our side before the proxy's memory is watched.
    await asyncio.gather(*(w.wait_closed() for w in held), return_exceptions=True)
    closed, settle = await settled_rss(a.pid, a.settle)
    print("idle: conns=%d rss_before_kib=%d rss_after_kib=%d per_conn_kib=%.2f"
          " rss_closed_kib=%d settle_s=%.1f"
          % (a.n, before, after, (after - before) / a.n, closed, settle))


def paced_origin(a):
    """Answers every GET with a body sent at a steady rate in small writes, as a real network
    delivers a download: one wake-up of the proxies per write, not one per buffer-full."""
    host, port = host_port(a.listen)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(16)
    print("listening: %d" % ls.getsockname()[1], flush=True)
    total = int(a.rate * a.seconds)
    piece = b"x" * a.chunk

    def serve(c):
        with c:
            c.settimeout(OP_TIMEOUT)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head = b""
            while b"\r\n\r\n" not in head:
                d = c.recv(65536)
                if not d:
                    return
                head += d
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                      % total)
            sent, t0 = 0, time.perf_counter()
            while sent < total:
                due = t0 + sent / a.rate
                while time.perf_counter() < due:  # sleeping is too coarse for these gaps
                    pass
                n = min(a.chunk, total - sent)
                c.sendall(piece[:n])
                sent += n

    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("ttfb")
    t.add_argument("-n", type=int, default=200)
    t.add_argument("--warmup", type=int, default=10)
    t.add_argument("--size", type=int, default=64, help="body bytes of each answer")
    i = sub.add_parser("idle")
    i.add_argument("-n", type=int, default=1000)
    i.add_argument("--pid", type=int, required=True, help="the proxy process to weigh")
    i.add_argument("--hold", type=float, default=3, help="seconds to stay idle before weighing")
    i.add_argument("--parallel", type=int, default=100, help="CONNECTs under way at once")
    i.add_argument("--settle", type=float, default=5,
                   help="seconds at most to wait for the memory to stop falling after the closes")
    g = sub.add_parser("pageload")
    g.add_argument("-n", type=int, default=3, help="page loads; the median is reported")
    g.add_argument("--objects", type=int, default=40)
    g.add_argument("--size", type=int, default=20480, help="body bytes of each object")
    g.add_argument("--connections", type=int, default=6)
    for p in (t, i, g):
        p.add_argument("--proxy", required=True)
        p.add_argument("--target", required=True)
    o = sub.add_parser("paced-origin")
    o.add_argument("--listen", required=True, help="host:port, port 0 for any")
    o.add_argument("--rate", type=float, default=12.5e6, help="body bytes a second")
    o.add_argument("--chunk", type=int, default=1448, help="bytes per write")
    o.add_argument("--seconds", type=float, default=4, help="how long each body lasts")
    a = ap.parse_args()
    if a.cmd == "paced-origin":
        paced_origin(a)
        return
    # Each idle connection holds a socket here and two or more in the proxies.
    socket.setdefaulttimeout(OP_TIMEOUT)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    try:
        if a.cmd == "ttfb":
            ttfb(a)
        elif a.cmd == "pageload":
            asyncio.run(pageload(a))
        else:
            asyncio.run(idle(a))
    except (Failure, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
        print("%s: %s" % (a.cmd, e), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
