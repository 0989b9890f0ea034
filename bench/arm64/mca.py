#!/usr/bin/python3
"""Cost model of the arm64 kernels beside libyuv's arm64 NEON rows.

Disassembles the arm64 library (cross-built as `make test-arm64` builds it, in Release) and Debian's
arm64 libyuv, finds each kernel's loops, and runs LLVM's machine-code analyser on them for the little
core (Cortex-A55) and the big-core models. A kernel is modelled as the whole call the benchmark makes
(its loops weighted by their trip counts for the call's size, the set-up and exit path, the tail
through the scalar kernel); --validate holds every modelled call within 5 % of the instructions qemu
executes for it. Prints modelled cycles per output
unit (pixel, or one pass of the 24 x 24 transform), RATIO_<core> <name> <ours/peer> lines, and the
frame budget of the host loop on a 1920 x 1080 NV12 frame with 3 faces.

A kernel whose loop cannot be found (a renamed function, a loop without the instructions that mark
it) stops the run with an error: nothing drops silently out of the table.

Usage: mca.py --build BUILD_DIR [--libyuv PATH] [--json OUT]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

OBJDUMP = "aarch64-linux-gnu-objdump"
MCA = "llvm-mca-14"
# The little core runs on LLVM 14's Cortex-A55 model: LLVM 19's differs from it by up to 16 % a kernel
# (either way), so the A55 figures stay those the budget was set on.
# The big core: no phone core of LLVM 19 has a scheduling model of its own (cortex-x2, x3 and x4
# run on the Neoverse N2 model, cortex-a76/a78/x1 on the Cortex-A57 one); Neoverse V2, built on the
# Cortex-X3's core, has its own, and LLVM 19 runs cortex-x925 on it, so it is the "BIG" of the
# ratios. Exynos M5 (Samsung's 2020 phone core, LLVM 14's newest big model) is printed beside it.
MCA_BIG = "llvm-mca-19"
CORES = [("A55", "cortex-a55"), ("BIG", MCA_BIG + ":neoverse-v2"), ("M5", "exynos-m5")]
RATIO_CORES = ("A55", "BIG")
ITERATIONS = 300

BRANCHES = {"b", "cbz", "cbnz", "tbz", "tbnz"}
X86_BRANCHES = {"jmp", "je", "jne", "jb", "jbe", "ja", "jae", "jl", "jle", "jg", "jge", "js", "jns", "jo", "jno",
                "jp", "jnp"}


class ModelError(Exception):
    pass


def run(cmd, **kw):
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if res.returncode != 0:
        raise ModelError(f"{' '.join(cmd[:3])}...: {res.stderr.strip()[:400]}")
    return res.stdout


_disasm_cache = {}
X86_OBJDUMP = "objdump"


class Code(list):
    """A function's instructions, (address, mnemonic, operands), with the label objdump gives it."""

    def __init__(self, label, rows=()):
        super().__init__(rows)
        self.label = label


def functions(binary):
    """{demangled name: [(address, mnemonic, operands)]} of every function of a binary."""
    if binary in _disasm_cache:
        return _disasm_cache[binary]
    if not os.path.exists(binary):
        raise ModelError(f"{binary} does not exist")
    with open(binary, "rb") as f:
        x86 = f.read(20)[18:20] == b"\x3e\x00"  # ELF machine: x86-64
    out = run([X86_OBJDUMP if x86 else OBJDUMP, "-d", "--no-show-raw-insn", "-C", binary])
    funcs = {}
    cur = None
    for line in out.splitlines():
        m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if m:
            # A PLT stub keeps its "@plt": the function it reaches has the bare name.
            cur = m.group(2) if m.group(2).endswith("@plt") else re.sub(r"@.*$", "", m.group(2))
            funcs[cur] = Code(m.group(2))
            continue
        m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if m and cur is not None:
            funcs[cur].append((int(m.group(1), 16), m.group(2), m.group(3).split("//")[0].strip()))
    _disasm_cache[binary] = funcs
    return funcs


def find_function(binary, symbol):
    funcs = functions(binary)
    hits = [name for name in funcs
            if (name == symbol or name.startswith(symbol + "(")) and not name.endswith("@plt")]
    if len(hits) != 1:
        raise ModelError(f"function {symbol} not found in {os.path.basename(binary)} ({len(hits)} matches)")
    return funcs[hits[0]]


def branch_target(mnemonic, operands, label=None):
    """Address of a branch; with the function's label, None for a branch to another symbol (a tail
    call in an object file shows the relocation's address, often 0, the function's own start)."""
    base = mnemonic.split(".")[0]
    if base not in BRANCHES and mnemonic not in X86_BRANCHES:
        return None
    m = re.search(r"(?:^|,\s*)([0-9a-f]+) <(.*)>", operands)
    if not m:
        return None
    if label is not None and re.sub(r"\+0x[0-9a-f]+$", "", m.group(2)) != label:
        return None
    return int(m.group(1), 16)


def local_target(insns, i):
    _, mn, ops = insns[i]
    return branch_target(mn, ops, getattr(insns, "label", None))


def successors(insns, index, i):
    _, mn, ops = insns[i]
    out = []
    t = local_target(insns, i)
    if t is not None and t in index:
        out.append(index[t])
    if mn not in ("b", "ret", "br", "jmp"):
        out.append(i + 1)
    return out


def forward(insns, index, lo, hi):
    """Indices of [lo, hi] reachable from lo without leaving the range (hi itself not followed)."""
    seen = set()
    todo = [lo]
    while todo:
        i = todo.pop()
        if i in seen or i < lo or i > hi:
            continue
        seen.add(i)
        if i != hi:
            todo.extend(successors(insns, index, i))
    return seen


def reaches(insns, index, lo, hi):
    """Whether instruction hi is reachable from lo without leaving [lo, hi]."""
    return hi in forward(insns, index, lo, hi)


def on_cycle(insns, lo, hi):
    """Indices of [lo, hi] on some path from lo to hi inside the range: the loop's body without
    the blocks that only leave it (exits that the compiler placed inside the loop)."""
    index = {a: i for i, (a, _, _) in enumerate(insns)}
    fwd = forward(insns, index, lo, hi)
    back = {hi}
    changed = True
    while changed:
        changed = False
        for i in sorted(fwd, reverse=True):
            if i not in back and any(j in back for j in successors(insns, index, i) if lo <= j <= hi and j != lo):
                back.add(i)
                changed = True
    back.add(lo)
    return sorted(fwd & back)


def loops(insns):
    """Backward branches that close a loop, as (start index, end index) pairs, both inclusive."""
    index = {a: i for i, (a, _, _) in enumerate(insns)}
    found = []
    for i, (a, mn, ops) in enumerate(insns):
        t = local_target(insns, i)
        if t is not None and t <= a and t in index and reaches(insns, index, index[t], i):
            found.append((index[t], i))
    return found


def innermost(found):
    return [l for l in found if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in found)]


def outermost(found):
    return [l for l in found if not any(o != l and o[0] <= l[0] and l[1] <= o[1] for o in found)]


def mnemonics(body):
    return {mn for _, mn, _ in body}


