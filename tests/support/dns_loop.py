"""The UDP and TCP loops of the test DNS servers: answer(data, proto) gives
the reply's bytes, or None to stay silent; proto is "udp" or "tcp"."""
import socket
import struct
import threading


def _serve_udp(sock, answer):
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            out = answer(data, "udp")
        except Exception:
            continue
        if out is not None:
            sock.sendto(out, peer)


def _serve_tcp_client(conn, answer):
    with conn:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            (n,) = struct.unpack("!H", head)
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    return
                data += chunk
            out = answer(data, "tcp")
            if out is not None:
                conn.sendall(struct.pack("!H", len(out)) + out)


def _serve_tcp(sock, answer):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=_serve_tcp_client, args=(conn, answer), daemon=True).start()


def serve_forever(address, port, answer):
    """Binds both protocols, prints "ready" and serves until killed."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, port))
    tcp.listen(16)
    threading.Thread(target=_serve_udp, args=(udp, answer), daemon=True).start()
    threading.Thread(target=_serve_tcp, args=(tcp, answer), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()
