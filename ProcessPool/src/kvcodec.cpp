/*
 * kvcodec.cpp - the key/value message format's byte logic (see kvcodec.h).
 */
#include "kvcodec.h"

#include <stdint.h>
#include <string.h>

namespace {

/* Value decoding: the byte each input byte stands for ('_' a space), and
 * which bytes are hex digits with their values (0xFF: not a digit). */
struct decode_tables {
    unsigned char out[256];
    unsigned char hex[256];
    constexpr decode_tables() : out(), hex()
    {
        for (int b = 0; b < 256; b++) {
            out[b] = b == '_' ? ' ' : (unsigned char)b;
            hex[b] = b >= '0' && b <= '9' ? b - '0'
                   : b >= 'a' && b <= 'f' ? b - 'a' + 10
                   : b >= 'A' && b <= 'F' ? b - 'A' + 10
                   : 0xFF;
        }
    }
};

constexpr decode_tables dec;

/* The '=' at p[i]: an escape needs both digits inside the value field; a
 * malformed one stands for itself.  Writes one byte at out; returns how
 * many input bytes it took. */
inline size_t decode_equals(const unsigned char *p, size_t i, size_t len, char *out)
{
    if (len - i >= 3) {
        unsigned hi = dec.hex[p[i + 1]], lo = dec.hex[p[i + 2]];
        if ((hi | lo) < 16) {   /* both are digits */
            *out = (char)(hi << 4 | lo);
            return 3;
        }
    }
    *out = '=';
    return 1;
}

#if KV_SSE2
/* Stores the 16 bytes at p at out with every '_' turned into a space;
 * returns the mask of their '=' bytes. */
inline unsigned flip_block(const unsigned char *p, char *out)
{
    __m128i v = _mm_loadu_si128((const __m128i *)p);
    v = _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')),
                                       _mm_set1_epi8('_' ^ ' ')));
    _mm_storeu_si128((__m128i *)out, v);
    return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
}
#else
/* 0x80 in exactly the bytes of x that are zero (no borrow runs from one
 * byte into the next, unlike the shorter test for "any byte zero"). */
inline uint64_t zero_bytes(uint64_t x)
{
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & low7) + low7) | x | low7);
}

/* Index of the first byte (in memory order) flagged in a zero_bytes mask. */
inline unsigned first_flagged(uint64_t m)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return (unsigned)__builtin_clzll(m) / 8;
#else
    return (unsigned)__builtin_ctzll(m) / 8;
#endif
}
const uint64_t ones = 0x0101010101010101ull;
#endif

} // namespace

size_t kv_decode_value(const char *enc, size_t len, char *out, bool slack)
{
    const unsigned char *p = (const unsigned char *)enc;
    size_t i = 0, o = 0;

    /* Whole blocks: every '_' in the block turned into a space, the block
     * stored, and as many of its bytes kept as come before its first '='
     * (the escape is then decoded on its own and the next block starts
     * after it).  Decoding never grows, so o <= i, and a block store at o
     * stays inside out whenever the load at i stays inside enc. */
#if KV_SSE2
    while (len - i >= 16) {
        unsigned m = flip_block(p + i, out + o);
        if (!m) {
            i += 16;
            o += 16;
            continue;
        }
        unsigned k = (unsigned)__builtin_ctz(m);
        i += k;
        o += k;
        i += decode_equals(p, i, len, out + o);
        o++;
    }
    /* The last bytes, fewer than 16, as one more block whose '=' mask is
     * cut to them; what it stores past them lies in the caller's slack. */
    if (slack) {
        while (i < len) {
            unsigned r = (unsigned)(len - i);
            unsigned m = flip_block(p + i, out + o) & ((1u << r) - 1);
            if (!m)
                return o + r;
            unsigned k = (unsigned)__builtin_ctz(m);
            i += k;
            o += k;
            i += decode_equals(p, i, len, out + o);
            o++;
        }
        return o;
    }
#else
    const uint64_t under = ones * '_', equals = ones * '=';
    while (len - i >= 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        w ^= (zero_bytes(w ^ under) >> 7) * ('_' ^ ' ');
        memcpy(out + o, &w, 8);
        uint64_t m = zero_bytes(w ^ equals);
        if (!m) {
            i += 8;
            o += 8;
            continue;
        }
        unsigned k = first_flagged(m);
        i += k;
        o += k;
        i += decode_equals(p, i, len, out + o);
        o++;
    }
    (void)slack;
#endif
    while (i < len) {
        unsigned char b = p[i];
        if (b == '=') {
            i += decode_equals(p, i, len, out + o);
        } else {
            out[o] = (char)dec.out[b];
            i++;
        }
        o++;
    }
    return o;
}
