/*
 * frame.cpp - the typed batch frames' byte logic (see frame.h).
 */
#include "frame.h"

const char *frame_status_text(enum frame_status status)
{
    switch (status) {
    case FRAME_OK:              return "no fault";
    case FRAME_OFFSET_PAST_END: return "the offset lies past the end";
    case FRAME_UNKNOWN_TYPE:    return "an unknown item type";
    case FRAME_SHORT_LENGTH:    return "it ends inside an item's length";
    case FRAME_SHORT_DATA:      return "an item's length runs past the end";
    case FRAME_SHORT_COUNT:     return "it ends inside the count";
    case FRAME_TOO_FEW_ITEMS:   return "fewer items than its count";
    case FRAME_TRAILING_BYTES:  return "bytes after its last item";
    case FRAME_NUM_LENGTH:      return "a number item whose length is not 8";
    case FRAME_PLAIN_UNKNOWN:   return "an unknown node";
    case FRAME_PLAIN_SHORT:     return "it ends inside a node";
    case FRAME_PLAIN_COUNT:     return "a count larger than its bytes";
    case FRAME_PLAIN_DEEP:      return "references nested deeper than 512";
    case FRAME_PLAIN_NOT_UTF8:  return "a character string that is not UTF-8";
    case FRAME_PLAIN_KEY:       return "a hash key that is not a string";
    case FRAME_PLAIN_KEY_LONG:  return "a hash key of 2 GiB or more";
    case FRAME_PLAIN_CLASS:     return "a class name that is not a string";
    case FRAME_PLAIN_BLESSED:   return "a blessed node that is not a reference";
    case FRAME_PLAIN_TOP:       return "a value that is not a reference";
    case FRAME_PLAIN_TRAILING:  return "bytes after its value";
    }
    return "an unknown fault";
}

enum frame_status frame_read_item(const char *buf, size_t size, size_t off,
                                  struct frame_item *item)
{
    unsigned char type = (unsigned char)buf[off];
    if (!frame_type_known(type))
        return FRAME_UNKNOWN_TYPE;
    item->type = type;
    if (type == FRAME_UNDEF) {
        item->data = item->next = off + 1;
        item->len = 0;
        return FRAME_OK;
    }
    size_t left = size - off - 1;   /* bytes after the type byte */
    if (left < FRAME_U32_SIZE)
        return FRAME_SHORT_LENGTH;
    uint32_t len = frame_get_u32(buf + off + 1);
    if (len > left - FRAME_U32_SIZE)
        return FRAME_SHORT_DATA;
    if (type == FRAME_NUM && len != FRAME_NUM_SIZE)
        return FRAME_NUM_LENGTH;
    item->data = off + 1 + FRAME_U32_SIZE;
    item->len = len;
    item->next = item->data + len;
    return FRAME_OK;
}

enum frame_status frame_scan(const char *buf, size_t size, size_t off, size_t max,
                             struct frame_span *span)
{
    span->count = 0;
    span->end = off;
    if (off > size)
        return FRAME_OFFSET_PAST_END;
    struct frame_item item;
    while (span->count < max && span->end < size) {
        enum frame_status st = frame_read_item(buf, size, span->end, &item);
        if (st != FRAME_OK)
            return st;
        span->count++;
        span->end = item.next;
    }
    return FRAME_OK;
}

enum frame_status frame_check_payload(const char *buf, size_t size, size_t off,
                                      uint32_t *count)
{
    if (off > size)
        return FRAME_OFFSET_PAST_END;
    if (size - off < FRAME_U32_SIZE)
        return FRAME_SHORT_COUNT;
    uint32_t n = frame_get_u32(buf + off);
    struct frame_span span;
    enum frame_status st = frame_scan(buf, size, off + FRAME_U32_SIZE, n, &span);
    if (st != FRAME_OK)
        return st;
    if (span.count < n)
        return FRAME_TOO_FEW_ITEMS;
    if (span.end != size)
        return FRAME_TRAILING_BYTES;
    *count = n;
    return FRAME_OK;
}

