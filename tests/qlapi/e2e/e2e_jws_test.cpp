// Compact JSON Web Signatures through the library against a real qlhsmd: the published RFC 7515
// A.2 and RFC 7520 4.1 examples reproduced with their keys imported, every algorithm checked by a
// script using only Python's standard library (and openssl for ES256), JWS made by that script
// checked by the HSM, the refusals with their codes, and the qlutil commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "hsm_fixture.h"
#include "library_session.h"
#include "qlapi.h"

namespace {

namespace fs = std::filesystem;

// RFC 7515 A.2: its RSA key's primes, header, payload and the whole compact JWS.
constexpr const char *kA2P =
    "4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH_5IB3jw3bcxGn6QLvnEtfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw_Py5PJd"
    "TJNPY8cQn7ouZ2KKDcmnPGBY5t7yLc1QlQ5xHdwW1VhvKn-nXqhJTBgIPgtldC-KDV5z-y2XDwGUc";
constexpr const char *kA2Q =
    "uQPEfgmVtjL0Uyyx88GZFF1fOunH3-7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYsp1ZSe7zFYHj7C6ul7TjeLQeZD_"
    "YwD66t62wDmpe_HlB-TnBA-njbglfIsRLtXlnDzQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdc";
constexpr const char *kA2Payload =
    "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
constexpr const char *kA2Jws =
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcG"
    "xlLmNvbS9pc19yb290Ijp0cnVlfQ.cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj"
    "5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZ"
    "LgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC"
    "-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVm"
    "tVrBp0igcN_IoypGlUPQGe77Rw";

// RFC 7520 3.4 (its key's primes) and 4.1 (RS256 over the section 4 payload).
constexpr const char *kC41P =
    "3Slxg_DwTXJcb6095RoXygQCAZ5RnAvZlno1yhHtnUex_fp7AZ_9nRaO7HX_-SFfGQeutao2TDjDAWU4Vupk8rw9JR0AzZ"
    "0N2fvuIAmr_WCsmGpeNqQnev1T7IyEsnh8UMt-n5CafhkikzhEsrmndH6LxOrvRJlsPp6Zv8bUq0k";
constexpr const char *kC41Q =
    "uKE2dh-cTf6ERF4k4e_jy78GfPYUIaUyoSSJuBzp3Cubk3OCqs6grT8bR_cu0Dm1MZwWmtdqDyI95HrUeq3MP15vMMON8l"
    "HTeZu2lmKvwqW7anV5UzhM1iZ7z4yMkuUwFWoBvyY898EXvRD-hdqRxHlSqAZ192zB3pVFJ0s7pFc";
constexpr const char *kC41Header = "{\"alg\":\"RS256\",\"kid\":\"bilbo.baggins@hobbiton.example\"}";
constexpr const char *kC41Payload =
    "It\xe2\x80\x99s a dangerous business, Frodo, going out your door. You step onto the road, and "
    "if you don't keep your feet, there\xe2\x80\x99s no knowing where you might be swept off to.";
constexpr const char *kC41Jws =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9."
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250by"
    "B0aGUgcm9hZCwgYW5kIGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcm"
    "UgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4."
    "MRjdkly7_-oTPTS3AXP41iQIGKa80A0ZmTuV5MEaHoxnW2e5CZ5NlKtainoFmKZopdHM1O2U4mwzJdQx996ivp83xuglII"
    "7PNDi84wnB-BDkoBwA78185hX-Es4JIwmDLJK3lfWRa-XtL0RnltuYv746iYTh_qHRD68BNt1uSNCrUCTJDt5aAE6x8w"
    "W1Kt9eRo4QPocSadnHXFxnt8Is9UzpERV0ePPQdLuW3IS_de3xyIrDaLGdjluPxUAhb6L2aXic1U12podGU0KLUQSE_o"
    "I-ZnmKJ3F4uOZDnd6QZWJushZ41Axf_fcIe8u9ipH84ogoree7vjbU5y18kDquDg";

constexpr const char *kPayload =
    "{\"txid\":\"E1111111120260101000000000000001\",\"valor\":\"10.00\"}";

// A test CA with an RSA signer, a revoked RSA signer and a P-256 signer, a CRL naming the revoked
// one; the RFC keys (PEM built by jws.py) with self-signed certificates. Each as a PKCS#12.
constexpr const char *kMakeIdentities = R"(set -e
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=jwstest-CA \
  -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
n=16
for c in rsa revoked; do
  openssl req -newkey rsa:2048 -nodes -keyout $c.key -out $c.csr -subj /CN=$c
  openssl x509 -req -in $c.csr -CA ca.pem -CAkey ca.key -set_serial $n -days 30 -out $c.pem
  n=$((n+16))
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key -out ec.csr \
  -subj /CN=ec
openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -set_serial 64 -days 30 -out ec.pem
for c in a2 c41; do
  openssl req -x509 -key $c.key -subj /CN=$c -days 30 -out $c.pem
done
for c in rsa revoked ec a2 c41; do
  openssl pkcs12 -export -inkey $c.key -in $c.pem -passout pass:pw -out $c.p12
done
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\n' > ca.cnf
printf 'default_md=sha256\ndefault_crl_days=30\n' >> ca.cnf
touch index.txt; echo 01 > crlnumber
openssl ca -config ca.cnf -revoke revoked.pem -keyfile ca.key -cert ca.pem
openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem
)";

