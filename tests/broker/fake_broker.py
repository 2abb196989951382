# A minimal MQTT server over TLS for tests: accepts n connections one after the other, prints
# the fields of each CONNECT packet as one JSON line (with the monotonic time it came), answers
# CONNACK 0 and closes the connection (so that a client reconnects).
import json
import socket
import ssl
import sys
import time

port, cert, key, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(5)
print("ready", flush=True)


def read_exact(s, n):
    b = b""
    while len(b) < n:
        x = s.recv(n - len(b))
        if not x:
            raise EOFError
        b += x
    return b


for _ in range(count):
    conn, _ = srv.accept()
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        header = read_exact(s, 1)[0]
        length, mult = 0, 1
        while True:
            d = read_exact(s, 1)[0]
            length += (d & 127) * mult
            mult *= 128
            if d < 128:
                break
        body = read_exact(s, length)

        def field(p):
            n = int.from_bytes(body[p:p + 2], "big")
            return body[p + 2:p + 2 + n], p + 2 + n

        name, p = field(0)
        level, flags = body[p], body[p + 1]
        keepalive = int.from_bytes(body[p + 2:p + 4], "big")
        client, p = field(p + 4)
        user = password = None
        if flags & 0x80:
            user, p = field(p)
        if flags & 0x40:
            password, p = field(p)
        print(json.dumps({"type": header >> 4, "protocol": name.decode(), "level": level,
                          "clean": bool(flags & 2), "keepalive": keepalive, "client": client.decode(),
                          "user": user.decode() if user is not None else None,
                          "password": password.decode() if password is not None else None,
                          "tls": s.version(), "at": time.monotonic()}), flush=True)
        s.sendall(bytes([0x20, 2, 0, 0]))
        s.close()
    except (EOFError, ssl.SSLError, OSError) as e:
        print(json.dumps({"error": str(e)}), flush=True)
