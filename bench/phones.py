#!/usr/bin/env python3
# A room of phones on the guests' page, for BM_GuestPhones. Each phone comes from a loopback
# address of its own (as phones on a party's network do) and opens the page and its live
# update stream within the first seconds; then for half a minute each searches as a guest types
# and queues one of the songs it found. The phones' searching and queueing run in a process of
# their own, so that reading 200 streams of updates does not delay their answers (each real
# phone has its own processor). It prints one line:
#   searches N search_p99_ms X queues N queue_p99_ms Y queued N
# then, for every "change MS" line on standard input (a song changed at MS, milliseconds since
# the epoch), how long until every phone had an update that came after it:
#   event_all_ms X phones N
#   phones.py PORT TOKEN PHONES
import asyncio
import json
import multiprocessing
import random
import sys
import time
import urllib.parse

PORT, TOKEN, PHONES = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ARRIVING_S, PARTY_S = 5, 30
TYPING = [["lo", "love"], ["ni", "night"], ["blu", "blue moon"], ["da", "dance"],
          ["he", "heart of"], ["ra", "rain"], ["fi", "fire"], ["ro", "road"], ["ba", "baby"],
          ["su", "sun"]]
LIMIT = 4 * 1024 * 1024  # an update is one line of JSON


def address(n):
    return "127.0.%d.%d" % (1 + n // 250, 1 + n % 250)


async def request(source, method, target, cookies="", body=""):
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0),
                                                   limit=LIMIT)
    head = "%s %s HTTP/1.1\r\nHost: jukebox\r\n" % (method, target)
    if cookies:
        head += "Cookie: %s\r\n" % cookies
    if body:
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    writer.write((head + "\r\n" + body).encode())
    await writer.drain()
    data = await reader.read()
    writer.close()
    head, _, payload = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), payload


async def take_page(source):
    head, _ = await request(source, "GET", "/?t=" + TOKEN)
    return "; ".join(line.split(":", 1)[1].split(";")[0].strip()
                     for line in head.split("\r\n") if line.lower().startswith("set-cookie:"))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))] if values else -1


# The phones' hands: searching as their guests type, then queueing.
async def guest(n, room):
    source = address(n)
    rng = random.Random(n)
    cookies = await take_page(source)
    words = TYPING[n % len(TYPING)]
    moments = sorted(rng.uniform(0, PARTY_S - 2) for _ in words)
    start, results = time.monotonic(), []
    for word, moment in zip(words, moments):
        await asyncio.sleep(max(0, start + moment - time.monotonic()))
        began = time.perf_counter()
        _, payload = await request(source, "GET", "/api/search?q=" + urllib.parse.quote(word), cookies)
        room["searches"].append((time.perf_counter() - began) * 1000)
        results = json.loads(payload).get("results", [])
    await asyncio.sleep(rng.uniform(0.5, 1.5))  # reading the list
    if results:
        began = time.perf_counter()
        _, payload = await request(source, "POST", "/api/queue", cookies,
                                   "song=" + urllib.parse.quote(rng.choice(results)["id"]))
        room["queues"].append((time.perf_counter() - began) * 1000)
        room["queued"] += bool(json.loads(payload).get("queued", False))


def party(answer):
    room = {"searches": [], "queues": [], "queued": 0}

    async def all_guests():
        await asyncio.gather(*(guest(n, room) for n in range(PHONES)))
    asyncio.run(all_guests())
    answer.put(room)


# The phones' screens: each holds its live update stream and notes when each update came.
async def screen(n, updates, streams):
    source = address(n)
    await asyncio.sleep(random.Random(n).uniform(0, ARRIVING_S))
    cookies = await take_page(source)
    reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0),
                                                   limit=LIMIT)
    writer.write(("GET /api/events HTTP/1.1\r\nHost: jukebox\r\nCookie: %s\r\n\r\n" % cookies).encode())
    await writer.drain()
    await reader.readuntil(b"\r\n\r\n")

    async def listen():
        try:
            while True:
                chunk = await reader.readuntil(b"\n\n")
                if chunk.startswith(b"event: state"):
                    updates[n].append(time.time())
        except (asyncio.IncompleteReadError, ConnectionError):
            pass  # the stream ended: this phone misses every later change
    streams.append((writer, asyncio.ensure_future(listen())))  # the writer kept: the stream stays


async def main():
    updates, streams = [[] for _ in range(PHONES)], []
    await asyncio.gather(*(screen(n, updates, streams) for n in range(PHONES)))
    answer = multiprocessing.Queue()
    hands = multiprocessing.Process(target=party, args=(answer,))
    hands.start()
    loop = asyncio.get_running_loop()
    room = await loop.run_in_executor(None, answer.get)
    hands.join()
    print("searches %d search_p99_ms %.1f queues %d queue_p99_ms %.1f queued %d" % (
        len(room["searches"]), percentile(room["searches"], 99), len(room["queues"]),
        percentile(room["queues"], 99), room["queued"]), flush=True)
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        changed = float(line.split()[1]) / 1000
        deadline = time.time() + 5
        firsts = []
        while time.time() < deadline:
            firsts = [next((t for t in times if t >= changed), None) for times in updates]
            if all(firsts):
                break
            await asyncio.sleep(0.005)
        told = [t for t in firsts if t]
        print("event_all_ms %.1f phones %d" % ((max(told) - changed) * 1000 if told else -1,
                                               len(told)), flush=True)
    for writer, listener in streams:
        listener.cancel()
        writer.close()


if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    asyncio.run(main())
