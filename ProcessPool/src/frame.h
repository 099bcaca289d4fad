/*
 * frame.h - byte logic of the typed batch frames (Brindlecove::ProcessPool::Frame).
 *
 * Knows nothing of Perl: it works on byte ranges given as a base pointer,
 * a size and offsets, so the same code serves the module and the fuzz
 * target.  Every read is bounds-checked against the size it is given:
 * the reader faces whatever arrives from a pipe.
 *
 * An item is one type byte, then, for every type but FRAME_UNDEF, a 32-bit
 * length in host byte order (copied with memcpy: no alignment is assumed)
 * and that many bytes (always 8 for FRAME_NUM).  An item list is items
 * one after the other; a payload is a 32-bit count (host order) followed
 * by an item list of exactly that many items, with nothing after it.
 * The bytes of a FRAME_PLAIN item are a tree of nodes, described below
 * with its checker.
 *
 * Offsets are compared by subtraction from the size, never by adding a
 * length to an offset: with a 32-bit size_t (i386) offset + length can
 * wrap.
 */
#ifndef FRAME_H
#define FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum : unsigned char {
    FRAME_UNDEF    = 'U',   /* undef: no length, no bytes */
    FRAME_BYTES    = 'B',   /* a byte string */
    FRAME_CHARS    = 'C',   /* a character string: its UTF-8 bytes */
    FRAME_STORABLE = 'S',   /* a Storable image of a reference */
    FRAME_ERROR    = 'E',   /* an error message (replies), UTF-8 bytes */
    FRAME_PLAIN    = 'P',   /* a reference to plain data: one node (below) */
    FRAME_NUM      = 'N',   /* a number without a string form: a double, host order */
};

#define FRAME_U32_SIZE 4u            /* a length or a count */
#define FRAME_LEN_MAX  0xFFFFFFFFu   /* the longest item, in bytes */

/* What a reader found wrong, or FRAME_OK. */
enum frame_status {
    FRAME_OK = 0,
    FRAME_OFFSET_PAST_END,    /* the starting offset lies past the bytes */
    FRAME_UNKNOWN_TYPE,       /* a type byte that is none of the seven */
    FRAME_SHORT_LENGTH,       /* the bytes end inside an item's length */
    FRAME_SHORT_DATA,         /* an item's length runs past the end */
    FRAME_SHORT_COUNT,        /* the bytes end inside a payload's count */
    FRAME_TOO_FEW_ITEMS,      /* a payload's count is more than its items */
    FRAME_TRAILING_BYTES,     /* bytes after a payload's last counted item */
    FRAME_NUM_LENGTH,         /* a number item whose length is not 8 */
    /* in a P item's nodes */
    FRAME_PLAIN_UNKNOWN,      /* a tag that is no node's */
    FRAME_PLAIN_SHORT,        /* the bytes end inside a node */
    FRAME_PLAIN_COUNT,        /* a count larger than the bytes left could hold */
    FRAME_PLAIN_DEEP,         /* references nested deeper than FRAME_PLAIN_DEPTH */
    FRAME_PLAIN_NOT_UTF8,     /* a character string that is not UTF-8 (below) */
    FRAME_PLAIN_KEY,          /* a hash key that is no string node */
    FRAME_PLAIN_KEY_LONG,     /* a hash key longer than FRAME_KEY_LEN_MAX */
    FRAME_PLAIN_CLASS,        /* a class name that is no string node */
    FRAME_PLAIN_BLESSED,      /* a blessed node around no reference node */
    FRAME_PLAIN_TOP,          /* a body whose node is no reference */
    FRAME_PLAIN_TRAILING,     /* bytes after a body's node */
};

/* A short English reason for a status, for error messages. */
const char *frame_status_text(enum frame_status status);

inline bool frame_type_known(unsigned char type)
{
    return type == FRAME_UNDEF || type == FRAME_BYTES || type == FRAME_CHARS
        || type == FRAME_STORABLE || type == FRAME_ERROR || type == FRAME_PLAIN
        || type == FRAME_NUM;
}

/* Can an item hold len bytes?  The length field has 32 bits: a longer
 * item must be refused, never written with its length cut. */
inline bool frame_len_fits(uint64_t len) { return len <= FRAME_LEN_MAX; }

/* Bytes of an item's header: the type byte, and the length but for undef. */
inline size_t frame_header_size(unsigned char type)
{
    return type == FRAME_UNDEF ? 1 : 1 + FRAME_U32_SIZE;
}

/* Bytes a whole item of len data bytes takes (len is 0 for undef). */
inline size_t frame_item_size(unsigned char type, size_t len)
{
    return frame_header_size(type) + len;
}

inline char *frame_put_u32(char *out, uint32_t v)
{
    memcpy(out, &v, FRAME_U32_SIZE);
    return out + FRAME_U32_SIZE;
}

inline uint32_t frame_get_u32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, FRAME_U32_SIZE);
    return v;
}

/* Writes an item's header at out (room for frame_header_size(type)
 * bytes); returns where its data goes.  len is ignored for undef. */
inline char *frame_put_header(char *out, unsigned char type, uint32_t len)
{
    *out = (char)type;
    return type == FRAME_UNDEF ? out + 1 : frame_put_u32(out + 1, len);
}

/* One item, as offsets into the bytes it was read from. */
struct frame_item {
    unsigned char type;
    size_t data;   /* where its bytes start */
    size_t len;    /* how many (0 for undef) */
    size_t next;   /* where the next item starts */
};

