#!/usr/bin/env python3
"""Writes the seeds of the fuzz target fmu_server into corpus/fmu_server/.

Each seed is what the target takes: a byte choosing the binary and
interface, then a block of the target's layout (16 operations, 2624 bytes
of data; protocol.h) from its first byte, holding one request a client
would send: the calls of a run of BouncingBall in each FMI version and
interface, the FMU state's round trip through serialization, and a few
requests the server must refuse.

    tests/fuzz/fmu_server_seeds.py
"""
import os
import struct

OPERATIONS = 16
DATA_BYTES = 2624
HEADER = 192
OPERATION = struct.Struct("<8I3d")
OUTCOME = 24
DATA_OFFSET = HEADER + OPERATIONS * (OPERATION.size + OUTCOME)
LOG_OFFSET = DATA_OFFSET + DATA_BYTES
LOG_BYTES = 64 << 10
MAGIC, VERSION = 0x5346474D, 4

CODES = {name: code for code, name in enumerate(
    "Load Instantiate FreeInstance SetupExperiment EnterInitializationMode ExitInitializationMode Terminate "
    "Reset EnterEventMode UpdateDiscreteStates EnterContinuousTimeMode CompletedIntegratorStep SetTime "
    "SetContinuousStates GetDerivatives GetEventIndicators GetContinuousStates Get Set DoStep "
    "GetNumberOfEventIndicators GetNumberOfContinuousStates GetTerminated Quit GetFMUState SetFMUState "
    "FreeFMUState SerializedFMUStateSize SerializeFMUState DeserializeFMUState".split(), start=1)}
# The target's cases, by the first byte.
FMI1_ME, FMI1_CS, FMI2_ME, FMI2_CS, FMI3_ME, FMI3_CS = range(6)
REAL, INTEGER, BOOLEAN = 0, 1, 2  # FMI 1.0 and 2.0
FLOAT64, FMI3_BOOLEAN = 0, 11
STATE_BYTES = 96  # BouncingBall's serialized state


class Request:
    def __init__(self):
        self.operations = []
        self.data = bytearray()

    def place(self, payload, align):
        while len(self.data) % align:
            self.data.append(0)
        at = len(self.data)
        self.data += payload
        return at

    def op(self, name, type_=0, a=0, b=0, x=0.0, y=0.0, z=0.0, references=None, values=None, count=None,
           at=None):
        reference_offset = self.place(struct.pack(f"<{len(references)}I", *references), 4) if references else 0
        value_offset, value_count = 0, 0
        if values is not None:
            value_offset = self.place(values, 8) if at is None else at
            value_count = count if count is not None else len(values) // 8
        self.operations.append(OPERATION.pack(CODES[name], type_, a, b, reference_offset,
                                              len(references) if references else 0, value_offset, value_count,
                                              x, y, z))
        return self

    def doubles(self, name, values, **kw):
        return self.op(name, values=struct.pack(f"<{len(values)}d", *values), **kw)

    def room(self, name, count, size=8, **kw):
        return self.op(name, values=bytes(count * size), count=count, **kw)

    def block(self, case, count=None):
        assert len(self.operations) <= OPERATIONS and len(self.data) <= DATA_BYTES
        header = struct.pack("<4IQ4I", MAGIC, VERSION, HEADER, OPERATIONS, LOG_OFFSET + LOG_BYTES, DATA_OFFSET,
                             DATA_BYTES, LOG_OFFSET, LOG_BYTES).ljust(64, b"\0")
        count = len(self.operations) if count is None else count
        header += struct.pack("<5I", 1, 0, count, len(self.data), len(self.data)).ljust(128, b"\0")
        operations = b"".join(self.operations).ljust(OPERATIONS * OPERATION.size, b"\0")
        outcomes = bytes(OPERATIONS * OUTCOME)
        return bytes([case]) + header + operations + outcomes + bytes(self.data)


def model_exchange_run(case):
    r = Request()
    if case == FMI1_ME:
        r.op("ExitInitializationMode", a=0)
    elif case == FMI2_ME:
        r.op("SetupExperiment", y=0.0).op("EnterInitializationMode").op("ExitInitializationMode")
    else:
        r.op("EnterInitializationMode").op("ExitInitializationMode")
    if case != FMI1_ME:
        r.op("UpdateDiscreteStates").op("EnterContinuousTimeMode")
    if case == FMI3_ME:
        r.op("GetNumberOfContinuousStates").op("GetNumberOfEventIndicators")
    r.op("SetTime", x=0.01).doubles("SetContinuousStates", [0.9995, -0.0981])
    r.room("GetDerivatives", 2).room("GetEventIndicators", 1).room("GetContinuousStates", 2)
    r.op("CompletedIntegratorStep", a=1)
    if case == FMI1_ME:
        r.op("UpdateDiscreteStates", a=0)
    else:
        r.op("EnterEventMode")
    r.room("Get", 3, type_=REAL, references=[0, 1, 3])
    return r


