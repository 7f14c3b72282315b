# Recomputes the known answers pasted into the tests under tests/link/: run "python3 vectors.py".
# The ECDH pair was made with "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
# and agreed with "openssl pkeyutl -derive"; the link uses that X coordinate reversed (little-endian,
# as the platform's "TRUNCATE" key derivation gives it). Everything else uses only the standard library.
# Known answers for the control link, computed with Python's hmac/hashlib/base64,
# the pure-Python AES-GCM in aesgcm.py and an ECDH pair made with the openssl CLI.
import hmac, hashlib, base64
from aesgcm import gcm_encrypt
h = bytes.fromhex
def H(key, *parts): return hmac.new(key, b''.join(parts), hashlib.sha256).digest()
S, R, U, C = b'S', b'R', b'U', b'C'
L = dict(auth=b'qvl-auth', status=b'qvl-status', srt=b'qvl-srt', kid=b'qvl-kid', srtpw=b'qvl-srtpw1',
         mac3=b'qvl-auth3', mac4=b'qvl-auth4', upg=b'qvl-upgrade-min-4', master=b'qvl-v4-master1',
         sess=b'qvl-v4-sess', dirkey=b'qvl-v4-dirkey', ad4=b'qvl-e4a', ad3=b'qvl-e3a',
         fk3=b'qvl-v3-frame-k', ratchet=b'qvl-v4-ratchet')
secret = bytes(range(32))
auth, status, srt = H(secret, L['auth']), H(secret, L['status']), H(secret, L['srt'])
kid = H(secret, L['kid']).hex()[:16]
srtpw = H(srt, L['srtpw']).hex()[:32]
print('auth', auth.hex()); print('status', status.hex()); print('srt', srt.hex()); print('kid', kid); print('srtpw', srtpw)

nr = bytes(range(0xa0, 0xb0)); ns = bytes(range(0xb0, 0xc0))
# openssl-made pair: receiver (er) and sender (es)
d_rx = 'dc7c9b103dbc2d7f9a04c2de099d7a06276c3e4bf17581d39c52f2835b33ec83'
er = h('d2428aced4bb93104ff3bcfa8394da5e9b02124e01360c3fc75e60312b80704adccdd99d1ce4f06b0967f4c17bdeed582760a46775c6291c4df8dfcbde070ac0')
d_tx = '42f9fca0c1f776b3716613d37fdf35e581c20f1ac419738aa734908e303f8281'
es = h('de1004896752529606aca9db0d674d31f19ec952a417cc97d286ff3a14c89ace50e5a487473ffe0cab26d71018aa88ad5d6254a8af4289f650e469b2df73bdfd')
shared_be = h('7a4982a503e936551fa2f5dbf83a0f717e2eb6bd5e38d7de237731a2752e57e7')  # openssl pkeyutl -derive
shared = shared_be[::-1]
print('shared', shared.hex())
for v in (2, 3, 4):
    tail = {2: b'', 3: L['mac3'], 4: er + es + L['mac4']}[v]
    print('mac%d_S' % v, H(auth, S, nr, ns, tail).hex())
    print('mac%d_R' % v, H(auth, R, nr, ns, tail).hex())
print('upgrade', H(auth, U, nr, ns, L['upg']).hex())
sk23 = H(status, nr, ns); print('sk23', sk23.hex())
master = H(status, L['master'], shared, nr, ns, er, es)
sk4 = H(master, L['sess']); print('sk4', sk4.hex())
dirS = H(master, L['dirkey'], C, S); dirR = H(master, L['dirkey'], C, R)
print('dirS', dirS.hex()); print('dirR', dirR.hex())

def be64(n): return n.to_bytes(8, 'big')
# version 2: {"t":"x","a":1} with send counter 4, sealed by S with the v2/v3 session key
body = b'{"t":"x","n":5,"a":1'
print('v2line', (body + b',"mac":"' + H(sk23, S, body).hex().encode() + b'"}').decode())
# version 3: frame 1 sealed by S
fk = H(sk23, L['fk3'])
pt3 = b'{"t":"status","a":1}'
ct, tag = gcm_encrypt(fk, S + b'\0\0\0' + be64(1), pt3, L['ad3'])
print('v3line', '{"t":"e","n":1,"d":"%s"}' % base64.b64encode(ct + tag).decode())
# version 4: frames sealed by S (send direction of the Gaming PC) and by R
def v4line(key, role, n, pt):
    ct, tag = gcm_encrypt(key, role + C + b'\0\0' + be64(n), pt, L['ad4'] + C + be64(n))
    return '{"t":"e4","n":%d,"d":"%s"}' % (n, base64.b64encode(ct + tag).decode())
def ratchet(k): return H(k, L['ratchet'])
pt4 = b'{"t":"ping","seq":1}'
print('v4S1', v4line(dirS, S, 1, pt4))
print('v4R1', v4line(dirR, R, 1, pt4))
print('v4S4096', v4line(dirS, S, 4096, b'{"t":"ping","seq":4096}'))
print('v4S4097', v4line(ratchet(dirS), S, 4097, b'{"t":"ping","seq":4097}'))
print('v4R8193', v4line(ratchet(ratchet(dirR)), R, 8193, b'{"t":"ping","seq":8193}'))