/* Reads the item at offset off of buf[0..size); off must be below size. */
enum frame_status frame_read_item(const char *buf, size_t size, size_t off,
                                  struct frame_item *item);

/* Whole items found by a scan and the offset after the last of them. */
struct frame_span {
    size_t count;
    size_t end;
};

/* Scans the item list in buf[off..size) over at most max items: stops
 * after max items (without looking at what follows) or at the end of the
 * bytes.  On FRAME_OK span holds what was found; on an error, span holds
 * the whole items before the bad one. */
enum frame_status frame_scan(const char *buf, size_t size, size_t off, size_t max,
                             struct frame_span *span);

/* Checks the payload in buf[off..size): its count, exactly that many
 * whole items, nothing after them.  On FRAME_OK *count is its count and
 * the items start at off + FRAME_U32_SIZE. */
enum frame_status frame_check_payload(const char *buf, size_t size, size_t off,
                                      uint32_t *count);

/* The length of msg[0..len) without the location perl appends to a
 * message that does not end in a newline: the final newline and period,
 * then every trailing " at FILE line N" (with the ", <FH> line N" perl
 * adds after it, and the commas that join the ones Storable chains from
 * its own croak and the caller's), so that "Can't store CODE items at
 * .../Storable.pm line 370, at t/x.t line 5.\n" gives "Can't store CODE
 * items".  A message without a location keeps its text (less a final
 * newline). */
size_t frame_strip_location(const char *msg, size_t len);

/*
 * Plain data.  A P item's bytes are one node, the reference the item
 * stands for.  A node is a tag byte and what its tag says follows (counts,
 * lengths and numbers in host order, 8-byte numbers copied with memcpy):
 *
 *   u  undef
 *   b  a byte string: a 32-bit length, the bytes
 *   c  a character string: a 32-bit length, its UTF-8 bytes
 *   i  an integer: 64 bits, signed
 *   v  an integer above the signed range: 64 bits, unsigned
 *   n  a floating-point number: a double, 8 bytes
 *   a  a reference to an array: a 32-bit count, that many nodes
 *   h  a reference to a hash: a 32-bit count, that many pairs of a key
 *      (a b or c node, at most FRAME_KEY_LEN_MAX bytes) and a value node
 *   r  a reference to a scalar: the node of that scalar
 *   o  a blessed reference: the class name (a b or c node), then the
 *      reference's own a, h or r node
 *
 * The body's node is a reference (a, h, r or o).  References nest at most
 * FRAME_PLAIN_DEPTH deep, the body's own counting 1: an a, h or r node
 * holds nodes one level deeper; o adds no level.  A character string is
 * UTF-8 of code points up to 0x7FFFFFFF (surrogates included, as perl
 * allows them), checked by frame_utf8_ok: a writer with a string beyond it
 * must not use a P item.
 */
enum : unsigned char {
    FRAME_NODE_UNDEF   = 'u',
    FRAME_NODE_BYTES   = 'b',
    FRAME_NODE_CHARS   = 'c',
    FRAME_NODE_INT     = 'i',
    FRAME_NODE_UINT    = 'v',
    FRAME_NODE_NUM     = 'n',
    FRAME_NODE_ARRAY   = 'a',
    FRAME_NODE_HASH    = 'h',
    FRAME_NODE_SCALAR  = 'r',
    FRAME_NODE_BLESSED = 'o',
};

#define FRAME_PLAIN_DEPTH  512u          /* references nested at most */
#define FRAME_KEY_LEN_MAX  0x7FFFFFFFu   /* a hash key's bytes: perl's I32 */
#define FRAME_NUM_SIZE     8u            /* i, v and n nodes' bytes, an N item's */

inline bool frame_node_is_ref(unsigned char tag)
{
    return tag == FRAME_NODE_ARRAY || tag == FRAME_NODE_HASH || tag == FRAME_NODE_SCALAR
        || tag == FRAME_NODE_BLESSED;
}

inline char *frame_put_u64(char *out, uint64_t v)
{
    memcpy(out, &v, FRAME_NUM_SIZE);
    return out + FRAME_NUM_SIZE;
}

inline uint64_t frame_get_u64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, FRAME_NUM_SIZE);
    return v;
}

/* Is s[0..len) UTF-8 of code points up to 0x7FFFFFFF, with no overlong
 * form?  Past 0x1FFFFF, these are perl's own 5 and 6 byte forms, of code
 * points beyond Unicode.  Everything it accepts, perl takes as a
 * well-formed character string on any build (perl with 64-bit integers
 * also allows longer forms, which this refuses). */
bool frame_utf8_ok(const char *s, size_t len);

/* Checks the one node (of any kind) at offset off of buf[0..size); on
 * FRAME_OK *end is the offset after it. */
enum frame_status frame_plain_node(const char *buf, size_t size, size_t off, size_t *end);

/* Checks a P item's bytes body[0..len): one reference node, valid to its
 * last byte, and nothing after it.  A builder may then read the body with
 * no check of its own. */
enum frame_status frame_plain_check(const char *body, size_t len);

/* How many bytes of s[0..len) are c: the records of a block, where c is
 * their one-byte separator.  Eight bytes at a time (a block is megabytes;
 * perl's tr/// takes one a step, a third of a worker's time on a cheap
 * map). */
size_t frame_count_byte(const char *s, size_t len, unsigned char c);

#endif /* FRAME_H */
