/*
 * procpool.h - the two records of a worker pool and the core operations
 * on them.  Everything declared here runs on the calling interpreter's
 * thread and may croak: no caller may hold a C++ object with a
 * destructor across any of these calls.
 */
#ifndef PROCPOOL_H
#define PROCPOOL_H

#include <stdint.h>
#include <sys/types.h>

/* One slot: a worker and the six pipe descriptors made for it.  Only
 * vin[1], vout[0] and err[0] stay open in the parent; the other three
 * keep the numbers of the worker's ends, closed in the parent at launch.
 * An all-zero record is a free slot; pid alone decides occupancy. */
typedef struct poolslot {
    pid_t   pid;
    int32_t vin[2];   /* worker's stdin:  [0] worker end, [1] parent's wfd */
    int32_t vout[2];  /* worker's stdout: [0] parent's rfd, [1] worker end */
    int32_t err[2];   /* error pipe:      [0] parent's efd, [1] worker end */
    int32_t used;     /* use counter, raised by inc */
} poolslot_t, *poolslot_ptr;

/* The one occupancy test: a slot holds a worker while its pid is set. */
static inline bool slot_occupied(const poolslot_t *slot)
{
    return slot->pid != 0;
}

typedef struct procpool {
    int32_t      n;         /* slot count, fixed at creation */
    poolslot_ptr children;  /* n slot records */
} procpool_t, *procpool_ptr;

/* The largest slot count whose table size fits an unsigned 32-bit size. */
#define PROCPOOL_MAX_SLOTS 134217727u

/* Field selectors of the per-slot query and the descriptor lists. */
enum slot_field { SLOT_USED, SLOT_PID, SLOT_RFD, SLOT_WFD, SLOT_EFD };

#ifdef PERL_VERSION  /* the Perl-facing half: only for sources that include perl.h */

/* pool.cpp: the record, its table and the queries */
procpool_ptr pool_create(pTHX_ int32_t max);
void         pool_destroy(procpool_ptr pool);
poolslot_ptr pool_slot(pTHX_ procpool_ptr pool, int32_t i);
int32_t      slot_field_value(const poolslot_t *slot, enum slot_field field);
void         slot_inc(poolslot_ptr slot);

/* pool.cpp: the pool object, a blessed reference carrying the record's
 * address.  Each call reads self once; call them after every step of an
 * entry point that can run Perl code. */
SV          *pool_object_new(pTHX_ procpool_ptr pool);
procpool_ptr pool_object_get(pTHX_ SV *self);
/* Marks the object released and hands back its record, for _free. */
procpool_ptr pool_object_take(pTHX_ SV *self);

/* worker.cpp: launch and stop */
/* Flushes every Perl handle, so that output buffered in the parent is not
 * copied into a worker; it can run Perl code (an I/O layer's FLUSH), so
 * the launch calls it before it looks up the pool or makes anything. */
void         worker_flush_before_launch(pTHX);
void         worker_launch(pTHX_ poolslot_ptr slot, SV *func);
/* Stops the worker in an occupied slot; returns the raw wait status,
 * or -1 when the wait failed.  The slot is cleared either way. */
int          worker_stop(poolslot_ptr slot);

/* fdio.cpp: one system call each */
ssize_t      fd_write(pTHX_ int fd, SV *str);
ssize_t      fd_read(pTHX_ int fd, SV *target, int32_t toread, int32_t offset);

/* kvglue.cpp: the codec on Perl scalars */
SV          *kv_encode_sv(pTHX_ SV **args, int32_t count);
/* Pushes the decoded list onto the Perl stack at sp; returns the new sp. */
SV         **kv_decode_push(pTHX_ SV **sp, SV *msg);

/* notify.cpp: the service's pollable descriptor (Brindlecove::ProcessPool::
 * Notify).  notify_create makes an epoll descriptor with an eventfd
 * registered in it, both close-on-exec, or croaks (closing what it made).
 * The others make one system call each (retried on EINTR) and return 0,
 * or -1 with errno set; they run no Perl code.  notify_watch sets what fd
 * is watched for: events 1 (readable), 2 (writable), 3 (both), 0 (no
 * longer watched: one that is not there is no failure).  notify_wake
 * raises the eventfd, notify_drain lowers it. */
void         notify_create(pTHX_ int *epfd, int *evfd);
int          notify_watch(int epfd, int fd, int events);
int          notify_wake(int evfd);
int          notify_drain(int evfd);

