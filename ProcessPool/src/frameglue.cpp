/*
 * frameglue.cpp - typed batch frames on Perl values.  The byte logic is
 * in frame.cpp; this file turns values into items and items into values.
 *
 * Perl code can run at many points here: get-magic (a tied array's
 * FETCH, a tied element), overloading of an error object, Storable and
 * its hooks (STORABLE_freeze, STORABLE_thaw, STORABLE_attach), DESTROY of
 * the temporaries they leave, __WARN__ and __DIE__ handlers.  Such code
 * may change or free the arrays, the hash and the payload string being
 * worked on.  So:
 *   - the array, the hash and the payload scalar are held by a reference
 *     count of our own to the end of the statement;
 *   - elements are fetched again by index for every item, never through
 *     a pointer to the array's storage kept across a call;
 *   - a string's bytes are copied into the result before anything else
 *     runs; the payload is read by offset, and after every thaw its
 *     buffer is fetched again and its length checked;
 *   - a result is a mortal, built privately: a croak leaves nothing half
 *     done where the caller can see it.
 * As everywhere in the module, no C++ object with a destructor lives
 * across a call that can croak.
 */
#include "host.h"
#include "frame.h"

#include <stdio.h>

namespace {

/* sv, kept alive to the end of the calling statement. */
inline SV *hold(pTHX_ SV *sv)
{
    return sv_2mortal(SvREFCNT_inc_simple_NN(sv));
}

/* Does reading sv make what is built from it tainted?  As the core's
 * string operations: a tainted value, or a statement already tainted. */
inline bool taints(pTHX_ SV *sv)
{
    return TAINTING_get && (TAINT_get || SvTAINTED(sv));
}

/* The array or hash an argument refers to (get-magic once), held. */
SV *container_arg(pTHX_ SV *arg, svtype type, const char *usage)
{
    SvGETMAGIC(arg);
    if (!SvROK(arg) || SvTYPE(SvRV(arg)) != type)
        croak("Usage: " FRAME_CLASS "::%s", usage);
    return hold(aTHX_ SvRV(arg));
}

/* ------------------------------------------------------------ Storable */

/* One of Storable's functions, looked up by an entry point the first
 * time it needs it and held to the end of the statement: a batch of
 * references calls it once per item, and a lookup by name costs as much
 * as a small freeze's own work.  A plain struct on the entry point's
 * stack: nothing to destroy when a croak passes. */
struct perl_fn {
    const char *name;     /* the subroutine's full name */
    const char *module;   /* the module that defines it */
    CV *cv;               /* NULL until looked up */
};

/* fn's subroutine; its module is loaded the first time (once per
 * interpreter: the lookup finds it afterwards).  Its loading is kept out
 * of the caller's expression's taint state: perl refuses a require while
 * that state is tainted. */
CV *perl_fn_cv(pTHX_ struct perl_fn *fn)
{
    if (fn->cv)
        return fn->cv;
    CV *cv = get_cv(fn->name, 0);
    if (!cv) {
        ENTER;
        SAVEBOOL(PL_tainted);
        TAINT_NOT;
        load_module(PERL_LOADMOD_NOIMPORT, newSVpv(fn->module, 0), NULL);
        LEAVE;
        cv = get_cv(fn->name, 0);
        if (!cv)
            croak("%s is not defined after loading %s", fn->name, fn->module);
    }
    fn->cv = (CV *)hold(aTHX_ (SV *)cv);
    return fn->cv;
}

/* Whether the call_sv with G_EVAL that just returned died: $@ then holds
 * the exception, a reference or a string that is not empty (a call that
 * returns clears it).  An object that is false (an overloaded bool, or an
 * empty string form) died all the same, and no overloading runs to tell. */
inline bool call_died(pTHX)
{
    SV *err = ERRSV;
    return SvROK(err) || SvTRUE_nomg(err);
}

/* Calls cv on arg (or on nothing, when NULL) in scalar context, inside
 * an eval and with the caller's $@ kept.  Returns a new SV: its result,
 * or when it died, with *died set, what it died with.  Its temporaries
 * are freed before it returns (their DESTROY may run). */
SV *call_scalar(pTHX_ CV *cv, SV *arg, bool *died)
{
    dSP;
    ENTER;
    SAVETMPS;
    save_scalar(PL_errgv);
    /* a stack of its own, as the handler's: a loop control in the code
     * called (a STORABLE_freeze hook, say) can't find a loop of the
     * caller's beyond this call and resume there; it dies, and is caught */
    PUSHSTACKi(PERLSI_UNKNOWN);
    SPAGAIN;
    PUSHMARK(SP);
    if (arg)
        XPUSHs(arg);
    PUTBACK;
    int n = call_sv((SV *)cv, G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *r = n > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    POPSTACK;
    *died = call_died(aTHX);
    SV *res = newSVsv(*died ? ERRSV : r);   /* both may be temporaries of the call */
    FREETMPS;
    LEAVE;
    return res;
}

/* The text of err, an exception, as a new mortal string.  An object is
 * made one by Frame::error_text, in an eval of its own: its overloading
 * may die too, and must not take the rest of a batch with it. */
SV *exception_text(pTHX_ SV *err)
{
    if (!SvROK(err))
        return sv_2mortal(newSVsv(err));
    struct perl_fn fn = { "Brindlecove::ProcessPool::Frame::error_text", "Brindlecove::ProcessPool::Frame",
                          NULL };
    bool died;
    SV *text = sv_2mortal(call_scalar(aTHX_ perl_fn_cv(aTHX_ &fn), sv_2mortal(newSVsv(err)), &died));
    return !died && SvOK(text) && !SvROK(text)
        ? text : sv_2mortal(newSVpvs("died with an object that can't be made a string"));
}

/* What an exception says, without the location perl appended: a mortal. */
SV *reason_of(pTHX_ SV *err)
{
    SV *why = sv_newmortal();
    sv_copypv(why, err);
    SvCUR_set(why, frame_strip_location(SvPVX_const(why), SvCUR(why)));
    *SvEND(why) = '\0';
    return why;
}

inline SV *too_long(pTHX_ STRLEN len)
{
    return newSVpvf("it is %" UVuf " bytes long, more than the %" UVuf " an item can hold",
                    (UV)len, (UV)FRAME_LEN_MAX);
}

/* Calls Storable's fn (freeze or thaw) on arg: call_scalar's result,
 * where an exception is made its text. */
SV *call_storable(pTHX_ struct perl_fn *fn, SV *arg, bool *died)
{
    SV *res = call_scalar(aTHX_ perl_fn_cv(aTHX_ fn), arg, died);
    if (!*died)
        return res;
    SV *err = sv_2mortal(res);   /* freed with the caller's temporaries */
    return newSVsv(exception_text(aTHX_ err));
}

/* ---------------------------------------------------------- the writer */

/* Appends one item to res. */
void append_item(pTHX_ SV *res, unsigned char type, const char *p, STRLEN len)
{
    STRLEN cur = SvCUR(res), size = frame_item_size(type, len);
    if (size > (STRLEN)-1 - cur - 1)
        croak("Out of memory: a frame larger than the address space");
    char *d = SvGROW(res, cur + size + 1) + cur;
    d = frame_put_header(d, type, (uint32_t)len);
    if (len)
        memcpy(d, p, len);
    SvCUR_set(res, cur + size);
}

/* Appends an S item: the Storable image of what ref refers to.  Returns
 * NULL, or when Storable refuses it, a mortal reason. */
SV *append_frozen(pTHX_ SV *res, SV *ref, struct perl_fn *freeze)
{
    bool died;
    SV *img = sv_2mortal(call_storable(aTHX_ freeze, ref, &died));
    if (died)
        return reason_of(aTHX_ img);
    if (!SvOK(img))
        return sv_2mortal(newSVpvs("Storable::freeze gave no image"));
    STRLEN len;
    const char *p = SvPV_const(img, len);
    if (!frame_len_fits(len))
        return sv_2mortal(too_long(aTHX_ len));
    append_item(aTHX_ res, FRAME_STORABLE, p, len);
    return NULL;
}

/* --------------------------------------------------- plain data, written */

/* A reference to plain data goes as a P item (frame.h has its nodes):
 * arrays, hashes and scalars, blessed or not, read from their fields.  No
 * Perl code runs while one is written: no magic is run, nothing is
 * stringified (an overloaded object's overloading stays unused), no hook
 * is called.  Anything else anywhere in the value sends the whole item to
 * Storable instead, which keeps what P cannot say or refuses the value
 * with its own message:
 *   - magic other than taint and perl's bookkeeping that no reader sees
 *     (plain_magic): a tie, a vstring, get-magic of any kind;
 *   - a weak reference, a restricted hash, an array not owning its
 *     elements, an object met as an element rather than referred to;
 *   - an object whose class has a STORABLE_freeze method: it must run;
 *   - a referent that is no array, hash or plain scalar (code, a glob, an
 *     I/O handle, a format, a regexp, an lvalue ...), a scalar whose
 *     public flags give no string, integer or number;
 *   - a value met twice (shared, or a cycle), which P would copy twice;
 *   - references nested deeper than FRAME_PLAIN_DEPTH, a character string
 *     beyond frame_utf8_ok's range, an item over FRAME_LEN_MAX bytes.
 * The P bytes written so far are then dropped: a value is read once more,
 * by Storable, only when it is not plain data. */

#define PLAIN_FEW 16   /* values with more than one reference, held inline */

/* One P item being written.  A plain struct on the C stack: nothing to
 * destroy when a croak passes. */
struct plain_writer {
    SV *res;          /* the result: nodes go at its end */
    bool tainted;     /* a tainted scalar was read */
    size_t nseen;     /* values met with more than one reference */
    SV **table;       /* past PLAIN_FEW of them: an open-addressed table in
                       * a mortal buffer, else NULL */
    size_t mask;      /* the table's size less 1 */
    SV *few[PLAIN_FEW];
};

inline size_t seen_slot(const SV *sv, size_t mask)
{
    /* SV heads sit on 8-byte boundaries in arenas: spread them out */
    return (size_t)(((uint64_t)(uintptr_t)sv * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

inline void seen_put(SV **table, size_t mask, SV *sv)
{
    size_t i = seen_slot(sv, mask);
    while (table[i])
        i = (i + 1) & mask;
    table[i] = sv;
}

/* A table twice as large (the first one four times PLAIN_FEW), holding
 * what the old one or the inline array held. */
void seen_grow(pTHX_ struct plain_writer *w)
{
    size_t size = w->table ? (w->mask + 1) * 2 : 4 * PLAIN_FEW;
    SV **t = (SV **)SvPVX(sv_2mortal(newSV(size * sizeof(SV *))));
    memset(t, 0, size * sizeof(SV *));
    if (w->table) {
        for (size_t i = 0; i <= w->mask; i++)
            if (w->table[i])
                seen_put(t, size - 1, w->table[i]);
    } else {
        for (size_t i = 0; i < w->nseen; i++)
            seen_put(t, size - 1, w->few[i]);
    }
    w->table = t;
    w->mask = size - 1;
}

/* Is this the first time sv, which has more than one reference, is met
 * in the item?  perl's immortals (undef, yes, no) are values, not data
 * that can be shared. */
bool seen_first(pTHX_ struct plain_writer *w, SV *sv)
{
    if (SvIMMORTAL(sv))
        return true;
    if (!w->table) {
        for (size_t i = 0; i < w->nseen; i++)
            if (w->few[i] == sv)
                return false;
        if (w->nseen < PLAIN_FEW) {
            w->few[w->nseen++] = sv;
            return true;
        }
        seen_grow(aTHX_ w);
    } else {
        for (size_t i = seen_slot(sv, w->mask); w->table[i]; i = (i + 1) & w->mask)
            if (w->table[i] == sv)
                return false;
        if (2 * (w->nseen + 1) > w->mask + 1)
            seen_grow(aTHX_ w);
    }
    seen_put(w->table, w->mask, sv);
    w->nseen++;
    return true;
}

/* Is this the first time sv is met in the item?  One with a single
 * reference can be met only once: only the others are remembered. */
inline bool first_meeting(pTHX_ struct plain_writer *w, SV *sv)
{
    return SvREFCNT(sv) <= 1 || seen_first(aTHX_ w, sv);
}

/* Makes room for n more bytes at the end of res; returns where they go.
 * A P item is written a node at a time, so the buffer at least doubles
 * (and takes PLAIN_ROOM bytes more at the least: the first guess for a
 * reference is small). */
#define PLAIN_ROOM 256
char *grow(pTHX_ SV *res, STRLEN n)
{
    STRLEN cur = SvCUR(res), len = SvLEN(res);
    if (cur > (STRLEN)-1 / 4 || n > (STRLEN)-1 / 4 - cur)
        croak("Out of memory: a frame larger than the address space");
    STRLEN want = cur + n + 1;
    if (want < len * 2)
        want = len * 2;
    if (want < cur + PLAIN_ROOM)
        want = cur + PLAIN_ROOM;
    return SvGROW(res, want) + cur;
}

/* Where n more bytes go at the end of res (a NUL's room kept after them). */
inline char *room(pTHX_ SV *res, STRLEN n)
{
    STRLEN cur = SvCUR(res);
    if (LIKELY(n < SvLEN(res) - cur))
        return SvPVX(res) + cur;
    return grow(aTHX_ res, n);
}

inline void put_tag(pTHX_ SV *res, unsigned char tag)
{
    *room(aTHX_ res, 1) = (char)tag;
    SvCUR_set(res, SvCUR(res) + 1);
}

/* A tag and a 32-bit count or length. */
inline void put_count(pTHX_ SV *res, unsigned char tag, uint32_t n)
{
    char *d = room(aTHX_ res, 1 + FRAME_U32_SIZE);
    *d = (char)tag;
    frame_put_u32(d + 1, n);
    SvCUR_set(res, SvCUR(res) + 1 + FRAME_U32_SIZE);
}

/* nv as a double in *d; false for a long double that a double can't
 * hold (NaN is held, though it equals nothing). */
inline bool as_double(NV nv, double *d)
{
    *d = (double)nv;
    return (NV)*d == nv || nv != nv;
}

inline void put_num(pTHX_ SV *res, unsigned char tag, uint64_t bits)
{
    char *d = room(aTHX_ res, 1 + FRAME_NUM_SIZE);
    *d = (char)tag;
    frame_put_u64(d + 1, bits);
    SvCUR_set(res, SvCUR(res) + 1 + FRAME_NUM_SIZE);
}

/* Copies len bytes from p to d.  Keys and values are mostly a few bytes
 * long, for which a call to memcpy costs more than the copy: up to 16
 * they are moved as two words that may overlap, read and written within
 * the len bytes. */
inline void copy_bytes(char *d, const char *p, size_t len)
{
    if (len >= 8 && len <= 16) {
        uint64_t a, b;
        memcpy(&a, p, 8);
        memcpy(&b, p + len - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + len - 8, &b, 8);
    } else if (len >= 4 && len < 8) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + len - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + len - 4, &b, 4);
    } else if (len < 4) {
        for (size_t i = 0; i < len; i++)
            d[i] = p[i];
    } else {
        memcpy(d, p, len);
    }
}

/* A b or c node of p[0..len), len within FRAME_LEN_MAX. */
void put_string(pTHX_ SV *res, unsigned char tag, const char *p, STRLEN len)
{
    char *d = room(aTHX_ res, 1 + FRAME_U32_SIZE + len);
    *d = (char)tag;
    d = frame_put_u32(d + 1, (uint32_t)len);
    copy_bytes(d, p, len);
    SvCUR_set(res, SvCUR(res) + 1 + FRAME_U32_SIZE + len);
}

/* Is all of sv's magic such that it stays plain data?  Taint (a tainted
 * value only taints the result), and what perl keeps for itself: the
 * UTF-8 offsets cache, $#array's proxy, the list of weak references to a
 * value (the weak references themselves are refused where they are met).
 * Notes a tainted value. */
bool plain_magic(pTHX_ struct plain_writer *w, SV *sv)
{
    for (const MAGIC *mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic) {
        switch (mg->mg_type) {
        case PERL_MAGIC_taint:
            if (SvTAINTED(sv))
                w->tainted = true;
            break;
        case PERL_MAGIC_utf8:
        case PERL_MAGIC_arylen_p:
        case PERL_MAGIC_backref:
            break;
        default:
            return false;
        }
    }
    return true;
}

bool put_ref(pTHX_ struct plain_writer *w, SV *target, unsigned depth);

/* The node of the scalar sv under depth references: what its flags say
 * it holds, its string form first (as B and C items).  Nothing is
 * converted or fetched: a scalar with private flags only, a value that
 * only get-magic would give, is not plain data. */
bool put_scalar(pTHX_ struct plain_writer *w, SV *sv, unsigned depth)
{
    switch (SvTYPE(sv)) {
    case SVt_NULL: case SVt_IV: case SVt_NV: case SVt_PV:
    case SVt_PVIV: case SVt_PVNV: case SVt_PVMG:
        break;
    default:
        return false;
    }
    if (SvMAGICAL(sv) && !plain_magic(aTHX_ w, sv))
        return false;
    SV *res = w->res;
    if (SvROK(sv))
        return !SvWEAKREF(sv) && put_ref(aTHX_ w, SvRV(sv), depth + 1);
    if (SvPOK(sv)) {
        const char *p = SvPVX_const(sv);
        STRLEN len = SvCUR(sv);
        if (!frame_len_fits(len) || (SvUTF8(sv) && !frame_utf8_ok(p, len)))
            return false;
        put_string(aTHX_ res, SvUTF8(sv) ? FRAME_NODE_CHARS : FRAME_NODE_BYTES, p, len);
    } else if (SvIOK(sv)) {
        if (SvIsUV(sv) && SvUVX(sv) > (UV)IV_MAX)
            put_num(aTHX_ res, FRAME_NODE_UINT, (uint64_t)SvUVX(sv));
        else
            put_num(aTHX_ res, FRAME_NODE_INT, (uint64_t)(int64_t)SvIVX(sv));
    } else if (SvNOK(sv)) {
        double d;
        if (!as_double(SvNVX(sv), &d))
            return false;
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        put_num(aTHX_ res, FRAME_NODE_NUM, bits);
    } else if (!SvOK(sv)) {
        put_tag(aTHX_ res, FRAME_NODE_UNDEF);
    } else {
        return false;
    }
    return true;
}

/* An element or a hash value: a scalar met in a container. */
inline bool put_member(pTHX_ struct plain_writer *w, SV *sv, unsigned depth)
{
    return !SvOBJECT(sv) && first_meeting(aTHX_ w, sv) && put_scalar(aTHX_ w, sv, depth);
}

bool put_array(pTHX_ struct plain_writer *w, AV *av, unsigned depth)
{
    if (!AvREAL(av))
        return false;
    SSize_t n = AvFILLp(av) + 1;
    if ((uint64_t)n > FRAME_LEN_MAX)
        return false;
    put_count(aTHX_ w->res, FRAME_NODE_ARRAY, (uint32_t)n);
    for (SSize_t k = 0; k < n; k++) {
        SV *e = AvARRAY(av)[k];
        if (!e)
            put_tag(aTHX_ w->res, FRAME_NODE_UNDEF);   /* a nonexistent element */
        else if (!put_member(aTHX_ w, e, depth))
            return false;
    }
    return true;
}

/* A key as a b or c node.  A key stored as bytes though given as
 * characters (all of them below 0x100) goes as characters again, so that
 * the copy's keys come back flagged as the original's do. */
bool put_key(pTHX_ struct plain_writer *w, HEK *hek)
{
    const char *k = HEK_KEY(hek);
    I32 len = HEK_LEN(hek);
    if (len < 0)
        return false;
    if (HEK_UTF8(hek)) {
        if (!frame_utf8_ok(k, (STRLEN)len))
            return false;
        put_string(aTHX_ w->res, FRAME_NODE_CHARS, k, (STRLEN)len);
    } else if (HEK_WASUTF8(hek)) {
        STRLEN n = (STRLEN)len;
        for (I32 i = 0; i < len; i++)
            n += (unsigned char)k[i] >> 7;
        if (n > FRAME_KEY_LEN_MAX)
            return false;
        char *d = room(aTHX_ w->res, 1 + FRAME_U32_SIZE + n);
        *d = (char)FRAME_NODE_CHARS;
        d = frame_put_u32(d + 1, (uint32_t)n);
        for (I32 i = 0; i < len; i++) {
            unsigned char c = (unsigned char)k[i];
            if (c < 0x80) {
                *d++ = (char)c;
            } else {
                *d++ = (char)(0xC0 | (c >> 6));
                *d++ = (char)(0x80 | (c & 0x3F));
            }
        }
        SvCUR_set(w->res, SvCUR(w->res) + 1 + FRAME_U32_SIZE + n);
    } else {
        put_string(aTHX_ w->res, FRAME_NODE_BYTES, k, (STRLEN)len);
    }
    return true;
}

/* The entries are read from the hash's buckets: its iterator, which each
 * and keys share with the caller, is left where it was. */
bool put_hash(pTHX_ struct plain_writer *w, HV *hv, unsigned depth)
{
    if (SvREADONLY(hv))
        return false;   /* restricted: Storable keeps it so */
    STRLEN n = HvTOTALKEYS(hv), done = 0;
    if ((uint64_t)n > FRAME_LEN_MAX)
        return false;
    put_count(aTHX_ w->res, FRAME_NODE_HASH, (uint32_t)n);
    if (n == 0)
        return true;
    HE **buckets = HvARRAY(hv);
    for (STRLEN i = 0; i <= HvMAX(hv); i++) {
        for (HE *he = buckets[i]; he; he = HeNEXT(he)) {
            SV *v = HeVAL(he);
            if (v == &PL_sv_placeholder)
                continue;
            if (!put_key(aTHX_ w, HeKEY_hek(he)) || !put_member(aTHX_ w, v, depth))
                return false;
            done++;
        }
    }
    return done == n;
}

/* The class node of an object.  Its STORABLE_freeze is looked up as
 * Storable looks it up (inherited, no AUTOLOAD), at level -1: that leaves
 * no method-cache glob in the class. */
bool put_class(pTHX_ struct plain_writer *w, HV *stash)
{
    const char *name = HvNAME_get(stash);
    if (!name)
        return false;
    STRLEN len = HvNAMELEN_get(stash);
    bool utf8 = HvNAMEUTF8(stash);
    if (gv_fetchmeth_pvn(stash, "STORABLE_freeze", sizeof "STORABLE_freeze" - 1, -1, 0))
        return false;
    if (utf8 && !frame_utf8_ok(name, len))
        return false;
    put_tag(aTHX_ w->res, FRAME_NODE_BLESSED);
    put_string(aTHX_ w->res, utf8 ? FRAME_NODE_CHARS : FRAME_NODE_BYTES, name, len);
    return true;
}

/* The node of a reference to target, the depth-th reference down. */
bool put_ref(pTHX_ struct plain_writer *w, SV *target, unsigned depth)
{
    if (depth > FRAME_PLAIN_DEPTH)
        return false;
    svtype type = SvTYPE(target);
    if (type > SVt_PVMG && type != SVt_PVAV && type != SVt_PVHV)
        return false;
    if (!first_meeting(aTHX_ w, target))
        return false;
    if (SvOBJECT(target) && !put_class(aTHX_ w, SvSTASH(target)))
        return false;
    if (type == SVt_PVAV || type == SVt_PVHV) {
        if (SvMAGICAL(target) && !plain_magic(aTHX_ w, target))
            return false;
        return type == SVt_PVAV ? put_array(aTHX_ w, (AV *)target, depth)
                                : put_hash(aTHX_ w, (HV *)target, depth);
    }
    put_tag(aTHX_ w->res, FRAME_NODE_SCALAR);
    return put_scalar(aTHX_ w, target, depth);
}

/* Appends a P item for a reference to target when what it refers to is
 * plain data, and notes in *tainted a tainted scalar read.  Returns false,
 * the result as it was, when it is not. */
bool append_plain(pTHX_ SV *res, SV *target, bool *tainted)
{
    const STRLEN start = SvCUR(res), header = frame_header_size(FRAME_PLAIN);
    *room(aTHX_ res, header) = (char)FRAME_PLAIN;
    SvCUR_set(res, start + header);
    struct plain_writer w;
    w.res = res;
    w.tainted = false;
    w.nseen = 0;
    w.table = NULL;
    w.mask = 0;
    if (put_ref(aTHX_ &w, target, 1)) {
        STRLEN len = SvCUR(res) - start - header;
        if (frame_len_fits(len)) {
            frame_put_u32(SvPVX(res) + start + 1, (uint32_t)len);
            *tainted |= w.tainted;
            return true;
        }
    }
    SvCUR_set(res, start);
    return false;
}

/* Appends an N item for nv, a number that was never made a string nor is
 * an integer (perl flags an integer compared with a fraction as a float
 * too; its string form is exact): its string form (15 digits) would not
 * be the same number.  False for a long double that a double can't hold:
 * it goes as its string. */
bool append_number(pTHX_ SV *res, NV nv)
{
    double d;
    if (!as_double(nv, &d))
        return false;
    append_item(aTHX_ res, FRAME_NUM, (const char *)&d, FRAME_NUM_SIZE);
    return true;
}

/* Appends the item for the value sv, whose get-magic has run, and notes
 * in *tainted a tainted scalar read inside a reference.  Returns NULL, or
 * when it cannot be copied, a mortal reason.  A reference that is not
 * plain data is frozen through a reference of our own: the element itself
 * may be magical, and handing it to Storable would run its FETCH again. */
SV *append_value(pTHX_ SV *res, SV *sv, struct perl_fn *freeze, bool *tainted)
{
    if (isGV_with_GP(sv))
        return sv_2mortal(newSVpvs("it is a glob"));
    if (SvROK(sv)) {
        if (append_plain(aTHX_ res, SvRV(sv), tainted))
            return NULL;
        return append_frozen(aTHX_ res, sv_2mortal(newRV_inc(SvRV(sv))), freeze);
    }
    if (!SvOK(sv)) {
        append_item(aTHX_ res, FRAME_UNDEF, NULL, 0);
        return NULL;
    }
    if (SvNOK(sv) && !SvPOK(sv) && !SvIOK(sv) && append_number(aTHX_ res, SvNVX(sv)))
        return NULL;
    STRLEN len;
    const char *p = SvPV_nomg_const(sv, len);   /* no Perl code: not a reference */
    if (!frame_len_fits(len))
        return sv_2mortal(too_long(aTHX_ len));
    /* the reader refuses such an item, and the whole frame with it */
    if (SvUTF8(sv) && !frame_utf8_ok(p, len))
        return sv_2mortal(newSVpvs("a character string that is not well-formed UTF-8"));
    append_item(aTHX_ res, SvUTF8(sv) ? FRAME_CHARS : FRAME_BYTES, p, len);
    return NULL;
}

/* sv with its get-magic run once.  A FETCH may drop the last reference
 * to sv itself (emptying the array or hash it is in): a magical sv is
 * held first.  The caller holds one that may run overloading. */
SV *got(pTHX_ SV *sv)
{
    if (SvGMAGICAL(sv)) {
        hold(aTHX_ sv);
        mg_get(sv);
    }
    return sv;
}

/* The element at index i of av with its get-magic run once, or NULL for
 * a nonexistent one.  Only as long as no Perl code runs: a freeze hook
 * may drop it. */
SV *element(pTHX_ AV *av, SSize_t i)
{
    SV **svp = av_fetch(av, i, 0);
    return svp ? got(aTHX_ *svp) : NULL;
}

/* A first size for the result: the lengths of the plain strings among the
 * elements as they stand (read from their fields: no Perl code) and a
 * guess for the others.  Only a guess: the writes grow the buffer.  A
 * string too long for an item counts for nothing: it will be refused. */
STRLEN size_guess(pTHX_ AV *av, SSize_t from, SSize_t n)
{
    STRLEN sum = FRAME_U32_SIZE;
    if (SvRMAGICAL(av))
        return sum + (STRLEN)(n - from) * 8;
    SV **a = AvARRAY(av);
    for (SSize_t i = from; i < n && i <= AvFILLp(av); i++) {
        bool plain = a[i] && SvPOK(a[i]) && !SvGMAGICAL(a[i]) && frame_len_fits(SvCUR(a[i]));
        sum += 1 + FRAME_U32_SIZE + (plain ? SvCUR(a[i]) : 8);
    }
    return sum + 1;
}

/* A new mortal result of room bytes, empty. */
SV *new_result(pTHX_ STRLEN room)
{
    SV *res = sv_2mortal(newSV(room));
    SvPOK_only(res);
    SvCUR_set(res, 0);
    return res;
}

/* ------------------------------------------------------------- replies */

/* The message %errors holds for index i (get-magic run once), or NULL. */
SV *error_for(pTHX_ HV *errors, SSize_t i)
{
    if (!SvRMAGICAL(errors) && HvTOTALKEYS(errors) == 0)
        return NULL;
    char key[24];
    int klen = snprintf(key, sizeof key, "%" IVdf, (IV)i);
    /* a tied hash's fetch makes an element whatever EXISTS says */
    if (SvRMAGICAL(errors) && !hv_exists(errors, key, klen))
        return NULL;
    SV **svp = hv_fetch(errors, key, klen, 0);
    if (!svp)
        return NULL;
    /* an object's overloading may delete it from the hash while it runs */
    if (SvROK(*svp))
        hold(aTHX_ *svp);
    return got(aTHX_ *svp);
}

/* Appends an E item of the message msg (get-magic run): its UTF-8 bytes
 * when it holds characters, else its bytes. */
void append_error(pTHX_ SV *res, SV *msg)
{
    STRLEN len = 0;
    const char *p = SvOK(msg) ? SvPV_nomg_const(msg, len) : "";   /* overloading may run */
    if (!frame_len_fits(len)) {
        SV *why = sv_2mortal(too_long(aTHX_ len));
        why = sv_2mortal(newSVpvf("its error message can't be copied to the parent: %" SVf,
                                  SVfARG(why)));
        p = SvPV_nomg_const(why, len);
    }
    append_item(aTHX_ res, FRAME_ERROR, p, len);
}

/* ----------------------------------------------------------- the reader */

[[noreturn]] void malformed(pTHX_ const char *what, enum frame_status st)
{
    croak("internal error: a malformed %s (%s)", what, frame_status_text(st));
}

/* An offset argument as a size_t; croaks for a negative one. */
size_t offset_of(pTHX_ int64_t off, const char *what)
{
    if (off < 0)
        croak("internal error: a negative offset into %s", what);
    return (uint64_t)off > (uint64_t)(size_t)-1 ? (size_t)-1 : (size_t)off;
}

/* An E item's text: flagged when its high bytes are valid UTF-8. */
SV *error_text(pTHX_ const char *p, STRLEN len)
{
    SV *msg = newSVpvn(p, len);
    if (!is_utf8_invariant_string((const U8 *)p, len) && is_utf8_string((const U8 *)p, len))
        SvUTF8_on(msg);
    return msg;
}

/* Stores msg, a new SV, in errors (a plain hash) under index.  A value it
 * replaces is freed with the caller's temporaries, not now: its DESTROY
 * would run while a payload is read.  msg is mortal until it is stored: a
 * hash that a hook made read-only croaks, and a tied one stores nothing. */
void store_error(pTHX_ HV *errors, UV index, SV *msg)
{
    char key[24];
    int klen = snprintf(key, sizeof key, "%" UVuf, index);
    sv_2mortal(msg);
    if (SvRMAGICAL(errors))
        croak("internal error: unpack_into needs a plain hash");
    SV **old = hv_fetch(errors, key, klen, 0);
    if (old && *old)
        sv_2mortal(SvREFCNT_inc_simple_NN(*old));
    if (!hv_store(errors, key, klen, SvREFCNT_inc_simple_NN(msg), 0)) {
        SvREFCNT_dec(msg);
        croak("internal error: unpack_into needs a plain hash");
    }
}

/* The value the S item at it of pl stands for: a new SV; or, when its
 * thaw dies or gives no reference, NULL and "can't be thawed: REASON"
 * stored in errors under index.  The value fails alone: the items around
 * it are read as ever. */
SV *thawed(pTHX_ SV *pl, const struct frame_item *it, UV index, bool tainted,
           HV *errors, struct perl_fn *thaw)
{
    /* Storable gets a copy: its hooks may change the payload.  A tainted
     * image makes Storable taint the scalars it makes. */
    SV *img = sv_2mortal(newSVpvn(SvPVX_const(pl) + it->data, it->len));
    if (tainted)
        SvTAINTED_on(img);
    bool died;
    SV *val = call_storable(aTHX_ thaw, img, &died);
    if (!died && SvROK(val))
        return val;
    SV *why = died ? reason_of(aTHX_ sv_2mortal(val))
                   : (SvREFCNT_dec_NN(val), sv_2mortal(newSVpvs("Storable::thaw gave no reference")));
    SV *msg = newSVpvf("can't be thawed: %" SVf, SVfARG(why));
    if (tainted)
        SvTAINTED_on(msg);
    store_error(aTHX_ errors, index, msg);
    return NULL;
}

/* --------------------------------------------------- plain data, read */

/* A P item's body being built, once frame_plain_check has found it
 * whole: every node is read in order with no check of its own.  The body
 * is read in place, through a pointer into the payload: no Perl code runs
 * while it is built (no magic on what is made, gv_stashpvn and sv_bless
 * call none; a key given twice croaks rather than free the value it
 * would replace, whose DESTROY could run). */
struct plain_reader {
    const char *p;    /* the next node */
    UV index;         /* the item's, for messages */
    bool tainted;     /* taint every scalar made */
};

inline uint32_t take_u32(struct plain_reader *r)
{
    uint32_t v = frame_get_u32(r->p);
    r->p += FRAME_U32_SIZE;
    return v;
}

inline uint64_t take_u64(struct plain_reader *r)
{
    uint64_t v = frame_get_u64(r->p);
    r->p += FRAME_NUM_SIZE;
    return v;
}

/* A new scalar of the leaf node (u, b, c, i, v or n) at r->p, whose tag
 * is read already.  Made whole, of the type it needs: a scalar made undef
 * and given its value after would be upgraded on the way. */
SV *new_leaf(pTHX_ struct plain_reader *r, unsigned char tag)
{
    SV *sv;
    switch (tag) {
    case FRAME_NODE_BYTES:
    case FRAME_NODE_CHARS: {
        uint32_t len = take_u32(r);
        sv = newSV_type(SVt_PV);
        char *d = SvGROW(sv, (STRLEN)len + 1);
        copy_bytes(d, r->p, len);
        d[len] = '\0';
        SvCUR_set(sv, len);
        SvPOK_on(sv);
        if (tag == FRAME_NODE_CHARS)
            SvUTF8_on(sv);
        r->p += len;
        break;
    }
    case FRAME_NODE_INT: {
        int64_t v = (int64_t)take_u64(r);
#if IVSIZE < 8
        if (v < IV_MIN || v > IV_MAX) {
            sv = newSVnv((NV)v);
            break;
        }
#endif
        sv = newSV_type(SVt_IV);
        SvIV_set(sv, (IV)v);
        SvIOK_on(sv);
        break;
    }
    case FRAME_NODE_UINT: {
        uint64_t v = take_u64(r);
#if UVSIZE < 8
        if (v > UV_MAX) {
            sv = newSVnv((NV)v);
            break;
        }
#endif
        sv = newSVuv((UV)v);
        break;
    }
    case FRAME_NODE_NUM: {
        uint64_t bits = take_u64(r);
        double d;
        memcpy(&d, &bits, sizeof d);
        sv = newSV_type(SVt_NV);
        SvNV_set(sv, (NV)d);
        SvNOK_on(sv);
        break;
    }
    default:   /* FRAME_NODE_UNDEF */
        sv = newSV(0);
        break;
    }
    if (r->tainted)
        SvTAINTED_on(sv);
    return sv;
}

void build_ref(pTHX_ struct plain_reader *r, unsigned char tag, SV *sv);

/* A new scalar of the node at r->p, handed to put(place, sv) before
 * anything inside it is built: a croak then frees it with its parent. */
template <typename Put>
inline void build_member(pTHX_ struct plain_reader *r, Put put)
{
    unsigned char tag = (unsigned char)*r->p++;
    if (frame_node_is_ref(tag)) {
        SV *sv = newSV_type(SVt_IV);
        put(sv);
        build_ref(aTHX_ r, tag, sv);
    } else {
        put(new_leaf(aTHX_ r, tag));
    }
}

/* Makes sv, a new scalar of type IV at most that its parent already
 * holds, the reference of the a, h, r or o node at r->p, whose tag is
 * read already.  The recursion is bounded by the checked depth. */
void build_ref(pTHX_ struct plain_reader *r, unsigned char tag, SV *sv)
{
    switch (tag) {
    case FRAME_NODE_ARRAY: {
        uint32_t n = take_u32(r);
        AV *av = newAV();
        sv_setrv_noinc(sv, (SV *)av);
        if (n == 0)
            break;
        if ((uint64_t)n - 1 > (uint64_t)SSize_t_MAX)
            croak("Out of memory: an array larger than the address space");
        av_extend(av, (SSize_t)n - 1);
        for (uint32_t k = 0; k < n; k++)
            build_member(aTHX_ r, [&](SV *e) {
                AvARRAY(av)[k] = e;
                AvFILLp(av) = (SSize_t)k;
            });
        break;
    }
    case FRAME_NODE_HASH: {
        uint32_t n = take_u32(r);
        HV *hv = newHV();
        sv_setrv_noinc(sv, (SV *)hv);
        if (n > 0)
            hv_ksplit(hv, (IV)n);   /* no split while it fills */
        for (uint32_t k = 0; k < n; k++) {
            unsigned char kt = (unsigned char)*r->p++;
            uint32_t klen = take_u32(r);   /* at most FRAME_KEY_LEN_MAX */
            const char *key = r->p;
            r->p += klen;
            /* an entry with no value yet; one that has a value was there
             * before: a key given twice, refused rather than replaced (the
             * value it would free could run a DESTROY) */
            SV **svp = (SV **)hv_common(hv, NULL, key, klen, kt == FRAME_NODE_CHARS ? HVhek_UTF8 : 0,
                                        HV_FETCH_LVALUE | HV_FETCH_EMPTY_HE | HV_FETCH_JUST_SV,
                                        NULL, 0);
            if (!svp || *svp)
                croak("internal error: a malformed payload (item %" UVuf ", plain data: a key twice in a hash)",
                      r->index);
            build_member(aTHX_ r, [&](SV *v) { *svp = v; });
        }
        break;
    }
    case FRAME_NODE_SCALAR:
        build_member(aTHX_ r, [&](SV *inner) { sv_setrv_noinc(sv, inner); });
        break;
    case FRAME_NODE_BLESSED: {
        unsigned char ct = (unsigned char)*r->p++;
        uint32_t len = take_u32(r);
        HV *stash = gv_stashpvn(r->p, len, GV_ADD | (ct == FRAME_NODE_CHARS ? SVf_UTF8 : 0));
        r->p += len;
        build_ref(aTHX_ r, (unsigned char)*r->p++, sv);   /* tainted there */
        sv_bless(sv, stash);
        return;
    }
    }
    if (r->tainted)
        SvTAINTED_on(sv);
}

/* The value the P item at it of pl stands for: a new SV, built once the
 * whole body has been checked. */
SV *plain_value(pTHX_ SV *pl, const struct frame_item *it, UV index, bool tainted)
{
    const char *body = SvPVX_const(pl) + it->data;
    enum frame_status st = frame_plain_check(body, it->len);
    if (st != FRAME_OK)
        croak("internal error: a malformed payload (item %" UVuf ", plain data: %s)", index,
              frame_status_text(st));
    /* a mortal while it is built: a croak frees whatever was made */
    SV *val = sv_2mortal(newSV_type(SVt_IV));
    struct plain_reader r = { body, index, tainted };
    build_ref(aTHX_ &r, (unsigned char)*r.p++, val);
    SvTEMP_off(val);
    return SvREFCNT_inc_simple_NN(val);
}

/* The value the item at it of pl stands for: a new SV.  An E item, or an
 * S item that can't be thawed, gives undef, its message stored in errors
 * under index. */
SV *item_value(pTHX_ SV *pl, const struct frame_item *it, UV index, bool tainted, HV *errors,
              struct perl_fn *thaw)
{
    const char *p = SvPVX_const(pl) + it->data;
    SV *val;
    switch (it->type) {
    case FRAME_UNDEF:
        return newSV(0);
    case FRAME_PLAIN:
        return plain_value(aTHX_ pl, it, index, tainted);
    case FRAME_STORABLE:
        val = thawed(aTHX_ pl, it, index, tainted, errors, thaw);
        if (!val)
            return newSV(0);
        break;
    case FRAME_NUM: {
        double d;
        memcpy(&d, p, FRAME_NUM_SIZE);
        val = newSVnv((NV)d);
        break;
    }
    case FRAME_CHARS:
        /* perl trusts a flagged string to be well formed */
        if (!is_utf8_string((const U8 *)p, it->len))
            croak("internal error: a malformed payload (item %" UVuf " is not UTF-8)", index);
        val = newSVpvn_flags(p, it->len, SVf_UTF8);
        break;
    case FRAME_ERROR: {
        SV *msg = error_text(aTHX_ p, it->len);
        if (tainted)
            SvTAINTED_on(msg);
        store_error(aTHX_ errors, index, msg);
        return newSV(0);
    }
    default:
        val = newSVpvn(p, it->len);
        break;
    }
    if (tainted)
        SvTAINTED_on(val);
    return val;
}

/* Croaks unless pl still holds at least size bytes as a byte string:
 * what a thaw's hooks ran may have changed it. */
void check_unchanged(pTHX_ SV *pl, STRLEN size)
{
    if (!SvPOK(pl) || SvUTF8(pl) || SvCUR(pl) < size)
        croak("internal error: the payload changed while it was read");
}

/* Is taint the only magic of sv?  Its get-magic only marks the statement
 * tainted: the string can be read in place, as a plain one is (a list
 * cut in many payloads is not copied for every cut). */
bool only_taint_magic(SV *sv)
{
    for (const MAGIC *mg = SvMAGIC(sv); mg; mg = mg->mg_moremagic)
        if (mg->mg_type != PERL_MAGIC_taint)
            return false;
    return true;
}

/* The payload at off of pl, checked whole; returns its count. */
uint32_t checked_count(pTHX_ SV *pl, size_t off)
{
    uint32_t count;
    enum frame_status st = frame_check_payload(SvPVX_const(pl), SvCUR(pl), off, &count);
    if (st != FRAME_OK)
        malformed(aTHX_ "payload", st);
    return count;
}

/* Appends the item of one element sv (NULL: a nonexistent one, undef),
 * its get-magic run, noting its taint in *tainted.  Returns NULL, or
 * when it cannot be copied, a mortal reason. */
SV *append_element(pTHX_ SV *res, SV *sv, struct perl_fn *freeze, bool *tainted)
{
    if (!sv) {
        append_item(aTHX_ res, FRAME_UNDEF, NULL, 0);
        return NULL;
    }
    *tainted |= taints(aTHX_ sv);
    return append_value(aTHX_ res, sv, freeze, tainted);   /* sv is not used after it */
}

/* Appends a reply as append_element does; one that cannot be copied
 * fails its own request: an E item saying why. */
void append_reply(pTHX_ SV *res, SV *sv, struct perl_fn *freeze, bool *tainted)
{
    SV *why = append_element(aTHX_ res, sv, freeze, tainted);
    if (why)
        append_error(aTHX_ res, sv_2mortal(newSVpvf(
            "its reply can't be copied to the parent: %" SVf, SVfARG(why))));
}

} // namespace

SV *frame_pack_requests(pTHX_ SV *aref, int64_t from, int64_t count, bool counted)
{
    const char *usage = counted ? "pack_payload(\\@values, from=0, count=all)"
                                : "pack_requests(\\@values, from=0, count=all)";
    AV *av = (AV *)container_arg(aTHX_ aref, SVt_PVAV, usage);
    /* the elements there are now; hooks may shorten the array meanwhile,
     * and an element gone by its turn is undef */
    SSize_t top = av_top_index(av) + 1;
    if (from < 0 || count < -1)
        croak("internal error: a negative index or count of requests");
    if (from > (int64_t)top)
        from = top;   /* nothing: not a count below zero */
    SSize_t n = count < 0 || count > (int64_t)top - from ? top : (SSize_t)(from + count);
    if (counted && (uint64_t)(n - from) > FRAME_LEN_MAX)
        croak("internal error: %" IVdf " requests, more than a payload can count", (IV)(n - from));
    SV *res = new_result(aTHX_ size_guess(aTHX_ av, (SSize_t)from, n));
    if (counted) {
        /* (size_guess counts the count's bytes) */
        frame_put_u32(SvPVX(res), (uint32_t)(n - from));
        SvCUR_set(res, FRAME_U32_SIZE);
    }
    struct perl_fn freeze = { "Storable::freeze", "Storable", NULL };
    bool tainted = false;
    for (SSize_t i = (SSize_t)from; i < n; i++) {
        SV *why = append_element(aTHX_ res, element(aTHX_ av, i), &freeze, &tainted);
        if (why)
            croak("request %" IVdf " can't be copied to a worker: %" SVf, (IV)i, SVfARG(why));
    }
    *SvEND(res) = '\0';
    if (tainted)
        SvTAINTED_on(res);
    return res;
}

SV *frame_pack_replies(pTHX_ SV *values_ref, SV *errors_ref)
{
    const char *usage = "pack_replies(\\@values, \\%errors)";
    AV *av = (AV *)container_arg(aTHX_ values_ref, SVt_PVAV, usage);
    HV *errors = (HV *)container_arg(aTHX_ errors_ref, SVt_PVHV, usage);
    SSize_t n = av_top_index(av) + 1;
    if ((uint64_t)n > FRAME_LEN_MAX)
        croak("internal error: %" IVdf " replies, more than a payload can count", (IV)n);
    SV *res = new_result(aTHX_ size_guess(aTHX_ av, 0, n));
    frame_put_u32(SvPVX(res), (uint32_t)n);
    SvCUR_set(res, FRAME_U32_SIZE);
    struct perl_fn freeze = { "Storable::freeze", "Storable", NULL };
    bool tainted = false;
    for (SSize_t i = 0; i < n; i++) {
        SV *msg = error_for(aTHX_ errors, i);
        if (msg) {
            tainted |= taints(aTHX_ msg);
            append_error(aTHX_ res, msg);
            continue;
        }
        append_reply(aTHX_ res, element(aTHX_ av, i), &freeze, &tainted);
    }
    *SvEND(res) = '\0';
    if (tainted)
        SvTAINTED_on(res);
    return res;
}

UV frame_count_in(pTHX_ SV *bytes, unsigned char c)
{
    return (UV)frame_count_byte(SvPVX_const(bytes), SvCUR(bytes), c);
}

SV *frame_bytes_arg(pTHX_ SV *arg, bool *tainted)
{
    SvGETMAGIC(arg);
    if (SvPOK(arg) && !SvUTF8(arg) && (!SvGMAGICAL(arg) || only_taint_magic(arg))) {
        *tainted = taints(aTHX_ arg);
        return hold(aTHX_ arg);
    }
    STRLEN len = 0;
    const char *p = SvOK(arg) ? SvPV_nomg_const(arg, len) : "";
    SV *copy = newSVpvn_flags(p, len, SVs_TEMP | (SvUTF8(arg) ? SVf_UTF8 : 0));
    *tainted = taints(aTHX_ arg);
    /* frames are bytes: characters that fit in one are taken as bytes */
    if (SvUTF8(copy) && !sv_utf8_downgrade(copy, TRUE))
        croak("internal error: a malformed payload (it holds characters above 0xFF)");
    return copy;
}

void frame_cut(pTHX_ SV *items, int64_t off, int64_t max, uint32_t *count, STRLEN *end)
{
    size_t at = offset_of(aTHX_ off, "an item list");
    if (max < 0)
        croak("internal error: a negative item count");
    /* a payload's count has 32 bits */
    size_t most = (uint64_t)max > FRAME_LEN_MAX ? FRAME_LEN_MAX : (size_t)max;
    struct frame_span span;
    enum frame_status st = frame_scan(SvPVX_const(items), SvCUR(items), at, most, &span);
    if (st != FRAME_OK)
        malformed(aTHX_ "item list", st);
    *count = (uint32_t)span.count;
    *end = span.end;
}

uint32_t frame_count(pTHX_ SV *payload, int64_t off)
{
    return checked_count(aTHX_ payload, offset_of(aTHX_ off, "a payload"));
}

void frame_unpack_items(pTHX_ SV *pl, int64_t off, bool tainted, SV **values, SV **errors)
{
    *values = sv_2mortal(newRV_noinc((SV *)newAV()));
    *errors = sv_2mortal(newRV_noinc((SV *)newHV()));
    frame_unpack_into(aTHX_ pl, off, tainted, *values, 0, *errors);
}

SV **frame_split_push(pTHX_ SV **sp, SV *pl, int64_t off, bool tainted)
{
    size_t at = offset_of(aTHX_ off, "a payload");
    uint32_t count = checked_count(aTHX_ pl, at);
    EXTEND(sp, (SSize_t)count);
    at += FRAME_U32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        struct frame_item it;
        (void)frame_read_item(SvPVX_const(pl), SvCUR(pl), at, &it);   /* checked above */
        size_t n = it.next - at;
        SV *one = newSV(FRAME_U32_SIZE + n + 1);
        SvPOK_only(one);
        char *d = frame_put_u32(SvPVX(one), 1);
        memcpy(d, SvPVX_const(pl) + at, n);
        SvCUR_set(one, FRAME_U32_SIZE + n);
        *SvEND(one) = '\0';
        if (tainted)
            SvTAINTED_on(one);
        *++sp = sv_2mortal(one);
        at = it.next;
    }
    return sp;
}

bool frame_all_plain(pTHX_ SV *aref)
{
    AV *av = (AV *)container_arg(aTHX_ aref, SVt_PVAV, "all_plain(\\@values)");
    if (SvRMAGICAL(av))
        return false;
    SV **a = AvARRAY(av);   /* no Perl code runs in this loop */
    for (SSize_t i = 0; i <= AvFILLp(av); i++) {
        SV *sv = a[i];
        /* a string too long for an item, or flagged as characters and
         * not well-formed UTF-8, is refused: at once, not later */
        if (sv && (SvROK(sv) || SvMAGICAL(sv) || isGV_with_GP(sv)
                   || (SvPOK(sv) && (!frame_len_fits(SvCUR(sv))
                                     || (SvUTF8(sv) && !frame_utf8_ok(SvPVX_const(sv), SvCUR(sv)))))))
            return false;
    }
    return true;
}

namespace {

/* How deep plain_tree looks before it gives up: well under the depth
 * packing writes natively and Storable's own limit, so that what it
 * accepts is packed by either without fail. */
constexpr unsigned PLAIN_TREE_DEPTH = 64;

/* Whether sv, an element or what a reference refers to, is plain data
 * that packing writes as P without running code, so that it can't be
 * refused: a plain defined or undefined scalar (a string that a P node
 * holds), or a reference to an unblessed array, hash or scalar of such,
 * none of them magical (no tie, no taint), no weak reference, and below
 * the request's own scalar and what it refers to, nothing held twice: no
 * shared value, no cycle, no scalar in two slots, so that each is read
 * once (a value held twice could be reached 2^depth times).  What the
 * writer may still send to Storable instead (a value it finds no room
 * for) is unblessed data Storable copies too.  Only flags are read: no
 * Perl code runs. */
bool plain_tree(pTHX_ SV *sv, unsigned depth)
{
    if ((depth > 0 && SvREFCNT(sv) != 1) || SvMAGICAL(sv) || SvOBJECT(sv)
        || SvTYPE(sv) > SVt_PVMG || SvTYPE(sv) == SVt_INVLIST)
        return false;
    if (!SvROK(sv))
        return !SvPOK(sv) || (frame_len_fits(SvCUR(sv))
                              && (!SvUTF8(sv) || frame_utf8_ok(SvPVX_const(sv), SvCUR(sv))));
    SV *t = SvRV(sv);
    if (SvWEAKREF(sv) || depth >= PLAIN_TREE_DEPTH || (depth > 0 && SvREFCNT(t) != 1)
        || SvMAGICAL(t) || SvOBJECT(t))
        return false;
    if (SvTYPE(t) == SVt_PVAV) {
        AV *av = (AV *)t;
        if (!AvREAL(av))
            return false;
        SV **a = AvARRAY(av);
        for (SSize_t i = 0; i <= AvFILLp(av); i++)
            if (a[i] && !plain_tree(aTHX_ a[i], depth + 1))
                return false;
        return true;
    }
    if (SvTYPE(t) == SVt_PVHV) {
        HV *hv = (HV *)t;
        if (SvREADONLY(hv))
            return false;   /* restricted */
        if (HvTOTALKEYS(hv) == 0)
            return true;    /* it may have no buckets at all */
        /* read from the buckets: the caller's each iterator stays put */
        HE **buckets = HvARRAY(hv);
        for (STRLEN i = 0; i <= HvMAX(hv); i++) {
            for (HE *he = buckets[i]; he; he = HeNEXT(he)) {
                if (HeVAL(he) == &PL_sv_placeholder)
                    continue;
                HEK *hek = HeKEY_hek(he);
                /* a key written as characters: valid, and short enough
                 * once its bytes above 0x7F take two */
                if (HEK_LEN(hek) < 0 || (HEK_UTF8(hek) && !frame_utf8_ok(HEK_KEY(hek), (STRLEN)HEK_LEN(hek)))
                    || (HEK_WASUTF8(hek) && 2 * (uint64_t)HEK_LEN(hek) > FRAME_KEY_LEN_MAX)
                    || !plain_tree(aTHX_ HeVAL(he), depth + 1))
                    return false;
            }
        }
        return true;
    }
    return plain_tree(aTHX_ t, depth + 1);
}

} // namespace

bool frame_plain_data(pTHX_ SV *aref)
{
    AV *av = (AV *)container_arg(aTHX_ aref, SVt_PVAV, "plain_data(\\@values)");
    if (SvRMAGICAL(av))
        return false;
    SV **a = AvARRAY(av);   /* no Perl code runs in this loop */
    for (SSize_t i = 0; i <= AvFILLp(av); i++)
        if (a[i] && !plain_tree(aTHX_ a[i], 0))
            return false;
    return true;
}

/* ------------------------------------------------------ the answer loop */

namespace {

/* What a request fails with when its handler leaves through a loop
 * control: the worker's own loop (Workers/Worker.pm) says the same. */
#define LOOP_CONTROL "left the handler through a loop control (next, last or redo)\n"

/* Whether msg is perl's for a loop control that found no loop: on the
 * handler's own stack, one that left the handler. */
bool left_by_loop_control(pTHX_ SV *msg)
{
    if (!SvPOK(msg) || sv_isobject(msg))
        return false;
    const char *p = SvPVX_const(msg);
    STRLEN len = SvCUR(msg);
    static const char *const starts[] = {
        "Can't \"next\" outside a loop block", "Can't \"last\" outside a loop block",
        "Can't \"redo\" outside a loop block", "Label not found for \"next ",
        "Label not found for \"last ", "Label not found for \"redo ",
    };
    for (const char *start : starts) {
        STRLEN n = strlen(start);
        if (len >= n && memcmp(p, start, n) == 0)
            return true;
    }
    return false;
}

/* A function of Storable's that the batch looked up is held by the
 * batch (in holder's slot), not by the temporaries freed after each
 * request: a handler that redefines it must not free the one the batch
 * goes on calling. */
inline void keep_fn(pTHX_ AV *holder, SSize_t slot, const struct perl_fn *fn)
{
    if (fn->cv && (AvFILLp(holder) < slot || !AvARRAY(holder)[slot]))
        av_store(holder, slot, SvREFCNT_inc_simple_NN((SV *)fn->cv));
}

/* Slots of frame_answer's holder. */
enum { HOLD_REQUEST = 0, HOLD_THAW = 1, HOLD_FREEZE = 2 };

/* $_ saved and set as perl's own map and foreach do it: the glob's whole
 * GP saved, and the scalar in it counted.  A handler may assign to *_ or
 * undef it (*_ = \"x", undef *_): that replaces what holds the request,
 * and drops one count of the request, which perl's DEFSV_set outside the
 * core does not take (the request was freed under the batch).  What the
 * handler put there is restored by the scope at the end. */
void save_defsv(pTHX)
{
    save_gp(PL_defgv, 0);
    GvINTRO_off(PL_defgv);
    SAVEGENERICSV(GvSV(PL_defgv));
    GvSV(PL_defgv) = NULL;
}

void set_defsv(pTHX_ SV *sv)
{
    SV *old = GvSV(PL_defgv);
    GvSV(PL_defgv) = SvREFCNT_inc_simple_NN(sv);
    /* (what a handler left in $_ may be an object: its DESTROY runs here,
     * between two requests) */
    SvREFCNT_dec(old);
}

/* Calls handler on req in scalar context, with req as $_ too, inside an
 * eval, and appends to res the reply item (or an E item of what it died
 * with; a reply that can't be copied fails its own request).  The
 * handler's temporaries are freed before it returns.  It runs on the
 * batch's own stack (see frame_answer). */
void answer_one(pTHX_ SV *res, SV *handler, SV *req, struct perl_fn *freeze, AV *holder,
                bool *tainted, Pid_t pid)
{
    dSP;
    set_defsv(aTHX_ req);
    PUSHMARK(SP);
    XPUSHs(req);
    PUTBACK;
    int n = call_sv(handler, G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *r = n > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    /* A handler that forked and whose child died (its exec failed): the
     * child, back here, must not answer the rest of the batch as if it
     * were the worker.  Its error goes on, for the worker's loop to end it
     * with.  (A child that returns is told by the worker after the batch:
     * a pid read per request, a system call, would cost every request.) */
    const bool died = call_died(aTHX);
    if (died && PerlProc_getpid() != pid)
        croak_sv(sv_2mortal(newSVsv(ERRSV)));
    if (died) {
        SV *msg = exception_text(aTHX_ ERRSV);
        STRLEN len = 0;
        if (!SvOK(msg) || (SvPV_const(msg, len), len == 0))
            msg = sv_2mortal(newSVpvs("died"));
        else if (left_by_loop_control(aTHX_ msg))
            msg = sv_2mortal(newSVpvs(LOOP_CONTROL));
        *tainted |= taints(aTHX_ msg);
        append_error(aTHX_ res, msg);
    } else {
        /* the reply is the sub's own return value: read once */
        append_reply(aTHX_ res, got(aTHX_ r), freeze, tainted);
        keep_fn(aTHX_ holder, HOLD_FREEZE, freeze);
    }
    FREETMPS;
}

/* Can the scalar the last request was in take the next one, a string
 * item it?  Only while nothing but the answer loop holds it (the batch's
 * holder, and $_ unless the handler replaced *_; the handler kept no
 * reference or alias to it: a kept @_ is made real and counts)
 * and it is still a plain string scalar: no magic (pos() of a //g match
 * is some), not read-only, not made a reference or an object.  Saves an
 * allocation per request; tainted payloads always get new scalars. */
inline bool reusable(pTHX_ SV *req, const struct frame_item *it, bool tainted)
{
    return req && !tainted && (it->type == FRAME_BYTES || it->type == FRAME_CHARS)
        && SvREFCNT(req) == 1 + (GvSV(PL_defgv) == req ? 1 : 0) && SvTYPE(req) <= SVt_PVMG && !SvMAGICAL(req)
        && !SvREADONLY(req) && !SvROK(req) && !SvOBJECT(req);
}

/* Makes req the string item it at p; false when a character item is not
 * well-formed UTF-8 (perl trusts a flagged string to be). */
inline bool reuse(pTHX_ SV *req, const char *p, const struct frame_item *it)
{
    if (it->type == FRAME_CHARS && !is_utf8_string((const U8 *)p, it->len))
        return false;
    sv_setpvn(req, p, it->len);
    if (it->type == FRAME_CHARS)
        SvUTF8_on(req);
    else
        SvUTF8_off(req);
    return true;
}

} // namespace

SV *frame_answer(pTHX_ SV *handler, SV *pl, int64_t off, bool tainted)
{
    size_t at = offset_of(aTHX_ off, "a payload");
    const STRLEN size = SvCUR(pl);
    uint32_t count = checked_count(aTHX_ pl, at);
    /* replies are about the size of their requests, as a first guess */
    SV *res = new_result(aTHX_ size - at + 1);
    frame_put_u32(SvPVX(res), count);
    SvCUR_set(res, FRAME_U32_SIZE);
    HV *errors = (HV *)sv_2mortal((SV *)newHV());
    struct perl_fn thaw = { "Storable::thaw", "Storable", NULL };
    struct perl_fn freeze = { "Storable::freeze", "Storable", NULL };
    at += FRAME_U32_SIZE;
    SV *req = NULL;
    bool out_tainted = false;
    const Pid_t pid = PerlProc_getpid();
    /* The batch's scope, entered once for all its requests, not once per
     * request (that cost about 200 instructions a request, a twelfth of
     * what a light request costs the worker).  In it the handlers' errors
     * pass through $@, the caller's kept; $_ is each request in turn, the
     * caller's restored after; each request's temporaries are freed after
     * it; and the handlers run on a stack of the batch's own, as
     * call_isolated's code does: a loop control in a handler can't find a
     * loop of the worker's around this call and resume it there (the
     * request unanswered), it dies instead, failing its request.  The
     * request being answered and the Storable functions looked up are held
     * by holder, made below the temporaries' floor: a request lives until
     * the next replaces it (or the batch ends, or a croak passes), and $_
     * never points to a freed one. */
    ENTER;
    save_scalar(PL_errgv);
    save_defsv(aTHX);
    AV *holder = (AV *)sv_2mortal((SV *)newAV());
    SAVETMPS;
    {
        dSP;
        PUSHSTACKi(PERLSI_UNKNOWN);
        PUTBACK;
    }
    for (uint32_t i = 0; i < count; i++) {
        /* the handler runs between items: the payload is read by offset,
         * against the size it had, which is checked after every call */
        struct frame_item it;
        enum frame_status st = at < size ? frame_read_item(SvPVX_const(pl), size, at, &it)
                                         : FRAME_TOO_FEW_ITEMS;
        if (st != FRAME_OK)
            malformed(aTHX_ "payload of requests", st);
        if (it.type == FRAME_ERROR)
            croak("internal error: a malformed payload of requests (an error item in it)");
        at = it.next;
        if (!reusable(aTHX_ req, &it, tainted)) {
            /* (the thaw's hooks run with $_ still the request before) */
            SV *next = item_value(aTHX_ pl, &it, i, tainted, errors, &thaw);
            av_store(holder, HOLD_REQUEST, next);    /* frees the one before */
            set_defsv(aTHX_ next);
            req = next;
            keep_fn(aTHX_ holder, HOLD_THAW, &thaw);
            check_unchanged(aTHX_ pl, size);
            if (HvUSEDKEYS(errors)) {
                /* a request that can't be thawed here fails alone, its
                 * message (the only entry) its reply */
                hv_iterinit(errors);
                SV *msg = hv_iterval(errors, hv_iternext(errors));
                out_tainted |= taints(aTHX_ msg);
                append_error(aTHX_ res, msg);
                hv_clear(errors);
                continue;
            }
        } else if (!reuse(aTHX_ req, SvPVX_const(pl) + it.data, &it)) {
            croak("internal error: a malformed payload (item %" UVuf " is not UTF-8)", (UV)i);
        }
        answer_one(aTHX_ res, handler, req, &freeze, holder, &out_tainted, pid);
        check_unchanged(aTHX_ pl, size);
    }
    {
        dSP;
        POPSTACK;
        PUTBACK;
    }
    LEAVE;
    *SvEND(res) = '\0';
    if (out_tainted)
        SvTAINTED_on(res);
    return res;
}

uint32_t frame_unpack_into(pTHX_ SV *pl, int64_t off, bool tainted, SV *into_ref, int64_t base,
                           SV *errors_ref)
{
    const char *usage = "unpack_into(payload, offset, \\@into, at, \\%errors)";
    AV *into = (AV *)container_arg(aTHX_ into_ref, SVt_PVAV, usage);
    HV *errors = (HV *)container_arg(aTHX_ errors_ref, SVt_PVHV, usage);
    /* $#array leaves magic of its own, harmless; a tied array is not one
     * to store into by index */
    if (SvREADONLY(into) || (SvRMAGICAL(into) && mg_find((SV *)into, PERL_MAGIC_tied)))
        croak("internal error: unpack_into needs a plain array");
    if (SvREADONLY(errors) || SvRMAGICAL(errors))
        croak("internal error: unpack_into needs a plain hash");
    if (base < 0)
        croak("internal error: a negative index into an array");
    size_t at = offset_of(aTHX_ off, "a payload");
    const STRLEN size = SvCUR(pl);
    uint32_t count = checked_count(aTHX_ pl, at);
    /* base + count must be an index an array can have (it wrapped, and
     * perl panicked extending the array by a negative count) */
    if ((uint64_t)base > (uint64_t)SSize_t_MAX - count)
        croak("internal error: an index past the largest array");
    if (count > 0)
        av_extend(into, (SSize_t)base + count - 1);
    struct perl_fn thaw = { "Storable::thaw", "Storable", NULL };
    at += FRAME_U32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        /* checked whole above; read again item by item against the size
         * it had, which every thaw is checked not to have cut */
        struct frame_item it;
        enum frame_status st = at < size ? frame_read_item(SvPVX_const(pl), size, at, &it)
                                         : FRAME_TOO_FEW_ITEMS;
        if (st != FRAME_OK)
            malformed(aTHX_ "payload", st);
        at = it.next;
        SV *val = item_value(aTHX_ pl, &it, (UV)base + i, tainted, errors, &thaw);
        /* a thaw's hooks may have emptied or shrunk the array (av_store
         * grows it again), or tied it or made it read-only: refused, val
         * freed (av_store can't croak past this check) */
        if (SvREADONLY(into) || (SvRMAGICAL(into) && mg_find((SV *)into, PERL_MAGIC_tied))) {
            SvREFCNT_dec(val);
            croak("internal error: unpack_into needs a plain array");
        }
        /* What it replaces is freed with the caller's temporaries: its
         * DESTROY must not run while the payload is read */
        SV **old = av_fetch(into, (SSize_t)base + i, 0);
        if (old && *old)
            sv_2mortal(SvREFCNT_inc_simple_NN(*old));
        if (!av_store(into, (SSize_t)base + i, val)) {
            SvREFCNT_dec(val);
            croak("internal error: unpack_into needs a plain array");
        }
        if (it.type == FRAME_STORABLE)
            check_unchanged(aTHX_ pl, size);
    }
    return count;
}