namespace {

/* Does msg[0..n) end with the len bytes of s? */
inline bool ends_with(const char *msg, size_t n, const char *s, size_t len)
{
    return n >= len && memcmp(msg + n - len, s, len) == 0;
}

/* Where a run of decimal digits ending msg[0..n) starts; n when none. */
inline size_t digits_start(const char *msg, size_t n)
{
    size_t d = n;
    while (d > 0 && msg[d - 1] >= '0' && msg[d - 1] <= '9')
        d--;
    return d;
}

/* Takes ", <FH> line N" (or "chunk N", under $/ other than "\n") off the
 * end of msg[0..n); returns the new length, n when it is not there. */
size_t strip_handle(const char *msg, size_t n)
{
    size_t d = digits_start(msg, n);
    if (d == n)
        return n;
    size_t w;
    if (ends_with(msg, d, " line ", 6))
        w = d - 6;
    else if (ends_with(msg, d, " chunk ", 7))
        w = d - 7;
    else
        return n;
    if (w == 0 || msg[w - 1] != '>')
        return n;
    for (size_t lt = w - 1; lt >= 2; lt--)
        if (msg[lt - 1] == '<')
            return ends_with(msg, lt - 1, ", ", 2) ? lt - 3 : n;
    return n;
}

/* Takes one " at FILE line N" (and the handle note after it) off the end
 * of msg[0..n); returns the new length, n when it is not there.  The file
 * is what lies between the last " at " and " line N". */
size_t strip_one(const char *msg, size_t n)
{
    size_t m = strip_handle(msg, n);
    size_t d = digits_start(msg, m);
    if (d == m || !ends_with(msg, d, " line ", 6))
        return n;
    for (size_t at = d - 6; at >= 4; at--)
        if (memcmp(msg + at - 4, " at ", 4) == 0)
            return at - 4;
    return n;
}

} // namespace

size_t frame_strip_location(const char *msg, size_t len)
{
    if (len > 0 && msg[len - 1] == '\n')
        len--;
    size_t n = len > 0 && msg[len - 1] == '.' ? len - 1 : len;
    size_t k = strip_one(msg, n);
    if (k == n)
        return len;   /* no location: the period is the message's own */
    for (;;) {
        n = k;
        while (n > 0 && msg[n - 1] == ',')
            n--;
        k = strip_one(msg, n);
        if (k == n)
            return n;
    }
}

/* ---------------------------------------------------------- plain data */

bool frame_utf8_ok(const char *s, size_t len)
{
    const unsigned char *p = (const unsigned char *)s, *end = p + len;
    while (p < end) {
        /* ASCII, a word at a time: most strings are all of it */
        while (end - p >= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p == end)
            break;
        unsigned char c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        /* how many continuation bytes, and the range of the first of them
         * (narrower after E0 and F0, where the rest would be overlong) */
        size_t more;
        unsigned char lo = 0x80;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0;
        } else if (c >= 0xF0 && c <= 0xF7) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90;
        } else if (c >= 0xF8 && c <= 0xFB) {
            /* perl's own longer forms, past Unicode (chr(0x200000)) */
            more = 4;
            if (c == 0xF8)
                lo = 0x88;
        } else if (c == 0xFC || c == 0xFD) {
            more = 5;
            if (c == 0xFC)
                lo = 0x84;
        } else {
            /* a continuation byte, C0, C1, or a form past 0x7FFFFFFF (perl's
             * largest code point where its integers are 32 bits) */
            return false;
        }
        if ((size_t)(end - p) <= more)
            return false;
        if (p[1] < lo || p[1] > 0xBF)
            return false;
        for (size_t k = 2; k <= more; k++)
            if ((p[k] & 0xC0) != 0x80)
                return false;
        p += more + 1;
    }
    return true;
}

