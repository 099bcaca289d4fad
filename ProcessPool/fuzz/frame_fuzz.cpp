/*
 * frame_fuzz.cpp - libFuzzer target for the typed batch frames' byte
 * logic (src/frame.cpp).
 *
 * Properties per input:
 *  1. Nothing reads outside the input: it is copied into a heap block of
 *     exactly its size, so ASan reports a single byte of overrun.
 *  2. Scanning an item list from any of several offsets gives what a
 *     reference reader written from the format's rules gives: the same
 *     whole items, the same end, the same fault.
 *  3. Cutting at every max (sampled for long lists) is consistent: the
 *     first max items, or all of them with the reference's fault when the
 *     list goes bad before max; cuts of one size laid end to end cover the
 *     list exactly as one scan does.
 *  4. A payload check agrees with the reference; when a payload (at
 *     offset 0 or behind a few bytes of prefix) is valid, writing its
 *     count and items again with the writer gives it back byte for byte.
 *  5. Stripping a perl location appended to a message gives the message
 *     back, for one location, Storable's chain of two, and a handle note.
 *  6. The plain-data checker (P items) agrees with a reference walker
 *     written apart from it (a stack of its own, no recursion) on the
 *     node at each of the offsets: whole or not, and where a whole one
 *     ends; a body checks out exactly when its node is a reference, whole,
 *     and ends with it.  Each P item of a valid payload is checked so.
 *  7. The UTF-8 checker agrees with a reference decoder (code points by
 *     their bits, overlong forms found by value) on the input and its
 *     tails.
 *  8. Counting a byte (a block's separators) gives the count of a plain
 *     loop, for the input and its first tails (every alignment), for its
 *     first byte, a newline and NUL.
 *
 * With -DFRAME_FUZZ_MAIN the target gets a main of its own (no libFuzzer)
 * that runs the given files and a fixed series of generated inputs, for
 * the test suite (t/441_frame_core.t).
 */
#include "frame.h"
#include "driver.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

#define CHECK(c) do { if (!(c)) { fprintf(stderr, "check failed: %s (line %d)\n", #c, __LINE__); abort(); } } while (0)

/* One item as the reference reader sees it. */
struct ref_item {
    unsigned char type;
    size_t start, data, len, next;
};

/* The reference reader: items from off to the end of buf[0..size), each
 * read from the format's rules.  Returns the fault that stopped it. */
frame_status ref_scan(const unsigned char *buf, size_t size, size_t off, std::vector<ref_item> *items)
{
    items->clear();
    if (off > size)
        return FRAME_OFFSET_PAST_END;
    size_t at = off;
    while (at < size) {
        unsigned char t = buf[at];
        if (!strchr("UBCSEPN", t) || t == 0)
            return FRAME_UNKNOWN_TYPE;
        ref_item it = { t, at, at + 1, 0, at + 1 };
        if (t != 'U') {
            if (size - at < 5)
                return FRAME_SHORT_LENGTH;
            uint32_t len;   /* host order */
            memcpy(&len, buf + at + 1, 4);
            if (len > size - at - 5)
                return FRAME_SHORT_DATA;
            if (t == 'N' && len != 8)
                return FRAME_NUM_LENGTH;
            it.data = at + 5;
            it.len = (size_t)len;
            it.next = it.data + it.len;
        }
        items->push_back(it);
        at = it.next;
    }
    return FRAME_OK;
}

