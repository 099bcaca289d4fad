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
 *
 * With -DFRAME_FUZZ_MAIN the target gets a main of its own (no libFuzzer)
 * that runs the given files and a fixed series of generated inputs, for
 * the test suite (t/441_frame_core.t).
 */
#include "frame.h"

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
        if (!strchr("UBCSE", t) || t == 0)
            return FRAME_UNKNOWN_TYPE;
        ref_item it = { t, at, at + 1, 0, at + 1 };
        if (t != 'U') {
            if (size - at < 5)
                return FRAME_SHORT_LENGTH;
            uint32_t len;   /* host order */
            memcpy(&len, buf + at + 1, 4);
            if (len > size - at - 5)
                return FRAME_SHORT_DATA;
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
        }
    check_strip(buf, size);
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

/* A valid payload of random items, lengths around the field's bytes. */
std::string random_payload()
{
    static const char types[] = "UBCSE";
    uint32_t n = (uint32_t)(next_rand() % 12);
    std::string p(4, '\0');
    frame_put_u32(&p[0], n);
    for (uint32_t i = 0; i < n; i++) {
        unsigned char t = (unsigned char)types[next_rand() % 5];
        size_t len = t == 'U' ? 0 : next_rand() % (next_rand() % 4 ? 8 : 300);
        char hdr[5];
        p.append(hdr, frame_put_header(hdr, t, (uint32_t)len) - hdr);
        for (size_t k = 0; k < len; k++)
            p += (char)"UBCSE\0\xff"[next_rand() % 7];
    }
    return p;
}

void run(const std::string &s)
{
    LLVMFuzzerTestOneInput((const uint8_t *)s.data(), s.size());
}

} // namespace

/* Standalone driver: frame_fuzz_main [FILE...] runs each file, then
 * generated payloads: whole, cut at every byte, with one byte changed,
 * with a byte more. */
int main(int argc, char **argv)
{
    for (int a = 1; a < argc; a++) {
        FILE *f = fopen(argv[a], "rb");
        if (!f) {
            perror(argv[a]);
            return 2;
        }
        std::string in;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            in.append(buf, n);
        fclose(f);
        run(in);
    }
    CHECK(frame_len_fits(FRAME_LEN_MAX) && !frame_len_fits((uint64_t)FRAME_LEN_MAX + 1));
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
    }
    printf("frame_fuzz: %d files, %d generated payloads, all checks passed\n", argc - 1, rounds);
    return 0;
}
#endif
