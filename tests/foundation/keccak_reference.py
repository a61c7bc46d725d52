#!/usr/bin/env python3
# Reference Keccak written from the permutation's definition, used only to
# derive the expected digests in keccak_test.cpp. It is checked against
# Python's own SHA3-256 (same permutation, FIPS 202 padding) before printing.
import hashlib

def rol(v, n):
    return ((v << n) | (v >> (64 - n))) & 0xFFFFFFFFFFFFFFFF if n else v

def round_constants():
    out, r = [], 1
    for _ in range(24):
        c = 0
        for j in range(7):
            if r & 1:
                c |= 1 << ((1 << j) - 1)
            r = ((r << 1) ^ 0x71) & 0xFF if r & 0x80 else (r << 1)
        out.append(c)
    return out

def rotations():
    rot, x, y = [[0] * 5 for _ in range(5)], 1, 0
    for t in range(24):
        rot[x][y] = ((t + 1) * (t + 2) // 2) % 64
        x, y = y, (2 * x + 3 * y) % 5
    return rot

RC, ROT = round_constants(), rotations()

def f1600(a):  # a[x][y]
    for rc in RC:
        c = [a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4] for x in range(5)]
        d = [c[(x - 1) % 5] ^ rol(c[(x + 1) % 5], 1) for x in range(5)]
        a = [[a[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        b = [[0] * 5 for _ in range(5)]
        for x in range(5):
            for y in range(5):
                b[y][(2 * x + 3 * y) % 5] = rol(a[x][y], ROT[x][y])
        a = [[b[x][y] ^ ((~b[(x + 1) % 5][y]) & b[(x + 2) % 5][y]) for y in range(5)]
             for x in range(5)]
        a[0][0] ^= rc
    return a

def sponge(msg, rate_bytes, first_pad, out_bytes):
    padded = bytearray(msg) + bytes([first_pad])
    while len(padded) % rate_bytes:
        padded.append(0)
    padded[-1] |= 0x80
    a = [[0] * 5 for _ in range(5)]
    for off in range(0, len(padded), rate_bytes):
        block = padded[off:off + rate_bytes]
        for i in range(rate_bytes // 8):
            x, y = i % 5, i // 5
            a[x][y] ^= int.from_bytes(block[8 * i:8 * i + 8], 'little')
        a = f1600(a)
    out = b''.join(a[i % 5][i // 5].to_bytes(8, 'little') for i in range(25))
    return out[:out_bytes]

def keccak256(msg):
    return sponge(msg, 136, 0x01, 32)

for m in [b'', b'abc', bytes(range(135)), bytes(range(136)), b'x' * 300]:
    assert sponge(m, 136, 0x06, 32) == hashlib.sha3_256(m).digest()
assert keccak256(b'').hex() == 'c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470'
assert keccak256(b'abc').hex() == '4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45'

for n in (135, 136, 137, 272):
    print(n, keccak256(bytes(i & 0xFF for i in range(n))).hex())
print('fox', keccak256(b'The quick brown fox jumps over the lazy dog').hex())
print('512 abc', sponge(b'abc', 72, 0x01, 64).hex())
# 12-bit message 0xAB then the bits 0xC (taken at the top of the caller's
# byte 0xC?): the sponge sees byte 0xAB and 4 bits 0b1100, then the pad bit.
print('12 bits', sponge(b'\xab', 136, 0x0C | 0x10, 32).hex())
