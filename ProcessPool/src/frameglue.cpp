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
struct storable_fn {
    const char *name;   /* "Storable::freeze" or "Storable::thaw" */
    CV *cv;             /* NULL until looked up */
};

/* fn's subroutine; Storable is loaded the first time (once per
 * interpreter: the lookup finds it afterwards).  Its loading is kept out
 * of the caller's expression's taint state: perl refuses a require while
 * that state is tainted. */
CV *storable_cv(pTHX_ struct storable_fn *fn)
{
    if (fn->cv)
        return fn->cv;
    CV *cv = get_cv(fn->name, 0);
    if (!cv) {
        ENTER;
        SAVEBOOL(PL_tainted);
        TAINT_NOT;
        load_module(PERL_LOADMOD_NOIMPORT, newSVpvs("Storable"), NULL);
        LEAVE;
        cv = get_cv(fn->name, 0);
        if (!cv)
            croak("%s is not defined after loading Storable", fn->name);
    }
    fn->cv = (CV *)hold(aTHX_ (SV *)cv);
    return fn->cv;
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

/* Calls Storable's fn (freeze or thaw) on arg in scalar context, inside
 * an eval and with the caller's $@ kept.  Returns a new SV: its result,
 * or when it died, with *died set, what it died with.  Its temporaries
 * are freed before it returns (their DESTROY may run). */
SV *call_storable(pTHX_ struct storable_fn *fn, SV *arg, bool *died)
{
    CV *cv = storable_cv(aTHX_ fn);
    dSP;
    ENTER;
    SAVETMPS;
    save_scalar(PL_errgv);
    PUSHMARK(SP);
    XPUSHs(arg);
    PUTBACK;
    int n = call_sv((SV *)cv, G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *r = n > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    *died = SvTRUE(ERRSV);
    SV *res = newSVsv(*died ? ERRSV : r);
    FREETMPS;
    LEAVE;
    return res;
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
SV *append_frozen(pTHX_ SV *res, SV *ref, struct storable_fn *freeze)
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

/* Appends the item for the value sv, whose get-magic has run.  Returns
 * NULL, or when it cannot be copied, a mortal reason.  A reference is
 * frozen through a reference of our own: the element itself may be
 * magical, and handing it to Storable would run its FETCH again. */
SV *append_value(pTHX_ SV *res, SV *sv, struct storable_fn *freeze)
{
    if (isGV_with_GP(sv))
        return sv_2mortal(newSVpvs("it is a glob"));
    if (SvROK(sv))
        return append_frozen(aTHX_ res, sv_2mortal(newRV_inc(SvRV(sv))), freeze);
    if (!SvOK(sv)) {
        append_item(aTHX_ res, FRAME_UNDEF, NULL, 0);
        return NULL;
    }
    STRLEN len;
    const char *p = SvPV_nomg_const(sv, len);   /* no Perl code: not a reference */
    if (!frame_len_fits(len))
        return sv_2mortal(too_long(aTHX_ len));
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

/* The value the S item at it of pl stands for: a new SV. */
SV *thawed(pTHX_ SV *pl, const struct frame_item *it, UV index, bool tainted,
           struct storable_fn *thaw)
{
    /* Storable gets a copy: its hooks may change the payload.  A tainted
     * image makes Storable taint the scalars it makes. */
    SV *img = sv_2mortal(newSVpvn(SvPVX_const(pl) + it->data, it->len));
    if (tainted)
        SvTAINTED_on(img);
    bool died;
    SV *val = call_storable(aTHX_ thaw, img, &died);
    if (died)
        croak("item %" UVuf " can't be thawed: %" SVf, index,
              SVfARG(reason_of(aTHX_ sv_2mortal(val))));
    if (!SvROK(val)) {
        SvREFCNT_dec_NN(val);
        croak("item %" UVuf " can't be thawed: Storable::thaw gave no reference", index);
    }
    return val;
}

/* The value the item at it of pl stands for: a new SV.  An E item gives
 * undef, its message stored in errors. */
SV *item_value(pTHX_ SV *pl, const struct frame_item *it, UV index, bool tainted, HV *errors,
              struct storable_fn *thaw)
{
    const char *p = SvPVX_const(pl) + it->data;
    SV *val;
    switch (it->type) {
    case FRAME_UNDEF:
        return newSV(0);
    case FRAME_STORABLE:
        val = thawed(aTHX_ pl, it, index, tainted, thaw);
        break;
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
        char key[24];
        int klen = snprintf(key, sizeof key, "%" UVuf, index);
        (void)hv_store(errors, key, klen, msg, 0);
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

} // namespace

SV *frame_pack_requests(pTHX_ SV *aref, int64_t from, int64_t count)
{
    AV *av = (AV *)container_arg(aTHX_ aref, SVt_PVAV, "pack_requests(\\@values, from=0, count=all)");
    /* the elements there are now; hooks may shorten the array meanwhile,
     * and an element gone by its turn is undef */
    SSize_t top = av_top_index(av) + 1;
    if (from < 0 || count < -1)
        croak("internal error: a negative index or count of requests");
    SSize_t n = count < 0 || from + count > top ? top : (SSize_t)(from + count);
    SV *res = new_result(aTHX_ size_guess(aTHX_ av, (SSize_t)from, n));
    struct storable_fn freeze = { "Storable::freeze", NULL };
    bool tainted = false;
    for (SSize_t i = (SSize_t)from; i < n; i++) {
        SV *sv = element(aTHX_ av, i);
        if (!sv) {
            append_item(aTHX_ res, FRAME_UNDEF, NULL, 0);
            continue;
        }
        tainted |= taints(aTHX_ sv);
        SV *why = append_value(aTHX_ res, sv, &freeze);   /* sv is not used after it */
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
    struct storable_fn freeze = { "Storable::freeze", NULL };
    bool tainted = false;
    for (SSize_t i = 0; i < n; i++) {
        SV *msg = error_for(aTHX_ errors, i);
        if (msg) {
            tainted |= taints(aTHX_ msg);
            append_error(aTHX_ res, msg);
            continue;
        }
        SV *sv = element(aTHX_ av, i);
        if (!sv) {
            append_item(aTHX_ res, FRAME_UNDEF, NULL, 0);
            continue;
        }
        tainted |= taints(aTHX_ sv);
        SV *why = append_value(aTHX_ res, sv, &freeze);   /* sv is not used after it */
        if (why)
            append_error(aTHX_ res, sv_2mortal(newSVpvf(
                "its reply can't be copied to the parent: %" SVf, SVfARG(why))));
    }
    *SvEND(res) = '\0';
    if (tainted)
        SvTAINTED_on(res);
    return res;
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
    size_t at = offset_of(aTHX_ off, "a payload");
    const STRLEN size = SvCUR(pl);
    uint32_t count = checked_count(aTHX_ pl, at);
    AV *av = newAV();
    *values = sv_2mortal(newRV_noinc((SV *)av));
    HV *hv = newHV();
    *errors = sv_2mortal(newRV_noinc((SV *)hv));
    if (count > 0)
        av_extend(av, (SSize_t)count - 1);
    struct storable_fn thaw = { "Storable::thaw", NULL };
    at += FRAME_U32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        /* checked whole above; read again item by item against the size
         * it had, which every thaw is checked not to have cut */
        struct frame_item it;
        enum frame_status st = at < size ? frame_read_item(SvPVX_const(pl), size, at, &it)
                                         : FRAME_TOO_FEW_ITEMS;
        if (st != FRAME_OK)
            malformed(aTHX_ "payload", st);
        av_store(av, (SSize_t)i, item_value(aTHX_ pl, &it, i, tainted, hv, &thaw));
        if (it.type == FRAME_STORABLE)
            check_unchanged(aTHX_ pl, size);
        at = it.next;
    }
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
        if (sv && (SvROK(sv) || SvMAGICAL(sv) || isGV_with_GP(sv)))
            return false;
    }
    return true;
}

/* ------------------------------------------------------ the answer loop */

namespace {

/* Calls handler on req in scalar context, with req as $_ too, inside an
 * eval, and appends to res the reply item (or an E item of what it died
 * with; a reply that can't be copied fails its own request).  The
 * handler's temporaries are freed before it returns. */
void answer_one(pTHX_ SV *res, SV *handler, SV *req, struct storable_fn *freeze)
{
    dSP;
    ENTER;
    SAVETMPS;
    SAVE_DEFSV;
    DEFSV_set(req);
    PUSHMARK(SP);
    XPUSHs(req);
    PUTBACK;
    int n = call_sv(handler, G_SCALAR | G_EVAL);
    SPAGAIN;
    SV *r = n > 0 ? POPs : &PL_sv_undef;
    PUTBACK;
    /* $@ is cleared by a call that returns; a handler that dies with a
     * false value is, as with "if ($@)", taken as answering undef */
    if (SvTRUE(ERRSV)) {
        SV *msg = sv_2mortal(newSVsv(ERRSV));
        STRLEN len = 0;
        if (!SvOK(msg) || (SvPV_const(msg, len), len == 0))
            msg = sv_2mortal(newSVpvs("died"));
        append_error(aTHX_ res, msg);
    } else {
        /* the reply is the sub's own return value: read once */
        SV *why = append_value(aTHX_ res, got(aTHX_ r), freeze);
        if (why)
            append_error(aTHX_ res, sv_2mortal(newSVpvf(
                "its reply can't be copied to the parent: %" SVf, SVfARG(why))));
    }
    FREETMPS;
    LEAVE;
}

/* Can the scalar the last request was in take the next one, a string
 * item it?  Only while nothing but the answer loop holds it (the handler
 * kept no reference or alias to it: a kept @_ is made real and counts)
 * and it is still a plain string scalar: no magic (pos() of a //g match
 * is some), not read-only, not made a reference or an object.  Saves an
 * allocation per request; tainted payloads always get new scalars. */
inline bool reusable(pTHX_ SV *req, const struct frame_item *it, bool tainted)
{
    return req && !tainted && (it->type == FRAME_BYTES || it->type == FRAME_CHARS)
        && SvREFCNT(req) == 1 && SvTYPE(req) <= SVt_PVMG && !SvMAGICAL(req)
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
    struct storable_fn thaw = { "Storable::thaw", NULL };
    struct storable_fn freeze = { "Storable::freeze", NULL };
    at += FRAME_U32_SIZE;
    SV *req = NULL;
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
            req = sv_2mortal(item_value(aTHX_ pl, &it, i, tainted, errors, &thaw));
            check_unchanged(aTHX_ pl, size);
        } else if (!reuse(aTHX_ req, SvPVX_const(pl) + it.data, &it)) {
            croak("internal error: a malformed payload (item %" UVuf " is not UTF-8)", (UV)i);
        }
        answer_one(aTHX_ res, handler, req, &freeze);
        check_unchanged(aTHX_ pl, size);
    }
    *SvEND(res) = '\0';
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
    if (base < 0)
        croak("internal error: a negative index into an array");
    size_t at = offset_of(aTHX_ off, "a payload");
    const STRLEN size = SvCUR(pl);
    uint32_t count = checked_count(aTHX_ pl, at);
    if (count > 0)
        av_extend(into, (SSize_t)base + count - 1);
    struct storable_fn thaw = { "Storable::thaw", NULL };
    at += FRAME_U32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        struct frame_item it;
        enum frame_status st = at < size ? frame_read_item(SvPVX_const(pl), size, at, &it)
                                         : FRAME_TOO_FEW_ITEMS;
        if (st != FRAME_OK)
            malformed(aTHX_ "payload", st);
        at = it.next;
        SV *val = item_value(aTHX_ pl, &it, (UV)base + i, tainted, errors, &thaw);
        /* a thaw's hooks may have emptied or shrunk the array: av_store
         * grows it again, and frees what it replaces (at worst a DESTROY) */
        if (!av_store(into, (SSize_t)base + i, val))
            SvREFCNT_dec(val);
        if (it.type == FRAME_STORABLE)
            check_unchanged(aTHX_ pl, size);
    }
    return count;
}