/* boot.cpp: load-time work */
void         boot_check_version(pTHX_ SV *module, SV *given);
void         boot_raise_nofile_limit(void);

/* convert.cpp: argument conversion, as a perl with 32-bit integers reads
 * an integer (may run Perl code: get-magic, overloading, a warning) */
int32_t      arg_int32(pTHX_ SV *sv);
/* convert.cpp: a byte offset or an item count, truncated toward zero as
 * int() does; -1 for a negative value, 0 for NaN, INT64_MAX for anything
 * from 2**63 up (get-magic once; may run Perl code as arg_int32 may) */
int64_t      arg_size(pTHX_ SV *sv);

/* frameglue.cpp: typed batch frames on Perl values (see frame.h for the
 * bytes).  Each may run Perl code: get-magic, overloading, Storable and
 * its hooks. */
/* The item list of count elements (-1: all) from index from of the array
 * that aref refers to; with counted, a whole payload: their count first. */
SV          *frame_pack_requests(pTHX_ SV *aref, int64_t from, int64_t count, bool counted);
/* Whether every element of the array aref refers to is a plain value that
 * packing can't refuse and that runs no code when read: no reference, no
 * glob, no magic (tied, taint), no string too long for an item, in an
 * array that is not tied.  Runs no Perl code. */
bool         frame_all_plain(pTHX_ SV *aref);
/* Whether every element of the array aref refers to is a plain value or
 * a reference to plain data that packing can't refuse and that runs no
 * code when read (unblessed arrays, hashes and scalars, none magical,
 * shared or weak, at most 64 deep), in an array that is not tied.  Runs
 * no Perl code. */
bool         frame_plain_data(pTHX_ SV *aref);
/* The payload (count and items) of every element of values_ref, an
 * element whose index is a key of errors_ref's hash an error item. */
SV          *frame_pack_replies(pTHX_ SV *values_ref, SV *errors_ref);
/* A string argument as bytes to read: the argument itself when it is a
 * plain byte string, else a copy of its string form made now.  Runs its
 * get-magic and overloading once; *tainted tells whether what is read
 * from it is to be tainted.  The result lives to the end of the calling
 * statement. */
SV          *frame_bytes_arg(pTHX_ SV *arg, bool *tainted);
/* Up to max whole items of the item list at offset off of items (a
 * frame_bytes_arg result): how many, and the offset after them.  Runs
 * no Perl code. */
void         frame_cut(pTHX_ SV *items, int64_t off, int64_t max,
                       uint32_t *count, STRLEN *end);
/* The count of the payload at offset off of payload, checked whole.
 * Runs no Perl code. */
uint32_t     frame_count(pTHX_ SV *payload, int64_t off);
/* How many bytes of bytes (a frame_bytes_arg result) are c. */
UV           frame_count_in(pTHX_ SV *bytes, unsigned char c);
/* Reads the payload at offset off of payload (a frame_bytes_arg result):
 * the values (a new array) and the error messages by index (a new hash),
 * both as mortal references. */
void         frame_unpack_items(pTHX_ SV *payload, int64_t off, bool tainted,
                                SV **values, SV **errors);
/* Pushes onto the Perl stack at sp one payload of one item for every item
 * of the payload at offset off of payload (a frame_bytes_arg result);
 * returns the new sp.  Runs no Perl code. */
SV         **frame_split_push(pTHX_ SV **sp, SV *payload, int64_t off, bool tainted);
/* Answers the requests of the payload at offset off of payload (a
 * frame_bytes_arg result): handler called on each in scalar context, as
 * its argument and as $_, inside an eval.  Returns the replies' payload
 * (mortal), as pack_replies makes it: a request whose handler died has
 * an error item of its message ("died" for an empty one), a reply that
 * can't be copied one saying so. */
SV          *frame_answer(pTHX_ SV *handler, SV *payload, int64_t off, bool tainted);
/* Reads the payload at offset off of payload (a frame_bytes_arg result)
 * into the array into_ref refers to: item i's value at index base + i,
 * an error item's message in errors_ref's hash under that index.
 * Returns the count. */
uint32_t     frame_unpack_into(pTHX_ SV *payload, int64_t off, bool tainted, SV *into_ref,
                               int64_t base, SV *errors_ref);

#endif /* PERL_VERSION */
#endif /* PROCPOOL_H */
