#!/usr/bin/python3
"""A Modbus TCP device for tests: a pymodbus server on 127.0.0.1:PORT whose datastore the test
fills and reads through standard input, one command a line, each answered by one line:

  set TABLE ADDR V...     write values (TABLE: co, di, ir, hr)         -> ok
  get TABLE ADDR COUNT    read values                                  -> the values, space-separated
  count                   requests served by function code            -> "fc3=8 fc6=1 ..."
  reset                   zero the counts                              -> ok
  delay SECONDS           answer every request this much later         -> ok
  bad TABLE ADDR          this address answers "illegal data address"  -> ok
  stamps FC               monotonic times of the requests of FC        -> the times

usage: modbus_device.py PORT
"""
import asyncio
import sys
import threading
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

TABLE_OF_FC = {1: "co", 5: "co", 15: "co", 2: "di", 3: "hr", 6: "hr", 16: "hr", 22: "hr", 23: "hr", 4: "ir"}
FC_OF_TABLE = {"co": 1, "di": 2, "hr": 3, "ir": 4}

lock = threading.Lock()
counts = {}
stamps = {}
bad = set()
delay = [0.0]


class Device(ModbusSlaveContext):
    def validate(self, fc_as_hex, address, count=1):
        with lock:
            counts[fc_as_hex] = counts.get(fc_as_hex, 0) + 1
            stamps.setdefault(fc_as_hex, []).append(time.monotonic())
            wait = delay[0]
            table = TABLE_OF_FC.get(fc_as_hex)
            refused = any((table, a) in bad for a in range(address, address + count))
        if wait:
            time.sleep(wait)
        if refused:
            return False
        return super().validate(fc_as_hex, address, count)


def block():
    return ModbusSequentialDataBlock(0, [0] * 65536)


store = Device(di=block(), co=block(), hr=block(), ir=block(), zero_mode=True)
context = ModbusServerContext(slaves=store, single=True)


def command(line):
    words = line.split()
    if not words:
        return "?"
    op = words[0]
    if op == "set":
        fc = FC_OF_TABLE[words[1]]
        store.setValues(fc, int(words[2]), [int(v, 0) for v in words[3:]])
        return "ok"
    if op == "get":
        fc = FC_OF_TABLE[words[1]]
        return " ".join(str(int(v)) for v in store.getValues(fc, int(words[2]), int(words[3])))
    if op == "count":
        with lock:
            return " ".join(f"fc{k}={v}" for k, v in sorted(counts.items())) or "none"
    if op == "reset":
        with lock:
            counts.clear()
            stamps.clear()
        return "ok"
    if op == "delay":
        with lock:
            delay[0] = float(words[1])
        return "ok"
    if op == "bad":
        with lock:
            bad.add((words[1], int(words[2])))
        return "ok"
    if op == "stamps":
        with lock:
            return " ".join(f"{t:.4f}" for t in stamps.get(int(words[1]), []))
    return "?"


def serve_stdin(loop):
    for line in sys.stdin:
        try:
            answer = command(line)
        except Exception as exc:  # an unusable command is answered, not fatal
            answer = f"error {exc}"
        print(answer, flush=True)
    loop.call_soon_threadsafe(loop.stop)


async def main(port):
    server = ModbusTcpServer(context, address=("127.0.0.1", port), allow_reuse_address=True)
    asyncio.create_task(server.serve_forever())
    await server.serving
    print("ready", flush=True)
    threading.Thread(target=serve_stdin, args=(asyncio.get_running_loop(),), daemon=True).start()
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1])))
    except RuntimeError:
        pass  # the loop was stopped when standard input closed