/* Property 2 and 3 for the list at off. */
void check_list(const char *buf, size_t size, size_t off)
{
    std::vector<ref_item> ref;
    frame_status want = ref_scan((const unsigned char *)buf, size, off, &ref);
    size_t good = ref.size();
    auto end_after = [&](size_t k) { return k == 0 ? off : ref[k - 1].next; };

    frame_span span;
    frame_status st = frame_scan(buf, size, off, (size_t)-1, &span);
    CHECK(st == want);
    CHECK(span.count == good && span.end == end_after(good));
    if (off > size)
        return;

    /* every max up to a bound, then a sample */
    std::vector<size_t> maxes;
    for (size_t m = 0; m <= good + 1 && m <= 96; m++)
        maxes.push_back(m);
    for (size_t m : { good / 3, good / 2, good - 1, good, good + 1, (size_t)FRAME_LEN_MAX })
        if (m <= good + 1 || m == (size_t)FRAME_LEN_MAX)
            maxes.push_back(m);
    for (size_t m : maxes) {
        st = frame_scan(buf, size, off, m, &span);
        if (m <= good) {
            CHECK(st == FRAME_OK && span.count == m && span.end == end_after(m));
        } else {
            CHECK(st == want && span.count == good && span.end == end_after(good));
        }
        /* cuts of m laid end to end: the whole list, or its fault */
        if (m == 0 || good / m > 64)
            continue;
        size_t at = off, seen = 0;
        for (;;) {
            st = frame_scan(buf, size, at, m, &span);
            seen += span.count;
            if (st != FRAME_OK) {
                CHECK(st == want && seen == good && span.end == end_after(good));
                break;
            }
            CHECK(span.end == end_after(seen));
            if (span.count < m || span.end == size) {
                CHECK(want == FRAME_OK && seen == good && span.end == size);
                break;
            }
            at = span.end;
        }
    }
}

/* The reference UTF-8 decoder: sequences of at most 6 bytes (perl's
 * forms past Unicode too), each code point at least the smallest that
 * needs its length. */
