#!/usr/bin/env python3
"""A TCP proxy on loopback that delays every byte by a fixed time in each direction.

It stands in for a far service: the round trip through it is twice --delay-ms plus the
real loopback time, for handshakes as for data. Bytes keep their order; no bandwidth cap.

Usage: delay_proxy.py --listen-port-file F --to 127.0.0.1:PORT --delay-ms 20
"""
import argparse
import asyncio
import time


async def pump(reader, writer, delay):
    queue = asyncio.Queue()

    async def read_side():
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic() + delay, b""))

    async def write_side():
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            return

    await asyncio.gather(read_side(), write_side())


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen-port-file", required=True)
    ap.add_argument("--to", required=True)
    ap.add_argument("--delay-ms", type=float, default=20.0)
    a = ap.parse_args()
    host, port = a.to.rsplit(":", 1)
    assert host in ("127.0.0.1", "localhost", "::1"), "loopback only"
    delay = a.delay_ms / 1000.0

    async def handle(cr, cw):
        try:
            sr, sw = await asyncio.open_connection(host, int(port))
        except OSError:
            cw.close()
            return
        try:
            await asyncio.gather(pump(cr, sw, delay), pump(sr, cw, delay))
        finally:
            for w in (sw, cw):
                try:
                    w.close()
                except Exception:
                    pass

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=512)
    p = server.sockets[0].getsockname()[1]
    with open(a.listen_port_file + ".tmp", "w") as f:
        f.write(str(p))
    import os
    os.replace(a.listen_port_file + ".tmp", a.listen_port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
