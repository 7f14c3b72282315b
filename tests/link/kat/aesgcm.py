# Minimal AES (FIPS 197) and GCM (SP 800-38D) in pure Python, standard library only.
def _xt(a): return ((a << 1) ^ 0x1B) & 0xFF if a & 0x80 else a << 1
def _mul(a, b):
    r = 0
    while b:
        if b & 1: r ^= a
        a = _xt(a); b >>= 1
    return r
SBOX = []
for x in range(256):
    # multiplicative inverse in GF(2^8)
    inv = 0
    if x:
        for y in range(1, 256):
            if _mul(x, y) == 1: inv = y; break
    s = inv
    for i in range(1, 5):
        s ^= ((inv << i) | (inv >> (8 - i))) & 0xFF
    SBOX.append(s ^ 0x63)

def expand(key):
    nk = len(key) // 4; nr = nk + 6
    w = [list(key[4*i:4*i+4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4 * (nr + 1)):
        t = list(w[i-1])
        if i % nk == 0:
            t = t[1:] + t[:1]; t = [SBOX[b] for b in t]; t[0] ^= rcon; rcon = _xt(rcon)
        elif nk > 6 and i % nk == 4:
            t = [SBOX[b] for b in t]
        w.append([w[i-nk][j] ^ t[j] for j in range(4)])
    return [sum(w[4*r:4*r+4], []) for r in range(nr + 1)]

def encrypt_block(rk, block):
    s = [b ^ k for b, k in zip(block, rk[0])]
    nr = len(rk) - 1
    for r in range(1, nr + 1):
        s = [SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]  # shift rows (column-major state)
        if r != nr:
            t = []
            for c in range(4):
                a = s[4*c:4*c+4]
                t += [_mul(a[0],2)^_mul(a[1],3)^a[2]^a[3], a[0]^_mul(a[1],2)^_mul(a[2],3)^a[3],
                      a[0]^a[1]^_mul(a[2],2)^_mul(a[3],3), _mul(a[0],3)^a[1]^a[2]^_mul(a[3],2)]
            s = t
        s = [b ^ k for b, k in zip(s, rk[r])]
    return bytes(s)

def _gmul(x, y):
    R = 0xE1 << 120; z = 0; v = y
    for i in range(127, -1, -1):
        if (x >> i) & 1: z ^= v
        v = (v >> 1) ^ R if v & 1 else v >> 1
    return z

def _ghash(h, data):
    y = 0
    for i in range(0, len(data), 16):
        blk = data[i:i+16].ljust(16, b'\0')
        y = _gmul(y ^ int.from_bytes(blk, 'big'), h)
    return y

def gcm_encrypt(key, iv, pt, aad=b''):
    rk = expand(key)
    h = int.from_bytes(encrypt_block(rk, bytes(16)), 'big')
    j0 = iv + b'\0\0\0\1'
    ct = bytearray()
    ctr = int.from_bytes(j0, 'big')
    for i in range(0, len(pt), 16):
        ctr = (ctr & ~0xFFFFFFFF) | ((ctr + 1) & 0xFFFFFFFF)
        ks = encrypt_block(rk, ctr.to_bytes(16, 'big'))
        ct += bytes(a ^ b for a, b in zip(pt[i:i+16], ks))
    pad = lambda b: b + b'\0' * (-len(b) % 16)
    s = _ghash(h, pad(aad) + pad(bytes(ct)) + (8*len(aad)).to_bytes(8,'big') + (8*len(ct)).to_bytes(8,'big'))
    tag = (s ^ int.from_bytes(encrypt_block(rk, j0), 'big')).to_bytes(16, 'big')
    return bytes(ct), tag

if __name__ == '__main__':
    # Self-check against FIPS 197 (appendix C) and the GCM specification's test case 14.
    h = bytes.fromhex
    assert encrypt_block(expand(h('000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f')),
                         h('00112233445566778899aabbccddeeff')).hex() == '8ea2b7ca516745bfeafc49904b496089'
    c, t = gcm_encrypt(bytes(32), bytes(12), bytes(16))
    assert (c.hex(), t.hex()) == ('cea7403d4d606b6e074ec5d3baf39d18', 'd0d1c8a799996bf0265b98b5d48ab919')
    print('ok')