namespace {

/* Nodes being checked: the bytes, and the offset of the next one.  at
 * never passes size. */
struct node_reader {
    const char *buf;
    size_t size;
    size_t at;
};

inline size_t left(const node_reader *r) { return r->size - r->at; }

/* The string after a b or c tag (its length and bytes); a key's length
 * is bounded by perl's. */
inline enum frame_status check_string(node_reader *r, bool chars, bool key)
{
    if (left(r) < FRAME_U32_SIZE)
        return FRAME_PLAIN_SHORT;
    uint32_t len = frame_get_u32(r->buf + r->at);
    r->at += FRAME_U32_SIZE;
    if (len > left(r))
        return FRAME_PLAIN_SHORT;
    if (key && len > FRAME_KEY_LEN_MAX)
        return FRAME_PLAIN_KEY_LONG;
    if (chars && !frame_utf8_ok(r->buf + r->at, len))
        return FRAME_PLAIN_NOT_UTF8;
    r->at += len;
    return FRAME_OK;
}

/* A key or class name: a b or c node, else fault. */
inline enum frame_status check_name(node_reader *r, bool key, enum frame_status fault)
{
    if (left(r) < 1)
        return FRAME_PLAIN_SHORT;
    unsigned char tag = (unsigned char)r->buf[r->at++];
    if (tag != FRAME_NODE_BYTES && tag != FRAME_NODE_CHARS)
        return fault;
    return check_string(r, tag == FRAME_NODE_CHARS, key);
}

/* What follows the tag of a node that is no reference. */
inline enum frame_status check_leaf(node_reader *r, unsigned char tag)
{
    switch (tag) {
    case FRAME_NODE_BYTES:
        return check_string(r, false, false);
    case FRAME_NODE_CHARS:
        return check_string(r, true, false);
    case FRAME_NODE_INT:
    case FRAME_NODE_UINT:
    case FRAME_NODE_NUM:
        if (left(r) < FRAME_NUM_SIZE)
            return FRAME_PLAIN_SHORT;
        r->at += FRAME_NUM_SIZE;
        return FRAME_OK;
    case FRAME_NODE_UNDEF:
        return FRAME_OK;
    }
    return FRAME_PLAIN_UNKNOWN;
}

enum frame_status check_ref(node_reader *r, unsigned char tag, unsigned depth);

/* The node at r->at, inside depth references.  Leaves are checked in
 * place: only references recurse, at most FRAME_PLAIN_DEPTH deep. */
inline enum frame_status check_member(node_reader *r, unsigned depth)
{
    if (left(r) < 1)
        return FRAME_PLAIN_SHORT;
    unsigned char tag = (unsigned char)r->buf[r->at++];
    return frame_node_is_ref(tag) ? check_ref(r, tag, depth + 1) : check_leaf(r, tag);
}

/* What follows the tag of a reference node, the depth-th reference down.
 * Every count is checked against the bytes left before its nodes are:
 * the work is linear in the bytes. */
enum frame_status check_ref(node_reader *r, unsigned char tag, unsigned depth)
{
    enum frame_status st;
    if (tag == FRAME_NODE_BLESSED) {
        if ((st = check_name(r, false, FRAME_PLAIN_CLASS)) != FRAME_OK)
            return st;
        if (left(r) < 1)
            return FRAME_PLAIN_SHORT;
        tag = (unsigned char)r->buf[r->at++];
        if (tag != FRAME_NODE_ARRAY && tag != FRAME_NODE_HASH && tag != FRAME_NODE_SCALAR)
            return FRAME_PLAIN_BLESSED;
    }
    if (depth > FRAME_PLAIN_DEPTH)
        return FRAME_PLAIN_DEEP;
    if (tag == FRAME_NODE_SCALAR)
        return check_member(r, depth);
    if (left(r) < FRAME_U32_SIZE)
        return FRAME_PLAIN_SHORT;
    uint32_t n = frame_get_u32(r->buf + r->at);
    r->at += FRAME_U32_SIZE;
    if (tag == FRAME_NODE_ARRAY) {
        if (n > left(r))   /* a node takes a byte at least */
            return FRAME_PLAIN_COUNT;
        for (uint32_t k = 0; k < n; k++)
            if ((st = check_member(r, depth)) != FRAME_OK)
                return st;
        return FRAME_OK;
    }
    /* a pair takes a key's tag and length and a value's tag at least */
    if (n > left(r) / (1 + FRAME_U32_SIZE + 1))
        return FRAME_PLAIN_COUNT;
    for (uint32_t k = 0; k < n; k++) {
        if ((st = check_name(r, true, FRAME_PLAIN_KEY)) != FRAME_OK)
            return st;
        if ((st = check_member(r, depth)) != FRAME_OK)
            return st;
    }
    return FRAME_OK;
}

} // namespace

enum frame_status frame_plain_node(const char *buf, size_t size, size_t off, size_t *end)
{
    if (off > size)
        return FRAME_OFFSET_PAST_END;
    node_reader r = { buf, size, off };
    enum frame_status st = check_member(&r, 0);
    if (st == FRAME_OK)
        *end = r.at;
    return st;
}

enum frame_status frame_plain_check(const char *body, size_t len)
{
    if (len == 0)
        return FRAME_PLAIN_SHORT;
    if (!frame_node_is_ref((unsigned char)body[0]))
        return FRAME_PLAIN_TOP;
    size_t end;
    enum frame_status st = frame_plain_node(body, len, 0, &end);
    if (st != FRAME_OK)
        return st;
    return end == len ? FRAME_OK : FRAME_PLAIN_TRAILING;
}

size_t frame_count_byte(const char *s, size_t len, unsigned char c)
{
    const uint64_t ones = 0x0101010101010101u, low7 = 0x7f7f7f7f7f7f7f7fu;
    const uint64_t pattern = ones * c;
    size_t count = 0, i = 0;
    while (len - i >= 8) {
        /* per byte: 1 where it is c, summed bytewise for at most 31 words
         * (8 * 31 fits in the top byte of the sum below) */
        uint64_t acc = 0;
        for (int k = 0; k < 31 && len - i >= 8; k++, i += 8) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            uint64_t x = w ^ pattern;                  /* 0 where the byte is c */
            uint64_t nonzero = ((x & low7) + low7) | x;  /* high bit: not 0 (no carries across) */
            acc += (~nonzero >> 7) & ones;
        }
        count += (size_t)((acc * ones) >> 56);
    }
    for (; i < len; i++)
        count += (unsigned char)s[i] == c;
    return count;
}
