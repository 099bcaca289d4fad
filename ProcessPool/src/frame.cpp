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
