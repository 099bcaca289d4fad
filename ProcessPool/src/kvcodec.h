/*
 * kvcodec.h - byte logic of the one-line key/value message format.
 *
 * Knows nothing of Perl: it works on byte ranges and writes into caller
 * buffers whose sizes the caller bounds with the *_max helpers, so the
 * same code serves the module and the fuzz target.
 *
 * Message: pairs "key=value" joined by single spaces.  A value is written
 * as it stands (plain form) unless it starts with '?' or holds a byte
 * 0x00-0x20, '=' or 0x80-0xFF; then it is written as the marker "?q?"
 * followed by the value with ' ' as '_' and '_', '=', controls and high
 * bytes as "=XX" (two upper-case hex digits).
 *
 * The encoder's helpers are inline here: encode_kv calls them once per
 * value, and a call across files cost more than the work on a short one.
 *
 * Vector paths: on targets with SSE2 (every x86-64) the scans and the
 * value decoder work on 16 bytes at a time.  Defining KV_PORTABLE selects
 * the portable code on such targets too, so both paths can be tested and
 * fuzzed on one machine; their output is the same byte for byte.
 */
#ifndef KVCODEC_H
#define KVCODEC_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__) && !defined(KV_PORTABLE)
#define KV_SSE2 1
#include <emmintrin.h>
#else
#define KV_SSE2 0
#endif

#define KV_MARKER     "?q?"
#define KV_MARKER_LEN 3

namespace kv_detail {

/* Byte classes, one table lookup per byte on the scalar paths. */
enum : unsigned char {
    FORCE  = 1,  /* forces the encoded form */
    ESCAPE = 2,  /* written as =XX inside the encoded form */
};

struct byte_classes {
    unsigned char c[256];
    constexpr byte_classes() : c()
    {
        for (int b = 0; b < 256; b++) {
            unsigned char v = 0;
            if (b <= 0x20 || b == '=' || b >= 0x80)
                v |= FORCE;
            if (b < 0x20 || b == '=' || b == '_' || b >= 0x80)
                v |= ESCAPE;
            c[b] = v;
        }
    }
};

inline constexpr byte_classes classes;
inline constexpr char hex_upper[] = "0123456789ABCDEF";

#if KV_SSE2
/* Bytes that force the encoded form: below 0x21 as signed bytes (which
 * takes in 0x80-0xFF, negative as signed), or '='. */
inline unsigned force_mask(__m128i v)
{
    __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x21));
    __m128i eq = _mm_cmpeq_epi8(v, _mm_set1_epi8('='));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(low, eq));
}
#endif

/* Writes the encoded form of one byte; returns the end. */
inline char *put_byte(char *out, unsigned char b)
{
    if (classes.c[b] & ESCAPE) {
        out[0] = '=';
        out[1] = hex_upper[b >> 4];
        out[2] = hex_upper[b & 15];
        return out + 3;
    }
    *out = b == ' ' ? '_' : (char)b;
    return out + 1;
}

} // namespace kv_detail

/* Name of the compiled path, "sse2" or "portable", for tests and reports. */
inline const char *kv_path_name() { return KV_SSE2 ? "sse2" : "portable"; }

/* Does this value need the encoded form?  Stops at the first byte that
 * decides it. */
inline bool kv_needs_encoding(const unsigned char *val, size_t len)
{
    using namespace kv_detail;
    if (len > 0 && val[0] == '?')
        return true;
    size_t i = 0;
#if KV_SSE2
    for (; len - i >= 16; i += 16)
        if (force_mask(_mm_loadu_si128((const __m128i *)(val + i))))
            return true;
#endif
    for (; i < len; i++)
        if (classes.c[val[i]] & FORCE)
            return true;
    return false;
}

/* Upper bound of the encoded form of a value of len bytes, marker
 * included. */
inline size_t kv_encoded_max(size_t len) { return KV_MARKER_LEN + 3 * len; }

/* Writes the marker and the encoded value at out (room for
 * kv_encoded_max(len) bytes); returns the end of what it wrote. */
inline char *kv_put_encoded(char *out, const unsigned char *val, size_t len)
{
    using namespace kv_detail;
    memcpy(out, KV_MARKER, KV_MARKER_LEN);
    out += KV_MARKER_LEN;
    size_t i = 0;
#if KV_SSE2
    /* 16 bytes at a time: spaces become '_' in the register and all 16
     * are stored; when none needs an escape they are final.  Otherwise the
     * bytes before the first escape are, and the rest of the 16 go byte by
     * byte (escapes tend to come in runs: binary data, UTF-8 text).  The
     * store stays inside the bound: after i input bytes at most 3*i are
     * written, and 3*i + 16 <= 3*len while i + 16 <= len. */
    const __m128i space = _mm_set1_epi8(' '), sp_xor = _mm_set1_epi8(' ' ^ '_');
    const __m128i ctl = _mm_set1_epi8(0x20), eq = _mm_set1_epi8('='), under = _mm_set1_epi8('_');
    while (len - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(val + i));
        __m128i esc = _mm_or_si128(_mm_cmplt_epi8(v, ctl),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, eq), _mm_cmpeq_epi8(v, under)));
        __m128i out_v = _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, space), sp_xor));
        _mm_storeu_si128((__m128i *)out, out_v);
        unsigned m = (unsigned)_mm_movemask_epi8(esc);
        if (!m) {
            out += 16;
            i += 16;
            continue;
        }
        unsigned k = (unsigned)__builtin_ctz(m);
        out += k;
        for (size_t end = i + 16, j = i + k; j < end; j++)
            out = put_byte(out, val[j]);
        i += 16;
    }
#endif
    for (; i < len; i++)
        out = put_byte(out, val[i]);
    return out;
}