# Bytes moved by one instruction; stack accesses (spills) are not output.
REG_BYTES = {"q": 16, "d": 8, "s": 4, "h": 2, "b": 1, "x": 8, "w": 4}
ARR_BYTES = {"16b": 16, "8b": 8, "8h": 16, "4h": 8, "4s": 16, "2s": 8, "2d": 16, "1d": 8}
LANE_BYTES = {"b": 1, "h": 2, "s": 4, "d": 8}


def access_bytes(mn, ops, store):
    if "[sp" in ops:
        return 0
    base = mn
    if store and not (base.startswith("st")):
        return 0
    if not store and not base.startswith("ld"):
        return 0
    m = re.match(r"^(st|ld)([1-4])r?$", base)
    if m:
        regs = re.match(r"\{([^}]*)\}(\[\d+\])?", ops)
        if not regs:
            return 0
        lst = regs.group(1)
        rng = re.match(r"v(\d+)\.(\w+)-v(\d+)\.(\w+)", lst)
        if rng:
            count = int(rng.group(3)) - int(rng.group(1)) + 1
            arr = rng.group(2)
        else:
            parts = [p.strip() for p in lst.split(",")]
            count = len(parts)
            arr = parts[0].split(".")[1]
        if regs.group(2) or arr in LANE_BYTES:
            return count * LANE_BYTES[arr[-1]] if arr in LANE_BYTES else count * LANE_BYTES[arr[-1]]
        if base.endswith("r"):
            return 0
        return count * ARR_BYTES[arr]
    pair = base in ("stp", "stnp", "ldp", "ldnp", "ldpsw")
    if base in ("strb", "sturb", "ldrb", "ldurb", "ldrsb", "ldursb"):
        return 1
    if base in ("strh", "sturh", "ldrh", "ldurh", "ldrsh", "ldursh"):
        return 2
    if base in ("ldrsw", "ldursw"):
        return 4
    if base in ("str", "stur", "ldr", "ldur") or pair:
        reg = ops.split(",")[0].strip()
        size = REG_BYTES.get(reg[0], 0)
        return size * (2 if pair else 1)
    return 0


def body_bytes(body, store):
    return sum(access_bytes(mn, ops, store) for _, mn, ops in body)


def to_asm(body):
    """The instructions as assembler text for llvm-mca; every branch or call points at the loop's label."""
    lines = [".Lloop:"]
    for _, mn, ops in body:
        ops = re.sub(r"\b[0-9a-f]+ <.*>$", ".Lloop", ops)
        ops = re.sub(r"\s*#.*<.*>$", "", ops) if "%" in ops else ops
        ops = re.sub(r"^#?0x0 <[^>]*>", ".Lloop", ops)
        lines.append(f"\t{mn}\t{ops}")
    return "\n".join(lines) + "\n"


_mca_cache = {}
_call_cache = {}


def mca_cycles(asm, cpu, triple="aarch64"):
    """Modelled cycles of one pass over the instructions, in a steady loop."""
    key = (asm, cpu, triple)
    if key in _mca_cache:
        return _mca_cache[key]
    tool, _, model = cpu.rpartition(":")
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as f:
        f.write(asm)
        path = f.name
    try:
        out = run([tool or MCA, f"-mtriple={triple}", f"-mcpu={model}", f"-iterations={ITERATIONS}", path])
    finally:
        os.unlink(path)
    m = re.search(r"Total Cycles:\s+(\d+)", out)
    it = re.search(r"Iterations:\s+(\d+)", out)
    if not m or not it:
        raise ModelError("llvm-mca printed no cycle count")
    value = int(m.group(1)) / int(it.group(1))
    _mca_cache[key] = value
    return value


def callee_of(code, i):
    """The function a call or a tail call at instruction i reaches (bl, or b to another symbol), else None."""
    _, mn, ops = code[i]
    if mn not in ("bl", "b"):
        return None
    m = re.search(r"(?:^|\s)[0-9a-f]+ <(.*?)(\+0x[0-9a-f]+)?>$", ops)
    if not m:
        return None
    if mn == "b" and m.group(1) == getattr(code, "label", None):
        return None
    return m.group(1)


def loop_sets(code, unit_bytes, by_loads):
    """The innermost loops of a function: head, body (indices on the cycle), exits (indices the body
    leaves to), instructions and output units a pass."""
    index = {a: i for i, (a, _, _) in enumerate(code)}
    out = []
    for lo, hi in innermost(loops(code)):
        keep = on_cycle(code, lo, hi)
        body = set(keep)
        exits = {j for i in keep for j in successors(code, index, i) if j not in body}
        insns = [code[i] for i in keep]
        step = body_bytes(insns, store=not by_loads) / unit_bytes
        out.append({"head": lo, "body": body, "exits": exits, "insns": insns, "step": step})
    return out


def call_path(code, sets, run):
    """The shortest path from the function's entry to its return (a ret, an indirect branch, or a
    tail call) that passes through exactly the loops of `run` (indices into `sets`), each entered once
    and left by one of its exits; the loops' own instructions are not on it. Returns (instructions,
    callees in order) or None when no such path exists."""
    member = {}
    for n, ls in enumerate(sets):
        for i in ls["body"]:
            member.setdefault(i, n)
    index = {a: i for i, (a, _, _) in enumerate(code)}
    run = frozenset(run)
    memo = {}

    def best(i, done):
        key = (i, done)
        if key in memo:
            return memo[key]
        memo[key] = None  # a cycle outside the loops is cut here
        res = None
        n = member.get(i)
        if i >= len(code) or (n is not None and n in done):
            return None
        if n is not None and n in run:
            for e in sets[n]["exits"]:
                c = best(e, done | {n})
                if c is not None and (res is None or len(c[0]) < len(res[0])):
                    res = c
            memo[key] = res
            return res
        if n is not None and i == sets[n]["head"]:
            return None  # a loop that does not run is not entered
        _, mn, ops = code[i]
        callee = callee_of(code, i)
        here = [code[i]]
        if mn in ("ret", "br") or (mn == "b" and callee):
            res = (here, [callee] if callee else []) if done == run else None
        elif mn == "bl":
            c = best(i + 1, done)
            res = None if c is None else (here + c[0], [callee] + c[1])
        else:
            nexts = []
            t = local_target(code, i)
            if t is not None and t in index:
                j = index[t]
                # The back edge of a loop that does not run is not taken (a loop entered at its test).
                if not (n is not None and j == sets[n]["head"]):
                    nexts.append(j)
            if mn not in ("b", "jmp"):
                nexts.append(i + 1)
            for j in nexts:
                c = best(j, done)
                if c is not None and (res is None or len(c[0]) < len(res[0])):
                    res = (here + c[0], c[1])
        memo[key] = res
        return res

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 20 * len(code) + 1000))
    try:
        return best(0, frozenset())
    finally:
        sys.setrecursionlimit(limit)