// Python's standard library (openssl only prints key numbers and checks ECDSA):
//   rsakey P Q OUT      the PKCS#1 PEM of the RSA key with those primes (base64url), e = 65537
//   verify JWS CERT [PAYLOAD]   checks x5c (when present) is CERT and the signature: RS256 by
//                       RFC 8017 9.2 with pow, PS256 by EMSA-PSS-VERIFY (MGF1-SHA-256, salt 32),
//                       ES256 by openssl dgst over r||s made DER; PAYLOAD for a detached JWS
//   sign KEY CERT PAYLOAD   prints an RS256 JWS with x5c = [CERT], signed with pow
constexpr const char *kJwsPy = R"(import base64, hashlib, json, re, subprocess, sys, textwrap
def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()
def ub64u(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
def run(*a): return subprocess.run(a, capture_output=True, check=True).stdout
def der_len(n): return bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, 'big')
def der_int(v):
    b = v.to_bytes(max(1, (v.bit_length() + 7) // 8), 'big')
    if b[0] & 0x80: b = b'\0' + b
    return b'\x02' + der_len(len(b)) + b
def der_seq(items): body = b''.join(items); return b'\x30' + der_len(len(body)) + body
def cert_der(cert): return run('openssl', 'x509', '-in', cert, '-outform', 'DER')
def modulus(cert): return int(run('openssl', 'x509', '-in', cert, '-noout', '-modulus').decode().split('=')[1], 16)
DIGEST_INFO = bytes.fromhex('3031300d060960864801650304020105000420')
def pkcs1_v15(h, k): t = DIGEST_INFO + h; return b'\0\1' + b'\xff' * (k - len(t) - 3) + b'\0' + t
def mgf1(seed, n):
    out = b''
    for c in range((n + 31) // 32): out += hashlib.sha256(seed + c.to_bytes(4, 'big')).digest()
    return out[:n]
def pss_ok(m_hash, em_int, mod_bits):
    em_bits = mod_bits - 1; em_len = (em_bits + 7) // 8
    em = em_int.to_bytes(em_len, 'big')
    if em[-1] != 0xbc: return False
    masked, h = em[:em_len - 33], em[em_len - 33:-1]
    top = 8 * em_len - em_bits
    if masked[0] >> (8 - top): return False
    db = bytearray(x ^ y for x, y in zip(masked, mgf1(h, em_len - 33)))
    db[0] &= 0xff >> top
    ps = em_len - 32 - 32 - 2
    if any(db[:ps]) or db[ps] != 1: return False
    return hashlib.sha256(b'\0' * 8 + m_hash + bytes(db[-32:])).digest() == h
cmd = sys.argv[1]
if cmd == 'rsakey':
    p, q = (int.from_bytes(ub64u(x), 'big') for x in sys.argv[2:4]); e = 65537
    n = p * q; d = pow(e, -1, (p - 1) * (q - 1))
    der = der_seq([der_int(v) for v in (0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p))])
    text = '\n'.join(textwrap.wrap(base64.b64encode(der).decode(), 64)) + '\n'
    open(sys.argv[4], 'w').write('-----BEGIN RSA PRIVATE KEY-----\n' + text + '-----END RSA PRIVATE KEY-----\n')
elif cmd == 'verify':
    jws = open(sys.argv[2]).read().strip(); cert = sys.argv[3]
    head, body, sig = jws.split('.')
    if len(sys.argv) > 4:
        if body: sys.exit('not detached')
        body = b64u(open(sys.argv[4], 'rb').read())
    header = json.loads(ub64u(head))
    if 'x5c' in header and base64.b64decode(header['x5c'][0], validate=True) != cert_der(cert):
        sys.exit('x5c is not the signer')
    signing_input = (head + '.' + body).encode(); s = ub64u(sig); h = hashlib.sha256(signing_input).digest()
    alg = header['alg']
    if alg in ('RS256', 'PS256'):
        n = modulus(cert); m = pow(int.from_bytes(s, 'big'), 65537, n); k = (n.bit_length() + 7) // 8
        ok = m.to_bytes(k, 'big') == pkcs1_v15(h, k) if alg == 'RS256' else pss_ok(h, m, n.bit_length())
        sys.exit(0 if ok else alg + ' does not verify')
    if alg != 'ES256' or len(s) != 64: sys.exit('bad ES256 value')
    open('es.der', 'wb').write(der_seq([der_int(int.from_bytes(s[:32], 'big')), der_int(int.from_bytes(s[32:], 'big'))]))
    open('es.in', 'wb').write(signing_input)
    open('es.pub', 'wb').write(run('openssl', 'x509', '-in', cert, '-pubkey', '-noout'))
    run('openssl', 'dgst', '-sha256', '-verify', 'es.pub', '-signature', 'es.der', 'es.in')
elif cmd == 'sign':
    text = run('openssl', 'rsa', '-in', sys.argv[2], '-noout', '-text').decode()
    d = int(re.search(r'privateExponent:\s*\n((?:\s+[0-9a-f:]+\n)+)', text).group(1).replace(':', '').replace(' ', '').replace('\n', ''), 16)
    cert = sys.argv[3]; n = modulus(cert); k = (n.bit_length() + 7) // 8
    header = json.dumps({'alg': 'RS256', 'x5c': [base64.b64encode(cert_der(cert)).decode()]}).encode()
    signing_input = b64u(header) + '.' + b64u(open(sys.argv[4], 'rb').read())
    em = pkcs1_v15(hashlib.sha256(signing_input.encode()).digest(), k)
    print(signing_input + '.' + b64u(pow(int.from_bytes(em, 'big'), d, n).to_bytes(k, 'big')))
)";

std::string Unique(const std::string &what) {
  return "jws_" + what + "_" + std::to_string(getpid());
}

class Jws : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ql_jws_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    Write("jws.py", kJwsPy);
    Write("mk.sh", kMakeIdentities);
    ASSERT_EQ(Sh(std::string("/usr/bin/python3 jws.py rsakey ") + kA2P + " " + kA2Q +
                 " a2.key && /usr/bin/python3 jws.py rsakey " + kC41P + " " + kC41Q +
                 " c41.key && sh mk.sh"),
              0);
    qltest::OpenedSession s;
    for (const char *who : {"rsa", "revoked", "ec", "a2", "c41"}) {
      const std::string key = Unique(who), cert = key + "_cert";
      ASSERT_EQ(QImportPKCS12(s.get(), Path(std::string(who) + ".p12").c_str(), "pw", key.c_str(),
                              cert.c_str(), 0),
                0);
      // a2 keeps no association: x5c cannot be made for it.
      if (std::strcmp(who, "a2") != 0) {
        ASSERT_EQ(QAssociatePKCS11Key(s.get(), key.c_str(), cert.c_str(), 0), 0);
      }
    }
    ASSERT_EQ(
        QWriteFile(s.get(), Path("ca.pem").c_str(), Unique("chain").c_str(), QL_WRITE_FILE_TYPED),
        0);
    ASSERT_EQ(
        QWriteFile(s.get(), Path("crl.pem").c_str(), Unique("crl").c_str(), QL_WRITE_FILE_TYPED),
        0);
  }
  static void TearDownTestSuite() {
    qltest::OpenedSession s;
    for (const char *name : {"rsa", "revoked", "ec", "a2", "c41", "chain", "crl"}) {
      QRemoveObj(s.get(), Unique(name).c_str());
      QRemoveObj(s.get(), (Unique(name) + "_cert").c_str());
    }
    fs::remove_all(dir_);
  }

  static std::string Path(const std::string &name) { return (dir_ / name).string(); }
  static int Sh(const std::string &command) {
    const std::string line = "cd '" + dir_.string() + "' && (" + command + ") >/dev/null 2>&1";
    return std::system(line.c_str());
  }
  static void Write(const std::string &name, const std::string &data) {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  static std::string Read(const std::string &name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // QPIXJWSSign with the key of `who`; the JWS, or "" with the code in *rc.
  static std::string Sign(HSESSIONCTX session, const std::string &key, const std::string &header,
                          const std::string &payload, uint32_t flags, int *rc = nullptr) {
    char *out = nullptr;
    uint32_t len = 0;
    const int code = QPIXJWSSign(session, key.c_str(), header.c_str(),
                                 reinterpret_cast<const unsigned char *>(payload.data()),
                                 static_cast<uint32_t>(payload.size()), &out, &len, flags);
    if (rc != nullptr) *rc = code;
    std::string jws;
    if (code == 0) {
      EXPECT_EQ(std::strlen(out), len);
      jws.assign(out, len);
    }
    QFree(out);
    return jws;
  }
  std::string Sign(const char *who, const std::string &header, uint32_t flags = QL_JWS_ADD_X5C,
                   const std::string &payload = kPayload) const {
    return Sign(s(), Unique(who), header, payload, flags);
  }
  int Check(const std::string &jws, bool crl = false, HSESSIONCTX session = nullptr,
            const std::string &owner = "") const {
    const std::string chain = owner + Unique("chain"), crl_name = owner + Unique("crl");
    return QPIXJWSCheck(session ? session : s(), chain.c_str(), crl ? crl_name.c_str() : nullptr,
                        jws.c_str(), static_cast<uint32_t>(jws.size()), 0);
  }

  HSESSIONCTX s() const { return session_.get(); }

  qltest::OpenedSession session_;
  static fs::path dir_;
};

fs::path Jws::dir_;

std::string Base64Url(const std::string &data) {
  std::vector<char> text(4 * ((data.size() + 2) / 3) + 1);
  auto len = static_cast<uint32_t>(text.size());
  EXPECT_EQ(QByteArray2Base64(data.data(), static_cast<uint32_t>(data.size()), text.data(), &len),
            0);
  std::string out(text.data(), len);
  out.erase(out.find_last_not_of('=') + 1);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string WithPayload(const std::string &detached, const std::string &encoded) {
  const size_t at = detached.find("..");
  return detached.substr(0, at + 1) + encoded + detached.substr(at + 1);
}

TEST_F(Jws, PublishedExamplesReproducedByteForByte) {
  EXPECT_EQ(Sign("a2", "{\"alg\":\"RS256\"}", 0, kA2Payload), kA2Jws);
  EXPECT_EQ(Sign("c41", kC41Header, 0, kC41Payload), kC41Jws);
  // Detached (RFC 7515 Appendix F): the same header and signature, no payload part.
  const std::string detached = Sign("c41", kC41Header, QL_JWS_DETACHED, kC41Payload);
  const std::string whole(kC41Jws);
  const size_t first = whole.find('.'), last = whole.rfind('.');
  EXPECT_EQ(detached, whole.substr(0, first + 1) + whole.substr(last));
}

TEST_F(Jws, EveryAlgorithmCheckedByAnIndependentScriptAndByTheHsm) {
  Write("payload.json", kPayload);
  const struct {
    const char *who;
    const char *alg;
    uint32_t flags;
  } cases[] = {
      {"rsa", "RS256", QL_JWS_ADD_X5C},
      {"rsa", "PS256", QL_JWS_ADD_X5C},
      {"ec", "ES256", QL_JWS_ADD_X5C},
      {"rsa", "PS256", QL_JWS_ADD_X5C | QL_JWS_DETACHED},
      {"ec", "ES256", QL_JWS_ADD_X5C | QL_JWS_DETACHED},
  };
  for (const auto &c : cases) {
    const bool detached = (c.flags & QL_JWS_DETACHED) != 0;
    SCOPED_TRACE(std::string(c.alg) + (detached ? " detached" : ""));
    const std::string jws =
        Sign(c.who, std::string("{\"alg\":\"") + c.alg + "\",\"typ\":\"JWT\"}", c.flags);
    ASSERT_FALSE(jws.empty());
    EXPECT_EQ(jws.find("..") != std::string::npos, detached) << jws;
    Write("out.jws", jws);
    EXPECT_EQ(Sh(std::string("/usr/bin/python3 jws.py verify out.jws ") + c.who + ".pem" +
                 (detached ? " payload.json" : "")),
              0)
        << jws;
    // The HSM checks a detached JWS with its payload put back.
    EXPECT_EQ(Check(detached ? WithPayload(jws, Base64Url(kPayload)) : jws), 0) << jws;
    if (detached) {
      EXPECT_EQ(Check(jws), QL_ERR_BAD_SIGNATURE) << "checked as an empty payload";
    }
  }
}

TEST_F(Jws, CheckAcceptsAForeignJwsAndRefusesWithItsCode) {
  Write("payload.json", kPayload);
  ASSERT_EQ(Sh("/usr/bin/python3 jws.py sign rsa.key rsa.pem payload.json > foreign.jws"), 0);
  std::string foreign = Read("foreign.jws");
  while (!foreign.empty() && foreign.back() == '\n') foreign.pop_back();
  EXPECT_EQ(Check(foreign), 0) << foreign;
  EXPECT_EQ(Check(foreign, true), 0);

  const std::string ours = Sign("rsa", "{\"alg\":\"RS256\"}");
  ASSERT_FALSE(ours.empty());
  // One changed payload byte: the payload part's first character.
  std::string tampered = ours;
  char &c = tampered[tampered.find('.') + 1];
  c = c == 'e' ? 'f' : 'e';
  EXPECT_EQ(Check(tampered), QL_ERR_BAD_SIGNATURE);
  const std::string by_revoked = Sign("revoked", "{\"alg\":\"RS256\"}");
  EXPECT_EQ(Check(by_revoked), 0);
  EXPECT_EQ(Check(by_revoked, true), QL_ERR_CERT_REVOKED);
  // Signed under a certificate the chain does not lead to.
  EXPECT_EQ(Check(Sign("c41", "{\"alg\":\"RS256\"}")), QL_ERR_CERT_UNTRUSTED);
  EXPECT_EQ(Check(Sign("rsa", "{\"alg\":\"RS256\"}", 0)), QL_ERR_BAD_ARGUMENT) << "no x5c";
  EXPECT_EQ(Check("e30.e30"), QL_ERR_BAD_ARGUMENT);
  EXPECT_EQ(QPIXJWSCheck(s(), Unique("chain").c_str(), nullptr, ours.c_str(),
                         static_cast<uint32_t>(ours.size()), 4),
            QL_ERR_BAD_FLAGS);

  const struct {
    const char *who;
    const char *header;
    uint32_t flags;
    int code;
  } refused[] = {
      {"rsa", "{\"alg\":\"none\"}", 0, QL_ERR_BAD_ALGORITHM},
      {"rsa", "{\"alg\":\"HS256\"}", 0, QL_ERR_BAD_ALGORITHM},
      {"rsa", "{\"alg\":\"ES256\"}", 0, QL_ERR_BAD_KEY_USAGE},
      {"ec", "{\"alg\":\"RS256\"}", 0, QL_ERR_BAD_KEY_USAGE},
      {"rsa", "not json", 0, QL_ERR_BAD_ARGUMENT},
      {"a2", "{\"alg\":\"RS256\"}", QL_JWS_ADD_X5C, QL_ERR_BAD_ARGUMENT},  // no certificate
      {"rsa", "{\"alg\":\"RS256\"}", 4, QL_ERR_BAD_FLAGS},
      {"nokey", "{\"alg\":\"RS256\"}", 0, QL_ERR_OBJ_NOT_FOUND},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.who) + " " + r.header);
    int rc = 0;
    EXPECT_EQ(Sign(s(), Unique(r.who), r.header, kPayload, r.flags, &rc), "");
    EXPECT_EQ(rc, r.code);
  }

  // A user without a use right is refused before anything is looked up.
  const std::string user = Unique("user");
  ASSERT_EQ(qltest::CreateUser(s(), user, "user-pw-1", 0), 0);
  {
    qltest::OpenedSession as(user, "user-pw-1");
    int rc = 0;
    for (const char *who : {"rsa", "nokey"}) {
      Sign(as.get(), "master/" + Unique(who), "{\"alg\":\"RS256\"}", kPayload, 0, &rc);
      EXPECT_EQ(rc, QL_ERR_ACCESS_DENIED) << who;
    }
    EXPECT_EQ(Check(ours, false, as.get(), "master/"), QL_ERR_ACCESS_DENIED);
  }
  EXPECT_EQ(QRemoveUser(s(), user.c_str()), 0);
}