bool ref_utf8(const unsigned char *s, size_t len)
{
    static const uint32_t least[] = { 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000 };
    size_t i = 0;
    while (i < len) {
        unsigned c = s[i];
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else if ((c & 0xFC) == 0xF8) {
            n = 4, cp = c & 0x03;
        } else if ((c & 0xFE) == 0xFC) {
            n = 5, cp = c & 0x01;
        } else {
            return false;
        }
        if (len - i <= n)
            return false;
        for (size_t k = 1; k <= n; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if (cp < least[n])
            return false;
        i += n + 1;
    }
    return true;
}

/* The reference walker: the node at off of buf[0..size) read from the
 * format's rules, with a list of what is still owed instead of recursion.
 * True, and the offset after the node, when it is whole. */
bool ref_plain(const unsigned char *b, size_t size, size_t off, size_t *end)
{
    /* owed: 'n' nodes, 'k' key and value pairs, 'R' the reference node
     * after a class name; depth is how many references enclose them */
    struct owed { char what; unsigned depth; uint64_t left; };
    if (off > size)
        return false;
    size_t at = off;
    auto string = [&](bool chars, uint64_t max) {
        if (size - at < 4)
            return false;
        uint32_t len;
        memcpy(&len, b + at, 4);
        at += 4;
        if (len > size - at || len > max || (chars && !ref_utf8(b + at, len)))
            return false;
        at += len;
        return true;
    };
    std::vector<owed> todo = { { 'n', 0, 1 } };
    while (!todo.empty()) {
        if (todo.back().left == 0) {
            todo.pop_back();
            continue;
        }
        todo.back().left--;
        char what = todo.back().what;
        unsigned depth = todo.back().depth;
        if (what == 'k') {
            if (at >= size || (b[at] != 'b' && b[at] != 'c'))
                return false;
            at++;
            if (!string(b[at - 1] == 'c', 0x7FFFFFFF))
                return false;
        }
        if (at >= size)
            return false;
        unsigned char t = b[at++];
        if (what == 'R' && t != 'a' && t != 'h' && t != 'r')
            return false;
        switch (t) {
        case 'u':
            break;
        case 'b': case 'c':
            if (!string(t == 'c', UINT64_MAX))
                return false;
            break;
        case 'i': case 'v': case 'n':
            if (size - at < 8)
                return false;
            at += 8;
            break;
        case 'o':
            if (at >= size || (b[at] != 'b' && b[at] != 'c'))
                return false;
            at++;
            if (!string(b[at - 1] == 'c', UINT64_MAX))
                return false;
            todo.push_back({ 'R', depth, 1 });
            break;
        case 'a': case 'h': case 'r': {
            if (depth + 1 > 512)
                return false;
            if (t == 'r') {
                todo.push_back({ 'n', depth + 1, 1 });
                break;
            }
            if (size - at < 4)
                return false;
            uint32_t n;
            memcpy(&n, b + at, 4);
            at += 4;
            todo.push_back({ t == 'a' ? 'n' : 'k', depth + 1, n });
            break;
        }
        default:
            return false;
        }
    }
    *end = at;
    return true;
}

/* Property 6 for the node at off, and for buf[off..size) as a body. */
void check_plain(const char *buf, size_t size, size_t off)
{
    size_t end = 0, want_end = 0;
    bool want = ref_plain((const unsigned char *)buf, size, off, &want_end);
    frame_status st = frame_plain_node(buf, size, off, &end);
    CHECK((st == FRAME_OK) == want);
    if (want)
        CHECK(end == want_end);
    if (off > size)
        return;
    bool body = want && want_end == size && frame_node_is_ref((unsigned char)buf[off]);
    CHECK((frame_plain_check(buf + off, size - off) == FRAME_OK) == body);
}

/* Property 7 on buf[0..size) and its tails. */
void check_utf8(const char *buf, size_t size)
{
    for (size_t from = 0; from <= size && from < 10; from++)
        CHECK(frame_utf8_ok(buf + from, size - from) == ref_utf8((const unsigned char *)buf + from, size - from));
}

/* Property 8 on buf[0..size) and its tails. */
void check_count_byte(const char *buf, size_t size)
{
    const unsigned char firsts[] = { size ? (unsigned char)buf[0] : (unsigned char)'x', '\n', '\0' };
    for (unsigned char c : firsts)
        for (size_t from = 0; from <= size && from < 9; from++) {
            size_t want = 0;
            for (size_t i = from; i < size; i++)
                want += (unsigned char)buf[i] == c;
            CHECK(frame_count_byte(buf + from, size - from, c) == want);
        }
}

/* Property 4 for the payload at off. */
void check_payload(const char *buf, size_t size, size_t off)
{
    uint32_t count = 0;
    frame_status st = frame_check_payload(buf, size, off, &count);
    if (off > size) {
        CHECK(st == FRAME_OFFSET_PAST_END);
        return;
    }
    if (size - off < 4) {
        CHECK(st == FRAME_SHORT_COUNT);
        return;
    }
    uint32_t n = frame_get_u32(buf + off);
    std::vector<ref_item> ref;
    frame_status whole = ref_scan((const unsigned char *)buf, size, off + 4, &ref);
    frame_status want = ref.size() >= n ? (ref.size() == n && whole == FRAME_OK ? FRAME_OK
                                                                               : FRAME_TRAILING_BYTES)
                      : whole != FRAME_OK ? whole : FRAME_TOO_FEW_ITEMS;
    CHECK(st == want);
    if (st != FRAME_OK)
        return;
    CHECK(count == n);

    /* the writer makes it again */
    std::unique_ptr<char[]> out(new char[size - off]);
    char *d = frame_put_u32(out.get(), count);
    for (const ref_item &it : ref) {
        frame_item got;
        CHECK(frame_read_item(buf, size, it.start, &got) == FRAME_OK);
        CHECK(got.type == it.type && got.data == it.data && got.len == it.len && got.next == it.next);
        CHECK(frame_item_size(it.type, it.len) == it.next - it.start);
        d = frame_put_header(d, it.type, (uint32_t)it.len);
        memcpy(d, buf + it.data, it.len);
        d += it.len;
        if (it.type == FRAME_PLAIN) {
            /* in a block of its own size, so that ASan sees an overrun */
            std::unique_ptr<char[]> body(new char[it.len ? it.len : 1]);
            memcpy(body.get(), buf + it.data, it.len);
            check_plain(body.get(), it.len, 0);
        }
    }
    CHECK((size_t)(d - out.get()) == size - off);
    CHECK(memcmp(out.get(), buf + off, size - off) == 0);
}

/* Property 5: msg (no " at " in it, no final comma) with locations after it. */
void check_strip(const char *msg, size_t len)
{
    CHECK(frame_strip_location(msg, len) <= len);
    std::string m(msg, len);
    if (m.find(" at ") != std::string::npos || (len && msg[len - 1] == ','))
        return;
    for (const char *loc : { " at t/x.t line 5.\n", " at t/x.t line 5.",
                             " at /usr/lib/perl/Storable.pm line 370, at t/x.t line 5.\n",
                             " at -e line 1, <STDIN> line 3.\n", " at (eval 4) line 1, <$fh> chunk 12.\n" }) {
        std::string s = m + loc;
        CHECK(frame_strip_location(s.data(), s.size()) == len);
    }
    /* no location: only a final newline goes */
    std::string s = m + "\n";
    CHECK(frame_strip_location(s.data(), s.size()) == frame_strip_location(m.data(), m.size())
          || (len && msg[len - 1] == '\n'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *buf = new char[size ? size : 1];
    if (size)
        memcpy(buf, data, size);
    size_t pick = size ? data[0] % (size + 2) : 0;
    for (size_t off : { (size_t)0, (size_t)1, (size_t)4, (size_t)5, pick, size, size + 1 })
        if (off <= size + 1) {
            check_list(buf, size, off);
            check_payload(buf, size, off);
            check_plain(buf, size, off);
        }
    check_strip(buf, size);
    check_utf8(buf, size);
    check_count_byte(buf, size);
    delete[] buf;
    return 0;
}

#ifdef FRAME_FUZZ_MAIN
namespace {

uint64_t rng = 0x9E3779B97F4A7C15ull;
uint64_t next_rand()
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

void run(const std::string &s)
{
    LLVMFuzzerTestOneInput((const uint8_t *)s.data(), s.size());
}

void put32(std::string *out, uint32_t v)
{
    char b[4];
    out->append(b, frame_put_u32(b, v) - b);
}

/* A b or c node: random bytes, or characters from the edges of the range
 * frame_utf8_ok takes (2 to 6 bytes, a surrogate, 0x1FFFFF, 0x200000,
 * 0x7FFFFFFF). */
void random_string(std::string *out, char tag)
{
    static const char *const chars[] = { "a", "\xc3\xa9", "\xe2\x98\xba", "\xf0\x9f\x98\x80",
                                         "\xed\xa0\x80", "\xf7\xbf\xbf\xbf", "\xc2\x80", "\xef\xbf\xbf",
                                         "\xf8\x88\x80\x80\x80", "\xfd\xbf\xbf\xbf\xbf\xbf" };
    std::string s;
    size_t n = next_rand() % 6;
    for (size_t k = 0; k < n; k++)
        s += tag == 'c' ? std::string(chars[next_rand() % 10]) : std::string(1, (char)next_rand());
    *out += tag;
    put32(out, (uint32_t)s.size());
    *out += s;
}

/* A random valid node with depth references around it; a reference when
 * ref is set.  budget bounds the nodes of a tree. */
void random_node(std::string *out, unsigned depth, bool ref, int *budget)
{
    --*budget;
    if (!ref && (*budget <= 0 || next_rand() % 3)) {
        char t = "ubcivn"[next_rand() % 6];
        if (t == 'b' || t == 'c') {
            random_string(out, t);
        } else {
            *out += t;
            if (t != 'u')
                out->append(8, (char)next_rand());
        }
        return;
    }
    char t = "ahro"[next_rand() % 4];
    if (t == 'o') {
        *out += 'o';
        random_string(out, next_rand() % 2 ? 'b' : 'c');
        t = "ahr"[next_rand() % 3];
    }
    *out += t;
    if (t == 'r') {
        random_node(out, depth + 1, false, budget);
        return;
    }
    uint32_t n = *budget > 0 ? (uint32_t)(next_rand() % 5) : 0;
    put32(out, n);
    for (uint32_t k = 0; k < n; k++) {
        if (t == 'h')
            random_string(out, next_rand() % 2 ? 'b' : 'c');
        random_node(out, depth + 1, false, budget);
    }
}

std::string random_body()
{
    std::string body;
    int budget = 30;
    random_node(&body, 0, true, &budget);
    return body;
}

/* A valid payload of random items, lengths around the field's bytes; a P
 * item holds a valid body or, now and then, random bytes. */
std::string random_payload()
{
    static const char types[] = "UBCSEPN";
    uint32_t n = (uint32_t)(next_rand() % 12);
    std::string p(4, '\0');
    frame_put_u32(&p[0], n);
    for (uint32_t i = 0; i < n; i++) {
        unsigned char t = (unsigned char)types[next_rand() % 7];
        std::string data;
        if (t == 'P' && next_rand() % 4) {
            data = random_body();
        } else if (t == 'N') {
            for (size_t k = 0; k < FRAME_NUM_SIZE; k++)
                data += (char)(next_rand() & 0xff);
        } else if (t != 'U') {
            size_t len = next_rand() % (next_rand() % 4 ? 8 : 300);
            for (size_t k = 0; k < len; k++)
                data += (char)"UBCSEPahou\0\xff"[next_rand() % 12];
        }
        char hdr[5];
        p.append(hdr, frame_put_header(hdr, t, (uint32_t)data.size()) - hdr);
        p += data;
    }
    return p;
}

/* frame_plain_check's verdict on s, read from a block of s's own size. */
frame_status plain_status(const std::string &s)
{
    std::unique_ptr<char[]> b(new char[s.size() ? s.size() : 1]);
    memcpy(b.get(), s.data(), s.size());
    return frame_plain_check(b.get(), s.size());
}

/* The UTF-8 checker's verdicts at the edges of its range, after ASCII of
 * several lengths (it takes ASCII a word at a time). */
void check_utf8_edges()
{
    // [ bytes, UTF-8 as P takes it ]
    const std::pair<std::string, bool> cases[] = {
        { "", true }, { "\xc2\x80", true }, { "\xdf\xbf", true }, { "\xe0\xa0\x80", true },
        { "\xed\xa0\x80", true }, { "\xef\xbf\xbf", true }, { "\xf0\x90\x80\x80", true },
        { "\xf4\x8f\xbf\xbf", true }, { "\xf7\xbf\xbf\xbf", true },
        { "\x80", false }, { "\xc0\x80", false }, { "\xc1\xbf", false }, { "\xe0\x9f\xbf", false },
        { "\xf0\x8f\xbf\xbf", false }, { "\xf8\x88\x80\x80", false }, { "\xf8\x88\x80\x80\x80", true },
        { "\xf8\x87\xbf\xbf\xbf", false }, { "\xfb\xbf\xbf\xbf\xbf", true },
        { "\xfc\x84\x80\x80\x80\x80", true }, { "\xfc\x83\xbf\xbf\xbf\xbf", false },
        { "\xfd\xbf\xbf\xbf\xbf\xbf", true }, { "\xfd\xbf\xbf\xbf\xbf", false },
        { "\xfe\x82\x80\x80\x80\x80\x80", false }, { "\xff", false }, { "\xc2", false }, { "\xe2\x82", false }, { "\xc2\x41", false },
        { "\xe2\x28\xa1", false }, { "\xf0\x90\x28\xbc", false },
    };
    for (const auto &c : cases)
        for (size_t ascii : { 0, 1, 7, 8, 9, 16 }) {
            std::string s = std::string(ascii, 'a') + c.first + "z";
            CHECK(frame_utf8_ok(s.data(), s.size()) == c.second);
            run(s);
        }
}

/* The plain checker's verdicts on bodies made to be wrong in one way. */
void check_plain_faults()
{
    auto u32 = [](uint32_t v) { std::string s; put32(&s, v); return s; };
    std::string deepest = std::string(512, 'r') + "u";
    CHECK(plain_status(deepest) == FRAME_OK);
    CHECK(plain_status("r" + deepest) == FRAME_PLAIN_DEEP);
    CHECK(plain_status("ob" + u32(1) + "X" + deepest) == FRAME_OK);   /* o adds no level */
    std::string nested = "u";
    for (int k = 0; k < 512; k++)
        nested = (k % 2 ? "a" + u32(1) : "h" + u32(1) + "b" + u32(1) + "k") + nested;
    CHECK(plain_status(nested) == FRAME_OK);
    CHECK(plain_status("a" + u32(1) + nested) == FRAME_PLAIN_DEEP);
    // [ body, verdict ]
    const std::pair<std::string, frame_status> cases[] = {
        { "", FRAME_PLAIN_SHORT },
        { "u", FRAME_PLAIN_TOP },
        { "b" + u32(0), FRAME_PLAIN_TOP },
        { "a" + u32(0) + "u", FRAME_PLAIN_TRAILING },
        { "a" + u32(3) + "uu", FRAME_PLAIN_COUNT },
        { "a" + u32(0xFFFFFFFF) + "u", FRAME_PLAIN_COUNT },
        { "h" + u32(1) + "b" + u32(0), FRAME_PLAIN_COUNT },
        { "h" + u32(1) + "i" + u32(0) + "uu", FRAME_PLAIN_KEY },
        { "h" + u32(1) + "b" + u32(9) + "u", FRAME_PLAIN_SHORT },
        { "h" + u32(1) + "b" + u32(2) + "ku", FRAME_PLAIN_SHORT },
        { "a" + u32(1) + "z", FRAME_PLAIN_UNKNOWN },
        { "a" + u32(1) + "i" + std::string(7, '\0'), FRAME_PLAIN_SHORT },
        { "r" + std::string("c") + u32(2) + "\xc3\x28", FRAME_PLAIN_NOT_UTF8 },
        { "r" + std::string("c") + u32(2) + "\xc0\x80", FRAME_PLAIN_NOT_UTF8 },   /* overlong */
        { "r" + std::string("c") + u32(7) + "\xfe\x82\x80\x80\x80\x80\x80", FRAME_PLAIN_NOT_UTF8 },   /* past 0x7FFFFFFF */
        { "h" + u32(1) + "c" + u32(1) + "\xff" + "u", FRAME_PLAIN_NOT_UTF8 },
        { "oi" + u32(0) + "r" + "u", FRAME_PLAIN_CLASS },
        { "ob" + u32(1) + "X" + "u", FRAME_PLAIN_BLESSED },
        { "ob" + u32(1) + "X" + "ob" + u32(1) + "Y" + "ru", FRAME_PLAIN_BLESSED },
        { "ob" + u32(1) + "X", FRAME_PLAIN_SHORT },
    };
    for (const auto &c : cases) {
        CHECK(plain_status(c.first) == c.second);
        run(c.first);
    }
}

} // namespace

/* Standalone driver: frame_fuzz_main [FILE...] runs each file, then
 * generated payloads: whole, cut at every byte, with one byte changed,
 * with a byte more. */
int main(int argc, char **argv)
{
    for (int a = 1; a < argc; a++) {
        std::string in;
        if (!driver_read_file(argv[a], in))
            return 2;
        run(in);
    }
    CHECK(frame_len_fits(FRAME_LEN_MAX) && !frame_len_fits((uint64_t)FRAME_LEN_MAX + 1));
    check_utf8_edges();
    check_plain_faults();
    const int rounds = 1500;
    for (int r = 0; r < rounds; r++) {
        std::string p = random_payload();
        run(p);
        for (size_t cut = 0; cut < p.size() && cut < 64; cut++)
            run(p.substr(0, cut));
        std::string q = p;
        q[next_rand() % q.size()] = (char)next_rand();
        run(q);
        run(p + (char)"UBx"[next_rand() % 3]);

        /* a body: valid whole, short at every byte, long by one */
        std::string body = random_body();
        CHECK(plain_status(body) == FRAME_OK);
        run(body);
        for (size_t cut = 0; cut < body.size(); cut++)
            CHECK(plain_status(body.substr(0, cut)) != FRAME_OK);
        CHECK(plain_status(body + 'u') == FRAME_PLAIN_TRAILING);
        q = body;
        q[next_rand() % q.size()] = (char)next_rand();
        run(q);
    }
    printf("frame_fuzz: %d files, %d generated payloads and bodies, all checks passed\n", argc - 1, rounds);
    return 0;
}
#endif