/* One token of a message, as offsets into it. */
struct kv_token {
    size_t key, key_len;   /* the key: bytes before the token's first '=' */
    size_t val, val_len;   /* the value field: bytes after it, to the token's end */
    size_t next;           /* where the next token starts */
    bool   last;           /* no token follows */
};

namespace kv_detail {

/* Offset of the first space in p[0..n), or n.  Most tokens are short:
 * their end is found in the first 16 bytes without a call; a long one is
 * left to memchr, which the C library tunes for the processor. */
inline size_t find_space(const unsigned char *p, size_t n)
{
#if KV_SSE2
    if (n >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
        if (m)
            return (unsigned)__builtin_ctz(m);
        const void *sp = memchr(p + 16, ' ', n - 16);
        return sp ? (size_t)((const unsigned char *)sp - p) : n;
    }
#else
    if (n >= 8) {
        const void *sp = memchr(p, ' ', n);
        return sp ? (size_t)((const unsigned char *)sp - p) : n;
    }
#endif
    size_t i = 0;
    while (i < n && p[i] != ' ')
        i++;
    return i;
}

/* Offset of the first space or NUL from p, whose next readable bytes
 * (readable, at least 1) end in a NUL.  As find_space: the first 16 bytes
 * without a call, beyond them the C library's strchrnul, where there is
 * one. */
inline size_t find_space_or_nul(const char *p, size_t readable)
{
    size_t skip = 0;
#if KV_SSE2
    if (readable >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                   _mm_cmpeq_epi8(v, _mm_setzero_si128()));
        unsigned m = (unsigned)_mm_movemask_epi8(hit);
        if (m)
            return (unsigned)__builtin_ctz(m);
        /* the NUL that ends the readable bytes lies further on */
        skip = 16;
    }
#else
    (void)readable;
#endif
#ifdef __GLIBC__
    return (size_t)(strchrnul(p + skip, ' ') - p);
#else
    return skip + strcspn(p + skip, " ");
#endif
}

/* Offset of the first '=' in p[0..n), or n.  Keys are short: byte by
 * byte, with no call. */
inline size_t find_equals(const unsigned char *p, size_t n)
{
    size_t i = 0;
    while (i < n && p[i] != '=')
        i++;
    return i;
}

} // namespace kv_detail

/* Offset of the message's first NUL byte, or len: where its text ends
 * for error reports, and where kv_split_token stops looking. */
inline size_t kv_text_len(const char *msg, size_t len)
{
    const void *nul = memchr(msg, '\0', len);
    return nul ? (size_t)((const char *)nul - msg) : len;
}

namespace kv_detail {

/* The rest of a split, once the token's first space or NUL is known at
 * p[stop] (p is msg + start): a space ends the token (spaced), anything
 * else makes the rest of the message the last token.  The key's '=' is
 * searched before that space or NUL: a NUL byte hides any '=' behind it.
 * Returns false when the token holds no '='. */
inline bool fill_token(const unsigned char *p, size_t start, size_t stop, bool spaced,
                       size_t len, struct kv_token *tok)
{
    size_t end = spaced ? start + stop : len;
    tok->last = !spaced;
    tok->next = spaced ? end + 1 : len;

    size_t eq = find_equals(p, stop);
    if (eq == stop)
        return false;

    tok->key = start;
    tok->key_len = eq;
    tok->val = start + eq + 1;
    tok->val_len = end - tok->val;
    return true;
}

} // namespace kv_detail

/* Splits the token starting at offset start of msg[0..len); nul is
 * kv_text_len(msg, len), found once for the whole message.  A token ends
 * at the next space; a NUL byte (or the end of the message) before any
 * space makes the rest of the message the last token.  The key ends at
 * the token's first '=', searched only up to a NUL byte.  Returns false
 * when the token holds no '='. */
inline bool kv_split_token(const char *msg, size_t len, size_t nul, size_t start,
                           struct kv_token *tok)
{
    using namespace kv_detail;
    const unsigned char *p = (const unsigned char *)msg + start;
    size_t stop = find_space(p, len - start);
    bool spaced = start + stop < len && start + stop < nul;
    if (!spaced && nul < start + stop)
        stop = nul - start;
    return fill_token(p, start, stop, spaced, len, tok);
}

/* As kv_split_token, for a message whose byte msg[len] is a NUL the
 * caller may read (a Perl string's terminator): the token's end and a NUL
 * that ends the text are found in one search, by the C library's
 * strchrnul where there is one, with no pass over the whole message for
 * its first NUL. */
inline bool kv_split_token_z(const char *msg, size_t len, size_t start, struct kv_token *tok)
{
    using namespace kv_detail;
    const char *p = msg + start;
    size_t stop = find_space_or_nul(p, len - start + 1);
    return fill_token((const unsigned char *)p, start, stop, p[stop] == ' ', len, tok);
}

/* Is a value field in the encoded form (starts with the exact marker)? */
inline bool kv_field_is_encoded(const char *field, size_t len)
{
    return len >= KV_MARKER_LEN && field[0] == '?' && field[1] == 'q' && field[2] == '?';
}

/* Decodes the bytes after the marker, enc[0..len), into out (room for len
 * bytes: decoding never grows); returns the decoded length.  '_' gives a
 * space, "=XX" with two hex digits the byte XX, anything else itself.
 * out may not overlap enc.  With slack, the caller also lets it read the
 * 16 bytes after enc[len) (the rest of the message) and write up to 16
 * bytes past out's len (their contents then undefined): the last bytes
 * of the value are then done as one more block instead of byte by byte. */
size_t kv_decode_value(const char *enc, size_t len, char *out, bool slack = false);

#endif /* KVCODEC_H */