def co_simulation_run(case):
    r = Request()
    if case == FMI1_CS:
        r.op("ExitInitializationMode", y=0.0, b=1, z=10.0)
    elif case == FMI2_CS:
        r.op("SetupExperiment", y=0.0, b=1, z=10.0).op("EnterInitializationMode").op("ExitInitializationMode")
    else:
        r.op("EnterInitializationMode", b=1, z=10.0).op("ExitInitializationMode")
    r.op("DoStep", x=0.0, y=0.01).op("DoStep", x=0.01, y=0.5)
    r.room("Get", 3, type_=REAL, references=[0, 1, 3])
    r.doubles("Set", [0.8], type_=REAL, references=[6])
    if case != FMI3_CS:
        r.op("GetTerminated")
    r.op("DoStep", x=0.51, y=0.01)
    return r


def state_round_trip(case, pieces):
    """Gets a state, serializes it in pieces into the data area and takes the
    same bytes back in as a second state, which it sets; then frees both."""
    r = co_simulation_run(case)
    r.operations = r.operations[:4 if case != FMI3_CS else 3]
    r.op("GetFMUState", a=1).op("SerializedFMUStateSize", a=1)
    at = r.place(bytes(STATE_BYTES), 8)
    piece = STATE_BYTES // pieces
    for name, id_ in (("SerializeFMUState", 1), ("DeserializeFMUState", 2)):
        for i in range(pieces):
            r.op(name, type_=i * piece, a=id_, b=STATE_BYTES, values=b"", count=piece, at=at + i * piece)
    r.op("SetFMUState", a=2).op("FreeFMUState", a=1).op("FreeFMUState", a=2)
    return r


def seeds():
    for case, name in ((FMI1_ME, "fmi1_me"), (FMI2_ME, "fmi2_me"), (FMI3_ME, "fmi3_me")):
        yield f"{name}_run", model_exchange_run(case).block(case)
        types = [(REAL, 8), (INTEGER, 4), (BOOLEAN, 4 if case == FMI2_ME else 1)] if case != FMI3_ME else \
            [(FLOAT64, 8), (FMI3_BOOLEAN, 1)]
        for type_, size in types:
            r = model_exchange_run(case)
            r.operations = r.operations[: 1 if case == FMI1_ME else 3 if case == FMI2_ME else 2]
            r.room("Get", 2, size=size, type_=type_, references=[1, 6])
            r.op("Set", type_=type_, references=[6], values=bytes(size), count=1)
            r.op("Terminate").op("Reset" if case != FMI1_ME else "Terminate")
            yield f"{name}_values_of_type_{type_}", r.block(case)
    for case, name in ((FMI1_CS, "fmi1_cs"), (FMI2_CS, "fmi2_cs"), (FMI3_CS, "fmi3_cs")):
        yield f"{name}_run", co_simulation_run(case).op("Terminate").op("Reset").block(case)
    for case, name in ((FMI2_CS, "fmi2_cs"), (FMI3_CS, "fmi3_cs")):
        yield f"{name}_state", state_round_trip(case, 1).block(case)
        yield f"{name}_state_in_pieces", state_round_trip(case, 3).block(case)
    # A new instance (the token here is no BouncingBall's: it is refused),
    # then the end.
    texts = b"again\0{00000000-0000-0000-0000-000000000000}\0file:///tmp\0"
    yield "instance_again", Request().op("FreeInstance").op("Instantiate", a=1, b=1, values=texts,
                                                             count=len(texts)).block(FMI2_CS)
    yield "quit", Request().op("Quit").block(FMI3_ME)
    # Refused: a second load, more operations than the block holds, an
    # unknown operation, a state never made, values beyond the data area.
    path = b"/nonexistent/BouncingBall.so\0"
    yield "load_again", Request().op("Load", a=2, values=path, count=len(path)).block(FMI2_ME)
    yield "too_many", Request().op("Terminate").block(FMI2_ME, count=OPERATIONS + 1)
    r = Request()
    r.operations.append(OPERATION.pack(99, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0, 0.0))
    yield "unknown_operation", r.block(FMI3_CS)
    yield "no_such_state", Request().op("SetFMUState", a=7).block(FMI3_CS)
    yield "beyond_data", Request().op("GetContinuousStates", values=b"", count=4, at=DATA_BYTES - 16).block(
        FMI2_ME)


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fmu_server")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