def whole_call(binary, symbol, units, unit_bytes, by_loads, cores, main=None, depth=0, outer=None):
    """Modelled cost of one whole call that writes `units` output units: each loop's passes (the
    main loop takes every whole pass it can, the narrower loops after it what it left, widest
    first), the set-up and exit path once, and the callees on that path (the scalar kernel that
    takes the tail, with the units left over; a PLT stub and the function behind it). With `outer`,
    the loop around the main loop (rows of tiles) makes that many passes a call: its own
    instructions, on its cycle and outside the inner loops, are counted once more a pass. Returns
    {"instructions", "cycles": {core: cycles}, "external": [functions outside the binary]}."""
    code = find_function(binary, symbol) if isinstance(symbol, str) else symbol
    sets = loop_sets(code, unit_bytes, by_loads)
    trips = [0] * len(sets)
    left = units
    order = sorted(range(len(sets)), key=lambda n: -sets[n]["step"])
    if main is not None:
        first = next(n for n, ls in enumerate(sets) if ls["head"] == main)
        order = [first] + [n for n in order if n != first and sets[n]["step"] < sets[first]["step"]]
    for n in order:
        step = sets[n]["step"]
        if step > 0 and left >= step:
            trips[n] = int(left // step)
            left -= trips[n] * step
    run = {n for n, t in enumerate(trips) if t > 0}
    path = call_path(code, sets, run)
    if path is None:
        raise ModelError(f"{code.label}: no path from entry to return runs loops {sorted(run)} (trips {trips})")
    insns, callees = path
    straight = [ins for ins in insns if ins[1] != "bl"]
    res = {"instructions": len(straight) + sum(t * len(sets[n]["insns"]) for n, t in enumerate(trips)),
           "cycles": {}, "external": []}
    for label, cpu in cores:
        c = mca_cycles(to_asm(straight), cpu) if straight else 0.0
        res["cycles"][label] = c + sum(t * mca_cycles(to_asm(sets[n]["insns"]), cpu) for n, t in enumerate(trips) if t)
    if outer is not None and outer > 1 and main is not None:
        around = [(lo, hi) for lo, hi in loops(code) if lo <= main <= hi and not any(
            ls["head"] == lo and max(ls["body"]) == hi for ls in sets)]
        if not around:
            raise ModelError(f"{code.label}: no loop around the main loop for {outer} outer passes")
        lo, hi = min(around, key=lambda l: l[1] - l[0])
        inner = set().union(*(ls["body"] for ls in sets))
        own = [code[i] for i in on_cycle(code, lo, hi) if i not in inner and code[i][1] != "bl"]
        res["instructions"] += (outer - 1) * len(own)
        for label, cpu in cores:
            res["cycles"][label] += (outer - 1) * mca_cycles(to_asm(own), cpu)
    funcs = functions(binary)
    for callee in callees:
        targets = [callee]
        if callee.endswith("@plt"):
            targets = [callee, callee[: -len("@plt")]]
        for name in targets:
            if name not in funcs or depth >= 3:
                res["external"].append(name)
                continue
            sub = whole_call(binary, funcs[name], left, unit_bytes, by_loads, cores, depth=depth + 1)
            res["instructions"] += sub["instructions"]
            for label in res["cycles"]:
                res["cycles"][label] += sub["cycles"][label]
            res["external"] += sub["external"]
    return res


class Kernel:
    """One modelled loop.

    select: "inner" (the innermost loop holding every mnemonic of `needs`), "outer" (the outermost
    loop, inner loops unrolled `inner_trips` times), "trace" (the path from the head of the
    smallest loop holding `needs`, conditional branches in `taken` followed, back to the head: a
    loop whose hot path runs out of line) or "block" (function entry to its first ret, for a
    straight-line callee).
    unit_bytes: bytes written (or read, when `by_loads`) per output unit; the units of one pass
    are the loop's output bytes over unit_bytes, unless `units_per_pass` says (a loop that also
    stores to a scratch array on the stack through another register).
    calls: symbol of a function the loop calls, modelled as a block and added per call.
    row: the output units of one call at the benchmark's sizes; an "inner" kernel that calls nothing
    from its loop is modelled as that whole call (see whole_call), the others by their loop alone.
    outer: passes a call of the loop around the main loop (a tiled kernel's rows of tiles).
    """

    def __init__(self, name, binary, symbol, unit_bytes, needs=(), select="inner", inner_trips=1,
                 by_loads=False, unit="pixel", calls=None, pick=0, taken=(), units_per_pass=None, row=None,
                 outer=None):
        self.name, self.binary, self.symbol = name, binary, symbol
        self.unit_bytes, self.needs, self.select = unit_bytes, tuple(needs), select
        self.inner_trips, self.by_loads, self.unit, self.calls, self.pick = inner_trips, by_loads, unit, calls, pick
        self.taken = tuple(taken)
        self.units_per_pass = units_per_pass
        self.row = row
        self.outer = outer
        self.head = None

    def body(self):
        insns = find_function(self.binary, self.symbol)
        if self.select == "block":
            end = next((i for i, (_, mn, _) in enumerate(insns) if mn == "ret"), None)
            if end is None:
                raise ModelError(f"{self.name}: {self.symbol} has no ret")
            return insns[: end + 1]
        found = loops(insns)
        if self.select == "outer":
            cands = outermost(found)
        elif self.select == "trace":
            cands = found
        else:
            cands = innermost(found)
        cands = [l for l in cands if set(self.needs) <= mnemonics(insns[l[0]: l[1] + 1])]
        if not cands:
            raise ModelError(f"{self.name}: no {self.select} loop of {self.symbol} holds {' '.join(self.needs)}")
        if self.select == "trace":
            return self.trace(insns, min(cands, key=lambda l: l[1] - l[0]))
        cands.sort(key=lambda l: -(l[1] - l[0]))
        if self.pick >= len(cands):
            raise ModelError(f"{self.name}: {self.symbol} has {len(cands)} matching loops, not {self.pick + 1}")
        lo, hi = cands[self.pick]
        self.head = lo
        keep = on_cycle(insns, lo, hi)
        if self.select != "outer":
            return [insns[i] for i in keep]
        inner = [l for l in innermost(found) if lo <= l[0] and l[1] <= hi and (l[0], l[1]) != (lo, hi)]
        body = []
        for i in keep:
            loop = next((l for l in inner if l[0] == i), None)
            if loop is not None:
                body.extend([insns[j] for j in on_cycle(insns, *loop)] * self.inner_trips)
            elif not any(l[0] < i <= l[1] for l in inner):
                body.append(insns[i])
        return body

    def trace(self, insns, loop):
        index = {a: i for i, (a, _, _) in enumerate(insns)}
        head = loop[0]
        path = []
        i = head
        while len(path) < 4000:
            a, mn, ops = insns[i]
            path.append(insns[i])
            t = branch_target(mn, ops, getattr(insns, "label", None))
            if t is not None and (mn == "b" or mn in self.taken or index.get(t) == head):
                if index.get(t) == head:
                    if not set(self.needs) <= mnemonics(path):
                        raise ModelError(f"{self.name}: the traced path of {self.symbol} lacks {' '.join(self.needs)}")
                    return path
                if t not in index:
                    break
                i = index[t]
            else:
                i += 1
            if i >= len(insns):
                break
        raise ModelError(f"{self.name}: the traced path of {self.symbol} does not return to its head")

    def whole(self):
        """Whether the model is of the whole call: a kernel whose modelled loop is its innermost one
        and calls nothing (the others are modelled by the loop they repeat)."""
        return self.select == "inner" and self.units_per_pass is None and self.calls is None

    def call(self, units, cores, outer=None):
        """Cycles (per core) and instructions of one whole call writing `units` output units, with
        `outer` passes of the loop around the main loop."""
        key = (self.name, units, tuple(cores), outer)
        if key not in _call_cache:
            self.body()
            _call_cache[key] = whole_call(self.binary, self.symbol, units, self.unit_bytes, self.by_loads, cores,
                                          main=self.head, outer=outer)
        return _call_cache[key]

    def per_unit(self, units, cores, outer=None):
        """Cycles per output unit (per core) and instructions per unit of calls of `units` units."""
        if not self.whole():
            m = self.model(cores)
            return m["cycles"], m["instructions_per_unit"]
        c = self.call(units, cores, outer)
        return {k: v / units for k, v in c["cycles"].items()}, c["instructions"] / units

    def model(self, cores):
        body = self.body()
        calls = [ins for ins in body if ins[1] == "bl"]
        if calls and self.calls is None:
            raise ModelError(f"{self.name}: the loop calls {calls[0][2]}, and no callee model is given")
        straight = [ins for ins in body if ins[1] != "bl"]
        moved = body_bytes(body, store=not self.by_loads)
        if moved == 0:
            raise ModelError(f"{self.name}: the loop of {self.symbol} moves no output bytes")
        units = moved / self.unit_bytes if self.units_per_pass is None else self.units_per_pass
        asm = to_asm(straight)
        res = {"instructions": len(straight), "units_per_pass": units, "bytes_per_pass": moved, "cycles": {}}
        callee = self.calls.model(cores) if calls else None
        for label, cpu in cores:
            c = mca_cycles(asm, cpu)
            if callee:
                c += len(calls) * callee["cycles_per_pass"][label]
            res["cycles"][label] = c / units
        res["cycles_per_pass"] = {k: v * units for k, v in res["cycles"].items()}
        res["instructions_per_unit"] = (len(straight) + (len(calls) * callee["instructions"] if callee else 0)) / units
        if self.whole():
            if self.row is None:
                raise ModelError(f"{self.name}: no call size is given for the whole call")
            c = self.call(self.row, cores, self.outer)
            res["loop_cycles"] = res["cycles"]
            res["loop_instructions_per_unit"] = res["instructions_per_unit"]
            res["cycles"] = {k: v / self.row for k, v in c["cycles"].items()}
            res["instructions_per_unit"] = c["instructions"] / self.row
            res["units_per_call"] = self.row
            res["external"] = sorted(set(c["external"]))
        return res


def kernels(build, libyuv, libm):
    # The linked library: a tail through the scalar kernel and a call through the PLT resolve to the
    # functions they reach, as they run.
    lib = os.path.join(build, "libtarvik.so")
    conv = rot = res = fft = tkn = tkc = api = lib
    ik = "ovra::image_kernels::"
    expf = Kernel("expf", libm, "__expf_finite", 1, select="block", by_loads=True, unit="call")
    # row: the output units of one call at the benchmark's sizes (a 1920 x 1080 frame, the detector's
    # 768-wide input rows, the 256-wide segmentation input, the tracker's 24 x 24 patch).
    ours = [
        # Two 1920-pixel rows a call.
        Kernel("nv12_bgr", conv, ik + "Nv12ToBgrBlocksNeon", 3, ["st3"], row=2 * 1920),
        Kernel("bgr_xbgr", conv, ik + "BgrToXbgrNeon", 4, ["st4"], row=1920 * 1080),
        # Bands of 64 columns over every row; B,G,R blocks of 128 x 64; a row of 8 x 8 tiles an outer pass.
        Kernel("transpose1", rot, ik + "Transpose1Neon", 1, ["trn1"], row=64 * 1080, outer=1080 // 8),
        Kernel("transpose2", rot, ik + "Transpose2Neon", 2, ["trn1"], row=64 * 540, outer=540 // 8),
        Kernel("transpose3", rot, ik + "Transpose3Neon", 3, ["trn1", "st3"], row=128 * 64, outer=64 // 8),
        Kernel("reverse1", rot, ik + "ReverseRow1Neon", 1, ["tbl"], row=1920),
        Kernel("reverse2", rot, ik + "ReverseRow2Neon", 2, ["tbl"], row=960),
        Kernel("reverse3", rot, ik + "ReverseRow3Neon", 3, ["tbl", "st3"], row=1920),
        Kernel("nearest_u8", res, "ovra::TKNearestRowU8_NEON", 3, ["tbl"], row=768),
        Kernel("nearest_f32", res, "ovra::TKNearestRowF32_NEON", 12, ["ld3", "st3"], row=768),
        Kernel("bilinear_u8", res, "ovra::TKBilinearRowU8_NEON", 3, ["st3"], row=256),
        Kernel("bilinear_f32", res, "ovra::TKBilinearRowF32_NEON", 12, ["st3"], row=256),
        # The separable enlargement: the column pass once per source row, the row pass per output row.
        Kernel("bilinear_cols", res, "ovra::TKBilinearCols_NEON", 12, ["umlal"], row=256),
        Kernel("bilinear_rows_u8", res, "ovra::TKBilinearRowsU8_NEON", 3, ["st3"], row=256),
        Kernel("bilinear_rows_f32", res, "ovra::TKBilinearRowsF32_NEON", 12, ["st3"], row=256),
        Kernel("fft24_rows", fft, "void ovra::(anonymous namespace)::NeonRows24<true>", 24 * 24 * 8,
               select="outer", unit="pass"),
        # Two columns a step: the compiler copies them to a stack array and back (24 steps each).
        Kernel("fft24_cols", fft, "void ovra::(anonymous namespace)::NeonColumns24<true>", 24 * 24 * 8,
               select="outer", inner_trips=24, unit="pass", units_per_pass=1 / 12),
        # The tracker's luma patch rows, patch statistics and features, and kernel values: the NEON
        # twins the arm64 build runs, and their scalar references as the compiler builds them.
        Kernel("trk_luma_bilinear", tkn, "ovra::TrkBilinearRow_NEON", 1, ["tbl"], row=24),
        Kernel("trk_luma_nearest", tkn, "ovra::TrkNearestRow_NEON", 1, ["ldrb", "orr"], row=24),
        Kernel("trk_features_stats", tkn, "ovra::TrkPatchStats_NEON", 1, ["uadalp"], by_loads=True, unit="cell",
               row=576),
        Kernel("trk_features_norm", tkn, "ovra::TrkPatchFeatures_NEON", 8, ["st2"], unit="cell", row=576),
        Kernel("trk_kernel_exp", tkn, "ovra::TrkGaussianKernel_NEON", 8, ["st2"], unit="cell", row=576),
        Kernel("trk_luma_bilinear_scalar", tkc, "ovra::TrkBilinearRow_C", 1, ["strb"], row=24),
        Kernel("trk_luma_nearest_scalar", tkc, "ovra::TrkNearestRow_C", 1, ["strb", "ldrb"], row=24),
        Kernel("trk_features_stats_scalar", tkc, "ovra::TrkPatchStats_C", 1, ["umin"], by_loads=True, unit="cell",
               row=576),
        Kernel("trk_features_norm_scalar", tkc, "ovra::TrkPatchFeatures_C", 8, ["fmul"], unit="cell", row=576),
        Kernel("trk_kernel_exp_scalar", tkc, "ovra::TrkGaussianKernel_C", 8, ["bl", "fcmpe"],
               select="trace", taken=["b.gt"], calls=expf, unit="cell"),
        Kernel("trk_mulspectrums", fft, "ovra::ZRSpectrumMul_NEON", 8, ["trn1", "rev64"], unit="cell", row=576),
        Kernel("trk_mulspectrums_scalar", api, "ovra::ZRSpectrumMul_C", 8, ["fmul"], unit="cell", row=576),
    ]
    y = lambda s, b, row, needs=(): Kernel(s, libyuv, s, b, needs, row=row)
    peers = [
        y("NV12ToRGB24Row_NEON", 3, 1920, ["st3"]),
        y("RGB24ToARGBRow_NEON", 4, 1920, ["st4"]),
        # One call a strip of 8 rows.
        y("TransposeWx8_NEON", 1, 8 * 1920, ["trn1"]),
        y("TransposeUVWx8_NEON", 2, 8 * 960, ["trn1"]),
        y("MirrorRow_NEON", 1, 1920),
        y("MirrorUVRow_NEON", 2, 960),
        y("RGB24MirrorRow_NEON", 3, 1920),
        y("ScaleARGBCols_NEON", 4, 768),
        y("ScaleARGBFilterCols_NEON", 4, 256),
        y("InterpolateRow_NEON", 1, 4 * 256),
        y("ScaleFilterCols_NEON", 1, 24),
        y("ByteToFloatRow_NEON", 4, 3 * 768),
        # libyuv's portable rows, the like-for-like peers of a scalar reference.
        y("ScaleFilterCols_C", 1, 24, ["sturb"]),
        y("InterpolateRow_C", 1, 24, ["madd"]),
    ]
    return ours, peers


# The enlargement the bilinear pairs model: a 96-pixel face crop to the 128 x 128 network input,
# 0.75 source rows per output row. Both sides filter each source row once (libyuv's scaler keeps its
# filtered rows while the output rows read them) and blend per output row.
ENLARGE_ROWS = 96 / 128

# The tracker's bilinear patch as the probe and the benchmark take it: a 20 x 20 search window (a face
# box of 8 x 8) up-sampled to 24 x 24. libyuv's ScalePlane sends it to its bilinear up-scaler, which
# filters each source row once into a two-row ring and blends every output row from the ring: per
# patch 20 column-filtered rows of 24 and 24 blended rows of 24 (a count of the row calls of
# Debian's libyuv on that scale: 20 ScaleFilterCols, 24 InterpolateRow).
TRK_FILTERED_ROWS = 20 / 24
# 24 bytes are no whole number of the NEON blend's 16-byte vectors: libyuv's any-width wrapper runs
# InterpolateRow_NEON on the first 16 and again on a 16-byte copy of the last 8 (qemu: 24 wrapper
# calls, 48 row calls a patch), two calls of 16 units a row of 24; its copies are not charged.
TRK_BLEND_CALL = 16
TRK_BLEND_UNITS = 2 * TRK_BLEND_CALL / 24

# Pairs: per output pixel of ours, the sum of (kernel, units per pixel[, units per call when not the
# kernel's own row]) on each side; a peer of None is a kernel with no like-for-like row in libyuv
# ("no peer").
PAIRS = [
    ("nv12_bgr", [("nv12_bgr", 1)], [("NV12ToRGB24Row_NEON", 1)]),
    ("bgr_xbgr", [("bgr_xbgr", 1)], [("RGB24ToARGBRow_NEON", 1)]),
    # libyuv has no 3-byte transpose (three byte transposes would move three planes, not pixels).
    ("rotate90_bgr", [("transpose3", 1)], None),
    ("rotate180_bgr", [("reverse3", 1)], [("RGB24MirrorRow_NEON", 1)]),
    # NV12 per luma pixel: the luma plane and a quarter as many chroma pairs.
    ("rotate90_nv12", [("transpose1", 1), ("transpose2", 0.25)], [("TransposeWx8_NEON", 1), ("TransposeUVWx8_NEON", 0.25)]),
    ("rotate180_nv12", [("reverse1", 1), ("reverse2", 0.25)], [("MirrorRow_NEON", 1), ("MirrorUVRow_NEON", 0.25)]),
    # libyuv scales four-byte pixels (it has no B,G,R scaler); the float outputs add its byte-to-float
    # row for the three channels.
    ("resize_nearest_u8", [("nearest_u8", 1)], [("ScaleARGBCols_NEON", 1)]),
    ("resize_nearest_f32", [("nearest_f32", 1)], [("ScaleARGBCols_NEON", 1), ("ByteToFloatRow_NEON", 3)]),
    ("resize_bilinear_u8", [("bilinear_cols", ENLARGE_ROWS), ("bilinear_rows_u8", 1)],
     [("ScaleARGBFilterCols_NEON", ENLARGE_ROWS), ("InterpolateRow_NEON", 4)]),
    ("resize_bilinear_f32", [("bilinear_cols", ENLARGE_ROWS), ("bilinear_rows_f32", 1)],
     [("ScaleARGBFilterCols_NEON", ENLARGE_ROWS), ("InterpolateRow_NEON", 4), ("ByteToFloatRow_NEON", 3)]),
    # The tracker's luma rows beside libyuv's one-byte column filter and row blend, as its bilinear
    # up-scaler runs them for the patch (TRK_FILTERED_ROWS). libyuv has no one-byte point sampling:
    # the nearest rows have no peer (their NEON twin is set against the reference below).
    ("trk_luma_bilinear", [("trk_luma_bilinear", 1)],
     [("ScaleFilterCols_NEON", TRK_FILTERED_ROWS), ("InterpolateRow_NEON", TRK_BLEND_UNITS, TRK_BLEND_CALL)]),
    # The scalar reference against libyuv's portable C rows (a NEON row is no like-for-like peer of it).
    ("trk_luma_bilinear_scalar", [("trk_luma_bilinear_scalar", 1)],
     [("ScaleFilterCols_C", TRK_FILTERED_ROWS), ("InterpolateRow_C", 1, 24)]),
    ("trk_luma_nearest", [("trk_luma_nearest", 1)], None),
    ("trk_luma_nearest_scalar", [("trk_luma_nearest_scalar", 1)], None),
]

# The tracker's kernels without a peer in libyuv: each NEON twin against its scalar reference.
TWINS = [
    ("trk_luma_bilinear", "trk_luma_bilinear_scalar"),
    ("trk_luma_nearest", "trk_luma_nearest_scalar"),
    ("trk_features_stats", "trk_features_stats_scalar"),
    ("trk_features_norm", "trk_features_norm_scalar"),
    ("trk_kernel_exp", "trk_kernel_exp_scalar"),
    ("trk_mulspectrums", "trk_mulspectrums_scalar"),
]


def side_cycles(by_name, models, part, core):
    """Cycles per pixel of one part of a pair: (kernel, units per pixel[, units per call])."""
    k, n = part[0], part[1]
    if len(part) > 2:
        return by_name[k].per_unit(part[2], CORES)[0][core] * n
    return models[k]["cycles"][core] * n


def budget(m, core, calls=None, by_name=None):
    """Host loop on a 1920 x 1080 NV12 frame with 3 faces, from the per-kernel models times the calls a
    frame makes: (stage, which frames, calls, cycles per frame, bytes read and written per frame) rows
    for device 1 (CPU pre-processing: the frame is converted to BGR and every network input is
    resampled on the CPU) and device 0 (the NPU's pre-processing stage crops, resizes and converts;
    the CPU only tracks)."""
    W, H, faces, face = 1920, 1080, 3, 200
    # A kernel's cycles per unit at its benchmark row, or at the stage's own row of n units.
    c = lambda k, n=None: m[k]["cycles"][core] if n is None else by_name[k].per_unit(n, CORES)[0][core]
    fft = c("fft24_rows") + c("fft24_cols")
    cells = 576
    # One face between detections: the 24 x 24 patch (nearest: the search window of a face of 200
    # pixels is 500 pixels wide), its features, the kernel correlation (two forward transforms, one
    # backward, one forward of the kernel, the spectrum product and the kernel
    # values), the product with the filter and the response (one backward transform).
    features = cells * (c("trk_luma_nearest") + c("trk_features_stats") + c("trk_features_norm"))
    correlation = 4 * fft + cells * (c("trk_mulspectrums") + c("trk_kernel_exp"))
    track = features + correlation + cells * c("trk_mulspectrums") + fft
    # On a detection frame the tracker learns instead: features and the kernel correlation (the
    # division by the kernel spectrum is left out, like the response scan: a few cycles a cell).
    learn = features + correlation
    crop = face * face * 3  # the face's source pixels, read by each per-face resampling
    per_face = [
        ("landmark input 128x128 (nearest, float)", "every", faces, faces * 128 * 128 * c("nearest_f32", 128),
         faces * (crop + 128 * 128 * 12)),
        ("attribute input 128x128 (nearest, float)", "every", faces, faces * 128 * 128 * c("nearest_f32", 128),
         faces * (crop + 128 * 128 * 12)),
        # 200 source rows to 256: the column pass on each source row once, the row pass per output row.
        ("segmentation input 256x256 (bilinear, float)", "every", faces,
         faces * (200 * 256 * c("bilinear_cols") + 256 * 256 * c("bilinear_rows_f32")),
         faces * (crop + 256 * 256 * 12)),
    ]
    dev1 = [
        ("NV12 -> BGR of the frame", "every", 1, W * H * c("nv12_bgr"), W * H * 3 // 2 + W * H * 3),
        # The nearest reduction reads the sampled rows whole (576 of 1080).
        ("detector input 768x576 (nearest, float)", "detection", 1, 768 * 576 * c("nearest_f32"),
         576 * W * 3 + 768 * 576 * 12),
        ("tracker learning from the detected boxes", "detection", faces, faces * learn, 0),
        ("tracking (patch, features, 5 transforms, spectra)", "tracking", faces, faces * track, 0),
    ] + per_face
    dev0 = [
        ("tracker learning from the detected boxes", "detection", faces, faces * learn, 0),
        ("tracking (patch, features, 5 transforms, spectra)", "tracking", faces, faces * track, 0),
    ]
    if calls:
        # Counted under qemu, at A55_SCALAR_IPC: the head pose of every kept face on every frame, the
        # face-box NMS on detection frames.
        scalar = [("EPnP head pose (qemu count)", "every", faces, faces * calls["epnp8"] / A55_SCALAR_IPC, 0),
                  ("face-box NMS of 50 candidates (qemu count)", "detection", 1,
                   calls["nms_face50"] / A55_SCALAR_IPC, 0),
                  # The 24 output maps at their registered sizes (object head 12 channels and a pooled
                  # one a grid, face head 7 and a pooled one; 48 x 64, 24 x 32 and 12 x 16 grids), read once at most.
                  ("detector output decoding, both heads (qemu count)", "detection", 1,
                   calls["decode_det"] / A55_SCALAR_IPC, int((19 + 2 / 16) * 4 * (48 * 64 + 24 * 32 + 12 * 16))),
                  ("smoothing of 3 faces, box to angle (qemu count)", "every", 1,
                   calls["smooth3"] / A55_SCALAR_IPC, 0)]
        dev1 += scalar
        dev0 += scalar
    rotated = ("NV12 rotation by 90 of the frame", "every", 1, W * H * (c("transpose1") + 0.25 * c("transpose2")),
               W * H * 3)
    return dev1, dev0, rotated


# The model sees no memory: the stage's bytes at a sustained rate that one little core of a phone
# can stream (an assumption, printed with the table) give the floor the stage cannot go below.
DRAM_BYTES_PER_S = 6e9


def print_budget(models, by_name, calls=None):
    ghz, fps = 1.8, 30.0
    frame = ghz * 1e9 / fps
    floor = lambda b: b / DRAM_BYTES_PER_S * ghz * 1e9
    dev1, dev0, rotated = budget(models, "A55", calls, by_name)
    print("Frame budget of the host loop on the A55 model: 1920x1080 NV12, 3 faces, networks excluded;"
          f" per-kernel models x calls per frame; a 30 fps frame at 1.8 GHz is {frame / 1e6:.0f} M cycles;"
          f" memory floor at an assumed {DRAM_BYTES_PER_S / 1e9:.0f} GB/s")
    print(f"  {'stage':52} {'frames':9} {'calls':>5}  {'modelled':>13}  {'share':>7}  {'memory floor':>12}")
    for title, rows in (("device 1 (CPU pre-processing)", dev1), ("device 0 (NPU pre-processing)", dev0)):
        print(f" {title}")
        for stage, when, calls, cyc, moved in rows:
            print(f"  {stage:52} {when:9} {calls:5d}  {cyc / 1e6:8.3f} Mcyc  {100 * cyc / frame:6.2f} %"
                  f"  {floor(moved) / 1e6:7.3f} Mcyc")
        for kind in ("detection", "tracking"):
            total = sum(cyc for _, when, _, cyc, _ in rows if when in ("every", kind))
            moved = sum(b for _, when, _, _, b in rows if when in ("every", kind))
            print(f"  {'total, ' + kind + ' frame':52} {'':9} {'':5}  {total / 1e6:8.3f} Mcyc"
                  f"  {100 * total / frame:6.2f} %  {floor(moved) / 1e6:7.3f} Mcyc")
    stage, when, calls, cyc, moved = rotated
    print(f" plus, when the sensor is not upright: {stage}  {cyc / 1e6:.3f} Mcyc  {100 * cyc / frame:.2f} %"
          f"  (memory floor {floor(moved) / 1e6:.3f} Mcyc)")
    if calls:
        print(f" EPnP, NMS, the detector's output decoding and smoothing from qemu's executed instructions at"
              f" {A55_SCALAR_IPC:.1f} instruction a cycle")
    else:
        print(" not modelled: box, point, attribute and angle smoothing, EPnP, NMS and decoding (scalar, branchy);"
              " --validate counts EPnP, NMS, the detector's output decoding and smoothing under qemu")


# The x86 twins and libyuv's x86 rows that `make bench` measures, for checking the analyser's ranking
# on a machine whose times are known: (pair, [(symbol, binary, units a pass, share)], [peer ...]).
X86_CPU = "znver3"


def x86_check(bench_build):
    # The linked library: calls to tiles the compiler kept out of line resolve to their functions.
    conv = rot = os.path.join(bench_build, "libtarvik.so")
    yuv = "/usr/lib/x86_64-linux-gnu/libyuv.so.0"
    ik = "ovra::image_kernels::"
    pairs = [
        # Ours: 32 columns of two rows a pass; libyuv: one row, ARGB then packed to RGB24.
        ("nv12_bgr", [(ik + "Nv12ToBgrBlocksAvx2", conv, 64, 1)],
         [("NV12ToARGBRow_AVX2", yuv, 16, 1), ("ARGBToRGB24Row_AVX2", yuv, 32, 1)]),
        ("bgr_xbgr", [(ik + "BgrToXbgrAvx2", conv, 8, 1)], [("RGB24ToARGBRow_SSSE3", yuv, 16, 1)]),
        ("rotate90_nv12", [(ik + "Transpose1Sse41", rot, 64, 1), (ik + "Transpose2Sse41", rot, 64, 0.25)],
         [("TransposeWx8_Fast_SSSE3", yuv, 128, 1), ("TransposeUVWx8_SSE2", yuv, 64, 0.25)]),
    ]
    rows = []
    for pair, mine, theirs in pairs:
        side = []
        for parts in (mine, theirs):
            total = 0.0
            for sym, binary, units, share in parts:
                insns = find_function(binary, sym)
                bodies = [[insns[i] for i in on_cycle(insns, lo, hi)] for lo, hi in innermost(loops(insns))]
                if not bodies:
                    raise ModelError(f"x86 {pair}: no loop in {sym}")
                body = []
                for ins in max(bodies, key=len):
                    if not ins[1].startswith("call"):
                        body.append(ins)
                        continue
                    # A callee in the loop (a tile kept out of line) runs as its straight-line body.
                    callee = re.search(r"<(.*?)(\+0x[0-9a-f]+)?>", ins[2]).group(1)
                    code = functions(binary).get(callee)
                    if code is None or "@plt" in callee:
                        raise ModelError(f"x86 {pair}: the loop of {sym} calls {callee}")
                    end = next(i for i, c in enumerate(code) if c[1] == "ret")
                    body.extend(code[: end + 1])
                total += share * mca_cycles(to_asm(body), X86_CPU, "x86_64") / units
            side.append(total)
        rows.append((pair, side[0], side[1]))
    return rows


# Kernels the probe runs under qemu, and the binary each one lives in ("ours" or "peer").
PROBES = ["nv12_bgr", "NV12ToRGB24Row_NEON", "bgr_xbgr", "RGB24ToARGBRow_NEON", "transpose1", "TransposeWx8_NEON",
          "transpose2", "TransposeUVWx8_NEON", "transpose3", "reverse1", "MirrorRow_NEON", "reverse2",
          "MirrorUVRow_NEON", "reverse3", "RGB24MirrorRow_NEON", "nearest_u8", "nearest_f32", "ScaleARGBCols_NEON",
          "bilinear_u8", "bilinear_f32", "bilinear_cols", "bilinear_rows_u8", "bilinear_rows_f32", "InterpolateRow_NEON", "ScaleARGBFilterCols_NEON", "ScaleFilterCols_NEON",
          "ByteToFloatRow_NEON", "ScaleFilterCols_C", "InterpolateRow_C", "trk_luma_bilinear", "trk_luma_bilinear_scalar", "trk_luma_nearest", "trk_features_stats", "trk_features_norm",
          "trk_kernel_exp", "trk_mulspectrums"]


def build_probe(build, libyuv):
    """The probe, linked at fixed addresses (so that its own code tells where a call returns to), and
    the environment it runs in under qemu (every symbol bound at load: no lazy binding runs inside a
    counted call)."""
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    work = tempfile.mkdtemp(prefix="mca-probe-")
    probe = os.path.join(work, "mca_probe")
    lib = os.path.join(build, "libtarvik.so")
    run(["aarch64-linux-gnu-g++", "-O2", "-std=c++17", "-no-pie", f"-I{repo}", f"-I{os.path.join(build, 'include')}",
         os.path.join(here, "mca_probe.cpp"), "-o", probe, lib, os.path.join(build, "libtarvik_platform.so"), libyuv,
         f"-Wl,-rpath,{os.path.abspath(build)}"])
    env = dict(os.environ, QEMU_LD_PREFIX="/", LD_BIND_NOW="1")
    return probe, work, env


def load_span(binary):
    """Lowest and highest address of an ELF file's loaded segments (before relocation)."""
    spans = []
    for line in run(["aarch64-linux-gnu-readelf", "-lW", binary]).splitlines():
        f = line.split()
        if f and f[0] == "LOAD":
            spans.append((int(f[2], 16), int(f[2], 16) + int(f[5], 16)))
    if not spans:
        raise ModelError(f"{binary} has no loaded segment")
    return min(a for a, _ in spans), max(b for _, b in spans)


def qemu_blocks(probe, name, env, work):
    """The probe's run of one kernel under qemu: its output fields and the (address, instructions)
    of every translated block it executed, in order."""
    log = os.path.join(work, "log.txt")
    res = subprocess.run(["qemu-aarch64", "-d", "in_asm,exec,nochain", "-D", log, probe, name],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if res.returncode != 0:
        raise ModelError(f"probe {name} failed under qemu: {res.stderr.strip()[:200]}")
    out = dict(line.split() for line in res.stdout.split("\n") if len(line.split()) == 2)
    sizes = {}
    blocks = []
    cur = None
    with open(log) as f:
        for line in f:
            if line.startswith("IN:"):
                cur = None
                continue
            m = re.match(r"^0x([0-9a-f]+):\s", line)
            if m:
                pc = int(m.group(1), 16)
                if cur is None:
                    cur = pc
                    sizes[cur] = 0
                sizes[cur] += 1
                continue
            if line.startswith("Trace"):
                cur = None
                pc = int(line.split("[")[1].split("/")[1], 16)
                blocks.append((pc, sizes.get(pc, 0)))
    os.unlink(log)
    return out, blocks


def whole_call_counts(blocks, start, lib_span, exe_span):
    """Instructions executed inside the calls of the kernel at `start`: from its first block until
    control is back in the probe's own code, split into those of the kernel's library (the kernel,
    its tails, PLT stubs) and the rest (the C library)."""
    inside = False
    lib = other = 0
    for pc, n in blocks:
        if pc == start:
            inside = True
        elif inside and exe_span[0] <= pc < exe_span[1]:
            inside = False
        if inside:
            if lib_span[0] <= pc < lib_span[1]:
                lib += n
            else:
                other += n
    return lib, other


# The modelled whole call within 5 % of what qemu executes in the kernel's library.
QEMU_AGREEMENT = (0.95, 1.05)


def qemu_counts(build, libyuv, kernels_by_name):
    """Executed instructions per output unit under qemu, whole calls (set-up, loops, tails through the
    scalar kernel), against the whole call modelled at the probe's call size: (kernel, executed in
    its library, executed in the C library, modelled) per unit."""
    probe, work, env = build_probe(build, libyuv)
    exe_span = load_span(probe)
    lib = os.path.join(build, "libtarvik.so")
    spans = {}
    rows = []
    for name in PROBES:
        k = kernels_by_name[name]
        binary = lib if k.binary != libyuv else libyuv
        if binary not in spans:
            spans[binary] = load_span(binary)
        out, blocks = qemu_blocks(probe, name, env, work)
        start, units, calls = int(out["ADDR"], 16), int(out["UNITS"]), int(out["CALLS"])
        outer = int(out["OUTER"]) if "OUTER" in out else None
        base = start - find_function(binary, k.symbol)[0][0]
        ours, other = whole_call_counts(blocks, start, (base + spans[binary][0], base + spans[binary][1]),
                                        exe_span)
        _, modelled = k.per_unit(units / calls, CORES, outer)
        rows.append((name, ours / units, other / units, modelled, other / calls))
    return rows


# Branchy scalar work that llvm-mca cannot take (calls, data-dependent branches): the instructions
# one call executes under qemu, the whole process's count with the call less its count without it.
CALL_PROBES = [("epnp8", "EPnP solve of the 8-point face model"), ("nms_face50", "face-box NMS of 50 candidates"),
               ("decode_det", "object and face heads of the registered multitask detector, 768 x 576 input"),
               ("smooth3", "box, landmark, attribute and angle smoothing of 3 faces")]
# The A55 issues two instructions a cycle; branchy scalar code with loads in its chains sustains about
# one (an assumption, printed with the table).
A55_SCALAR_IPC = 1.0


def qemu_executed(probe, name, env, work):
    """Instructions the whole probe process executes for one argument."""
    return sum(n for _, n in qemu_blocks(probe, name, env, work)[1])


def qemu_call_counts(build, libyuv):
    """Instructions one call of each CALL_PROBES entry executes (all callees included)."""
    probe, work, env = build_probe(build, libyuv)
    return {name: qemu_executed(probe, name, env, work) - qemu_executed(probe, name + "_setup", env, work)
            for name, _ in CALL_PROBES}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="arm64 build directory (Release)")
    ap.add_argument("--libyuv", default="/usr/lib/aarch64-linux-gnu/libyuv.so.0")
    ap.add_argument("--libm", default="/usr/lib/aarch64-linux-gnu/libm.so.6")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--only", help="model only these kernels (comma-separated)")
    ap.add_argument("--show", help="print the modelled instructions of this kernel and stop")
    ap.add_argument("--validate", action="store_true",
                    help="also count the instructions the kernels execute under qemu")
    ap.add_argument("--x86", help="x86 Release build (make bench) whose x86 twins to model beside libyuv's rows")
    args = ap.parse_args()

    ours, peers = kernels(args.build, args.libyuv, args.libm)
    if args.only:
        keep = set(args.only.split(","))
        ours = [k for k in ours if k.name in keep]
        peers = [k for k in peers if k.name in keep]
    if args.show:
        try:
            k = next(k for k in ours + peers if k.name == args.show)
            print(to_asm(k.body()), end="")
            return 0
        except (StopIteration, ModelError) as e:
            print(f"bench-arm64: {e or 'no kernel ' + args.show}", file=sys.stderr)
            return 1
    models = {}
    by_name = {k.name: k for k in ours + peers}
    try:
        for k in ours + peers:
            models[k.name] = k.model(CORES)
            models[k.name]["unit"] = k.unit
            models[k.name]["side"] = "ours" if k in ours else "peer"
    except ModelError as e:
        print(f"bench-arm64: {e}", file=sys.stderr)
        return 1

    qemu_rows = None
    if args.validate and not args.only:
        try:
            qemu_rows = qemu_counts(args.build, args.libyuv, by_name)
        except ModelError as e:
            print(f"bench-arm64: {e}", file=sys.stderr)
            return 1
    # Calls into the C library (a table copy) have no model of their own: they are charged by the
    # instructions qemu executes in them, at A55_SCALAR_IPC on every core (generous to the big core's
    # peer), when --validate counts them.
    charged = {row[0]: row[4] for row in qemu_rows or [] if row[4] > 0}
    c_library = []
    for name, r in models.items():
        if not r.get("external"):
            continue
        if name in charged:
            per_unit = charged[name] / by_name[name].row / A55_SCALAR_IPC
            for core in r["cycles"]:
                r["cycles"][core] += per_unit
            r["c_library_cycles"] = per_unit
            c_library.append(f"{name} calls {', '.join(r['external'])}: {charged[name]:.0f} instructions a call"
                             " under qemu, charged at 1 a cycle")
        else:
            c_library.append(f"{name} calls {', '.join(r['external'])}: not charged (no qemu count)")

    labels = [l for l, _ in CORES]
    print("Scheduling models: " + ", ".join(
        f"{l} = {(c.rpartition(':')[0] or MCA)} -mcpu={c.rpartition(':')[2]}" for l, c in CORES))
    print(f"{'kernel':28} {'unit':6} {'insn/unit':>9} " + " ".join(f"{l + ' cyc/unit':>14}" for l in labels))
    for name, r in models.items():
        print(f"{name:28} {r['unit']:6} {r['instructions_per_unit']:9.2f} "
              + " ".join(f"{r['cycles'][l]:14.3f}" for l in labels))
    for line in c_library:
        print(f"  {line}")
    print()
    if not args.only:
        for core in RATIO_CORES:
            for pair, mine, theirs in PAIRS:
                if theirs is None:
                    print(f"RATIO_{core} {pair} no peer")
                    continue
                a = sum(side_cycles(by_name, models, part, core) for part in mine)
                b = sum(side_cycles(by_name, models, part, core) for part in theirs)
                print(f"RATIO_{core} {pair} {a / b:.3f}")
        for core in RATIO_CORES:
            for twin, ref in TWINS:
                print(f"TWIN_{core} {twin} {models[twin]['cycles'][core] / models[ref]['cycles'][core]:.3f}")
        for core in labels:
            per_fft = models["fft24_rows"]["cycles"][core] + models["fft24_cols"]["cycles"][core]
            print(f"ABS_{core} fft24 {per_fft:.0f} cycles")
        calls = None
        if args.validate:
            try:
                calls = qemu_call_counts(args.build, args.libyuv)
            except ModelError as e:
                print(f"bench-arm64: {e}", file=sys.stderr)
                return 1
            for name, title in CALL_PROBES:
                print(f"QEMU_CALL {name} {calls[name]} instructions ({title})")
        print()
        print_budget(models, by_name, calls)
    if qemu_rows is not None:
        print()
        print("Executed instructions per output unit under qemu (whole calls: set-up, loops, tails, PLT stubs) against"
              " the whole call modelled at the probe's call size:")
        off = []
        for name, real, libc, modelled, _ in qemu_rows:
            extra = f"  (+{libc:.3f} in the C library)" if libc else ""
            print(f"  QEMU {name:26} {real:8.3f} executed  {modelled:8.3f} modelled  {real / modelled:6.3f}{extra}")
            if not QEMU_AGREEMENT[0] <= real / modelled <= QEMU_AGREEMENT[1]:
                off.append(name)
        if off:
            print(f"bench-arm64: the modelled call of {', '.join(off)} is not what runs under qemu", file=sys.stderr)
            return 1
    if args.x86:
        try:
            rows = x86_check(args.x86)
        except ModelError as e:
            print(f"bench-arm64: {e}", file=sys.stderr)
            return 1
        print()
        print(f"x86 twins beside libyuv's x86 rows, modelled on {X86_CPU} (compare with make bench's RATIO lines):")
        for pair, a, b in rows:
            print(f"  X86 {pair:20} ours {a:7.3f}  peer {b:7.3f} cycles/pixel  RATIO_MODEL {a / b:.3f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(models, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
