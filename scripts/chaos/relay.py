#!/usr/bin/env python3
"""TCP relays on 127.0.0.1 whose links a fault run cuts and heals.

    relay.py --control PORT NAME=LISTEN:TARGET ...

Each NAME listens on 127.0.0.1:LISTEN and forwards every connection to 127.0.0.1:TARGET.
The control port takes one command a line and answers "ok" or "error: ...":
    cut NAME reset   close the link's connections now; new ones are closed at once
    cut NAME hang    stop moving bytes both ways; new connections wait (nothing is lost:
                     what was held moves on when healed, as after a partition)
    heal NAME|all    forward again
    status           one line: NAME=state ...
"""
import argparse
import asyncio
import socket
import struct
import sys


class Link:
    def __init__(self, name, listen, target):
        self.name, self.listen, self.target = name, listen, target
        self.mode = "ok"
        self.flowing = asyncio.Event()
        self.flowing.set()
        self.conns = set()  # writers of both sides of each open connection

    def set_mode(self, mode):
        self.mode = mode
        if mode == "hang":
            self.flowing.clear()
            return
        self.flowing.set()
        if mode == "reset":
            for w in list(self.conns):
                abort(w)
            self.conns.clear()

    async def pump(self, reader, writer):
        try:
            while True:
                await self.flowing.wait()
                data = await reader.read(65536)
                if not data:
                    break
                await self.flowing.wait()
                if self.mode == "reset":
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            abort(writer)

    async def serve(self, client_reader, client_writer):
        if self.mode == "reset":
            abort(client_writer)
            return
        await self.flowing.wait()
        if self.mode == "reset":
            abort(client_writer)
            return
        try:
            up_reader, up_writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.target), 5)
        except (OSError, asyncio.TimeoutError):
            abort(client_writer)
            return
        self.conns.update((client_writer, up_writer))
        await asyncio.gather(self.pump(client_reader, up_writer),
                             self.pump(up_reader, client_writer))
        self.conns.discard(client_writer)
        self.conns.discard(up_writer)


def abort(writer):
    # A reset, not an orderly close: the peer sees the connection broken.
    try:
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
    except (OSError, AttributeError):
        pass


async def control(links, reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().split()
        answer = "ok"
        if words[:1] == ["cut"] and len(words) == 3 and words[1] in links and \
                words[2] in ("reset", "hang"):
            links[words[1]].set_mode(words[2])
        elif words[:1] == ["heal"] and len(words) == 2 and (words[1] in links or words[1] == "all"):
            for link in links.values():
                if words[1] in ("all", link.name):
                    link.set_mode("ok")
        elif words == ["status"]:
            answer = " ".join(f"{l.name}={l.mode}" for l in links.values())
        else:
            answer = "error: " + line.decode().strip()
        writer.write((answer + "\n").encode())
        await writer.drain()
    writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--control", type=int, required=True)
    ap.add_argument("links", nargs="+")
    args = ap.parse_args()
    links = {}
    for arg in args.links:
        name, ports = arg.split("=")
        listen, target = ports.split(":")
        links[name] = Link(name, int(listen), int(target))
    servers = []
    for link in links.values():
        servers.append(await asyncio.start_server(
            lambda r, w, link=link: link.serve(r, w), "127.0.0.1", link.listen))
    servers.append(await asyncio.start_server(
        lambda r, w: control(links, r, w), "127.0.0.1", args.control))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
