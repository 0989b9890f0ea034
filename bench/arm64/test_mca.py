#!/usr/bin/python3
"""The loop finder of mca.py on small disassembly listings: which instructions are modelled, how
many output bytes a pass writes, and that a missing loop is an error rather than a silent gap."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mca  # noqa: E402


def listing(text, label="f"):
    """(address, mnemonic, operands) rows from "addr: mnemonic operands" lines, 4 bytes apart."""
    rows = mca.Code(label)
    for line in text.strip().splitlines():
        addr, rest = line.split(":", 1)
        parts = rest.strip().split(None, 1)
        rows.append((int(addr, 16), parts[0], parts[1] if len(parts) > 1 else ""))
    return rows


# A loop whose compiler placed an exit block inside it (the shape of the nearest resampler row), a
# jump back that closes no loop (the shape of a reversed row's short path) and tail calls that an
# object file shows at address 0, the function's own start.
ROTATED = listing("""
0: cmp w2, #0x7
4: b.ls 2c <f+0x2c>
8: ld1 {v0.s}[1], [x10]
c: cmp w2, w16
10: b.cs 20 <f+0x20>
14: str q0, [x4]
18: ldp x29, x30, [sp], #16
1c: b 0 <g>
20: str q0, [x4, w13, uxtw]
24: str d3, [x4, x8]
28: b 8 <f+0x8>
2c: b 0 <g>
30: mov x5, x3
34: b 20 <f+0x20>
""")


# A reversed row's shape: 64 bytes a pass (skipped when the row is shorter), then 16 a pass, then the
# rest through the scalar kernel g by a tail call; g writes a byte a pass.
ROW = listing("""
0: cmp w2, #0x3f
4: b.le 28 <f+0x28>
8: ldr q0, [x0]
c: stp q0, q0, [x1]
10: stp q0, q0, [x1, #32]
14: add x1, x1, #0x40
18: subs w2, w2, #0x40
1c: cmp w2, #0x3f
20: b.gt 8 <f+0x8>
24: nop
28: cmp w2, #0xf
2c: b.le 40 <f+0x40>
30: str q0, [x1], #16
34: sub w2, w2, #0x10
38: cmp w2, #0xf
3c: b.gt 30 <f+0x30>
40: b 0 <g>
""")
SCALAR = listing("""
0: cmp w2, #0x0
4: b.le 14 <g+0x14>
8: strb w3, [x1], #1
c: subs w2, w2, #0x1
10: b.ne 8 <g+0x8>
14: ret
""", "g")


class WholeCallTest(unittest.TestCase):
    def test_trips_path_and_tail_follow_the_call_size(self):
        mca._disasm_cache["row"] = {"f": ROW, "g": SCALAR}
        # (units, instructions): set-up and exit path, 7 a 64-byte pass, 4 a 16-byte pass, and g's
        # path (3) plus 3 a byte for what is left.
        cases = [
            (80, 6 + 7 + 4 + 3),  # one pass of each loop, nothing left for g
            (32, 5 + 2 * 4 + 3),  # too short for the 64-byte loop: its guard jumps over it
            (37, 5 + 2 * 4 + 3 + 5 * 3),  # 5 bytes through the scalar kernel
            (0, 5 + 3),
        ]
        for units, want in cases:
            with self.subTest(units=units):
                got = mca.whole_call("row", ROW, units, 1, False, [])
                self.assertEqual(got["instructions"], want)
                self.assertEqual(got["external"], [])

    def test_each_outer_pass_adds_the_outer_loops_own_instructions(self):
        # Rows of tiles: the outer loop's counter and test around 16 bytes a pass.
        nest = listing("""
0: mov w5, #0x0
4: mov w6, #0x0
8: str q0, [x1], #16
c: add w6, w6, #0x1
10: cmp w6, w2
14: b.lt 8 <f+0x8>
18: add w5, w5, #0x1
1c: cmp w5, w3
20: b.lt 4 <f+0x4>
24: ret
""")
        mca._disasm_cache["nest"] = {"f": nest}
        # 6 on the path, 4 passes of the inner loop (4 each), 4 of the outer loop's own a further pass.
        for outer, want in ((None, 6 + 16), (1, 6 + 16), (3, 6 + 16 + 2 * 4)):
            with self.subTest(outer=outer):
                got = mca.whole_call("nest", nest, 64, 1, False, [], main=2, outer=outer)
                self.assertEqual(got["instructions"], want)

    def test_a_call_out_of_the_binary_is_named(self):
        mca._disasm_cache["row-only"] = {"f": ROW}
        self.assertEqual(mca.whole_call("row-only", ROW, 16, 1, False, [])["external"], ["g"])

    def test_qemu_counts_a_call_until_it_returns_to_the_probe(self):
        exe, lib = (0x400000, 0x401000), (0x7000, 0x8000)
        blocks = [(0x400100, 5), (0x7000, 10), (0x7010, 4), (0x9000, 6), (0x7020, 2), (0x400200, 3),
                  (0x7010, 8), (0x7000, 10), (0x400300, 1)]
        # The block at 0x7010 after the return is outside any call (another function of the library).
        self.assertEqual(mca.whole_call_counts(blocks, 0x7000, lib, exe), (10 + 4 + 2 + 10, 6))


class AssemblerTextTest(unittest.TestCase):
    def test_branch_and_address_operands_become_the_loop_label(self):
        cases = [
            ("b.ne", "3b0c0 <ovra::ReverseRow1Neon(unsigned char const*, unsigned char*, int)+0x8c>", "b.ne\t.Lloop"),
            # A template's name holds '>' before the operand's end.
            ("adrp", "x4, f0000 <void ovra::Rows24<true>(float const*, std::vector<float> const&)+0xdf8>",
             "adrp\tx4, .Lloop"),
            ("ldr", "q0, [x6, #3520]", "ldr\tq0, [x6, #3520]"),
        ]
        for mn, ops, want in cases:
            with self.subTest(ops=ops):
                self.assertEqual(mca.to_asm([(0, mn, ops)]).splitlines()[1].strip(), want)

    def test_a_function_is_found_beside_its_plt_stub(self):
        real, stub = mca.Code("ovra::f(int)"), mca.Code("ovra::f(int)@plt")
        mca._disasm_cache["with-plt"] = {"ovra::f(int)": real, "ovra::f(int)@plt": stub}
        self.assertIs(mca.find_function("with-plt", "ovra::f"), real)


class LoopFinderTest(unittest.TestCase):
    def test_exit_blocks_inside_a_loop_are_not_modelled(self):
        found = mca.loops(ROTATED)
        self.assertEqual(found, [(2, 10)])  # 34 -> 20 cannot come back to 34: no loop
        body = [ROTATED[i][0] for i in mca.on_cycle(ROTATED, *found[0])]
        self.assertEqual(body, [0x8, 0xC, 0x10, 0x20, 0x24, 0x28])
        self.assertEqual(mca.body_bytes([ROTATED[i] for i in mca.on_cycle(ROTATED, 2, 10)], store=True), 24)

    def test_output_bytes_of_stores(self):
        cases = [
            ("st3", "{v4.16b-v6.16b}, [x3], #48", 48),
            ("st1", "{v0.16b, v1.16b}, [x1], #32", 32),
            ("st3", "{v16.8b-v18.8b}, [x5]", 24),
            ("st1", "{v0.s}[1], [x0]", 4),
            ("stp", "q1, q4, [x4, #32]", 32),
            ("str", "d2, [x4, #16]", 8),
            ("strb", "w3, [x1], #1", 1),
            ("str", "q9, [sp, #592]", 0),  # a spill
            ("ld1", "{v0.16b}, [x0]", 0),
        ]
        for mn, ops, want in cases:
            with self.subTest(mn=mn, ops=ops):
                self.assertEqual(mca.access_bytes(mn, ops, store=True), want)

    def test_a_kernel_without_its_loop_is_an_error(self):
        k = mca.Kernel("probe", "unused", "f", 3, ["st3"])
        mca._disasm_cache["unused"] = {"f": ROTATED}
        with self.assertRaisesRegex(mca.ModelError, "no inner loop of f holds st3"):
            k.body()
        with self.assertRaisesRegex(mca.ModelError, "function g not found"):
            mca.Kernel("probe", "unused", "g", 3).body()


if __name__ == "__main__":
    unittest.main()
