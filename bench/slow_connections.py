#!/usr/bin/env python3
"""Slow connections against kivo-server: N connections trickle a request head one
header line every few seconds, each opened again when the server cuts it off, while a
normal browser asks for /login.htm once a second; prints the connections held and the
slowest answer. Fails (exit 1) when an answer fails or takes over 1 s.

  bench/slow_connections.py [--build DIR] [--connections N] [--seconds S]

Starts its own kivo-server on loopback with a fresh data folder, stops it after.
"""
import argparse, os, socket, subprocess, sys, tempfile, threading, time


def trickle(port, stop, held, lock, interval):
    # a connection the server hangs up on is opened again: the crowd stays as large
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            time.sleep(0.5)
            continue
        with lock:
            held[0] += 1
        try:
            s.sendall(b"GET /login.htm HTTP/1.1\r\nHost: x\r\n")
            while not stop.is_set():
                time.sleep(interval)
                s.sendall(b"X-Slow: 1\r\n")
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        break
                except BlockingIOError:
                    pass
                finally:
                    s.setblocking(True)
        except OSError:
            pass
        finally:
            with lock:
                held[0] -= 1
            s.close()


def ask(port):
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"GET /login.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
        ok = answer.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return ok, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--interval", type=float, default=3.0)
    args = parser.parse_args()
    server = os.path.join(args.build, "kivo-server")
    with tempfile.TemporaryDirectory() as data:
        serve = subprocess.Popen([server, "serve", "--port", "0", "--data", data],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(serve.stdout.readline().split()[0])
            stop = threading.Event()
            held, lock = [0], threading.Lock()
            threads = [threading.Thread(target=trickle, args=(port, stop, held, lock, args.interval), daemon=True)
                       for _ in range(args.connections)]
            for t in threads:
                t.start()
            time.sleep(1)
            worst, failed, asked, most, least = 0.0, 0, 0, 0, args.connections
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                with lock:
                    most = max(most, held[0])
                    least = min(least, held[0])
                ok, took = ask(port)
                asked += 1
                failed += not ok
                worst = max(worst, took)
                time.sleep(max(0.0, 1.0 - took))
            stop.set()
            print(f"{args.connections} trickling connections, reopened when cut off ({least} to {most} held at once), "
                  f"{asked} /login.htm asked over {args.seconds} s: {failed} failed, slowest answer {worst * 1000:.0f} ms")
            return 1 if failed or worst > 1.0 else 0
        finally:
            serve.terminate()
            serve.wait()


if __name__ == "__main__":
    sys.exit(main())