#ifdef QLUTIL_BIN
qltest::CommandResult Qlutil(const std::string &dir, const std::string &args) {
  return qltest::RunCommand(
      qltest::QlutilAsMaster(QLUTIL_BIN, dir, qltest::HsmEnvironment::hsm(), args));
}

TEST_F(Jws, Jobs) {
  const std::string dir = dir_.string();
  Write("payload.json", kPayload);
  for (const char *job :
       {"pix-jws-sign --header {} --payload payload.json",
        "pix-jws-sign -kn k --payload payload.json",
        "pix-jws-sign -kn k --header {} --payload missing.json", "pix-jws-check --jws x.jws",
        "pix-jws-check --chain c", "pix-jws-check --chain c --jws a.b.c -inform hex"}) {
    SCOPED_TRACE(job);
    const qltest::CommandResult r = Qlutil(dir, std::string("-j ") + job);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out.rfind("\r\nDESCRIPTION\r\n", 0), 0u) << r.out;
  }
  const std::string sign =
      "-j pix-jws-sign -kn " + Unique("rsa") + " --header '{\"alg\":\"PS256\"}'";
  const std::string check =
      "-j pix-jws-check --chain " + Unique("chain") + " --crl " + Unique("crl");
  for (const char *flags : {"1", "3"}) {
    SCOPED_TRACE(flags);
    qltest::CommandResult r =
        Qlutil(dir, sign + " --payload payload.json --flags " + flags + " --out out.jws");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(Sh(std::string("/usr/bin/python3 jws.py verify out.jws rsa.pem") +
                 (std::strcmp(flags, "3") == 0 ? " payload.json" : "")),
              0);
    r = Qlutil(dir, check + " --jws out.jws --payload payload.json");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Signature verified."), std::string::npos) << r.out;
  }
  // A payload given as text and the JWS printed; a changed payload is refused. A text too long
  // for the command line (a JWS with x5c) prints the help rather than being cut.
  qltest::CommandResult r = Qlutil(dir, sign + " -inform text --payload '{}' --flags 1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string printed = r.out.substr(0, r.out.find("\r\n"));
  ASSERT_GT(printed.size(), 255u);
  r = Qlutil(dir, check + " -inform text --jws " + printed);
  EXPECT_EQ(r.exit_code, 255) << r.out;
  Write("printed.jws", printed);
  r = Qlutil(dir, check + " --jws printed.jws");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  Write("changed.jws",
        WithPayload(printed.substr(0, printed.find('.') + 1) + printed.substr(printed.rfind('.')),
                    Base64Url("[]")));
  r = Qlutil(dir, check + " --jws changed.jws");
  EXPECT_EQ(r.exit_code, QL_ERR_BAD_SIGNATURE & 0xFF) << r.out;
  EXPECT_NE(r.out.find("Error in QPIXJWSCheck. Err = 5017"), std::string::npos) << r.out;
}

TEST_F(Jws, PerformanceCommandsLeaveNoObjects) {
  const std::vector<std::string> before = qltest::ListObjectNames(qltest::HsmEnvironment::hsm());
  const std::string user_key = " -kn " + Unique("ec") + " --header '{\"alg\":\"ES256\"}'";
  for (const std::string &command :
       {std::string("-p pix-jws-sign -t 2 -i 2"),
        std::string("-p pix-jws-sign -t 1 -i 2 --flags 3"),
        std::string("-p pix-jws-check -t 2 -i 2"),
        std::string("-p pix-jws-check -t 1 -i 2 --flags 2 --payload abc"),
        "-p pix-jws-check -t 1 -i 2 --chain " + Unique("chain") + " --crl " + Unique("crl") +
            user_key}) {
    SCOPED_TRACE(command);
    const qltest::CommandResult r = Qlutil(dir_.string(), command);
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
  EXPECT_EQ(qltest::ListObjectNames(qltest::HsmEnvironment::hsm()), before);
}
#endif

}  // namespace
