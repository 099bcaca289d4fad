package Brindlecove::ProcessPool::Workers::Protocol;

# The wire format between the worker service and its workers, both ways:
# frames and their payloads, built and read.  No state and no I/O: the
# parent and the worker each read and write their pipes themselves.
#
# A frame is a one-byte type, a 32-bit id and a 32-bit payload length
# (network order), then the payload as raw bytes, never escaped.
#
#   parent to worker      payload
#   REQUESTS  R  id       the requests, as typed items (below)
#   BLOCK     L  id       the separator after its 32-bit length, a flags
#                         byte (SKIP_UNDEF, RANGE), then the block's bytes,
#                         or with RANGE where a worker reads them: a file
#                         it opens (path, device, inode), offset, length
#   QUIT      Q  0        none: leave
#
#   worker to parent
#   HELLO     H  0        its pid: init is done
#   INIT_DIED X  0        init's error
#   REQUESTS  R  id       seconds taken, then the replies as typed
#                         items, a failed request's as its message
#   BLOCK     L  id       seconds taken, records, failure count, the
#                         failures (record, output offset, message), then
#                         the output bytes
#   UNREAD    U  id       a RANGE block the worker could not read (why):
#                         the parent sends its bytes instead
#   PROGRESS  P  0        a request starts: the seconds it is allowed
#   TIMED_OUT T  0        its alarm went off: the index in its batch of
#                         the request it ended, or nothing
#
# Requests and replies travel as typed items, packed and read by the
# native Brindlecove::ProcessPool::Frame over a whole batch at once: a
# 32-bit count (host order), then per item its type (U undef, B bytes,
# C characters as UTF-8, P a reference to plain data in the native form,
# S a Storable image of any other reference, E an error message) and, but
# for undef, its 32-bit length and bytes.

use strict;
use warnings;
use Exporter 'import';
use Brindlecove::ProcessPool ();

our $VERSION = '1.00';

use constant {
    HEADER    => 9,
    REQUESTS  => 'R',
    BLOCK     => 'L',
    QUIT      => 'Q',
    HELLO     => 'H',
    INIT_DIED => 'X',
    PROGRESS  => 'P',
    TIMED_OUT => 'T',
    UNREAD    => 'U',
};

# A block's flags: undef outputs give no output record; the block is a
# range of a file for the worker to read.
use constant { SKIP_UNDEF => 1, RANGE => 2 };

# Reads of up to this many bytes may take several small frames at once.
use constant READ_SIZE => 1 << 16;

# A buffer that held more than this is let go once its frame is done,
# not kept for the next: kept, it would hold the largest frame ever read
# (parent and workers alike).
use constant SPARE_MAX => 4 << 20;

our @EXPORT_OK = qw(
    HEADER REQUESTS BLOCK QUIT HELLO INIT_DIED PROGRESS TIMED_OUT UNREAD
    SKIP_UNDEF RANGE SPARE_MAX FRAME_MAX
    header frame bytes_only as_bytes read_size take_frame
    pack_requests pack_payload all_plain plain_data take_requests requests_payload unpack_requests split_requests
    requests_reply read_reply_time read_replies read_replies_into answer_requests
    block_prefix read_block_prefix range_payload read_range block_reply read_block_reply
    progress_payload read_progress timed_out_payload read_timed_out
);
our %EXPORT_TAGS = (all => \@EXPORT_OK);

# ------------------------------------------------------------- frames

# A frame's length field holds 32 bits.  Batches are cut far below that;
# only one request, reply or record of 4 GiB could reach it, and the
# senders fail it before (a wrapped length would shift every frame after).
use constant FRAME_MAX => 0xFFFFFFFF;
use constant READ_MAX => 1 << 30;

sub header {
    die "internal error: a frame of $_[2] bytes, more than a frame can carry\n" if $_[2] > FRAME_MAX;
    return pack('aNN', $_[0], $_[1], $_[2]);
}

sub frame {
    bytes_only($_[2]);
    return header($_[0], $_[1], length $_[2]) . $_[2];
}

# A frame's length counts bytes, and the pipe takes bytes: a payload of
# characters would be written short for ever.  Every path makes bytes
# before it builds a frame; this is the guard that no path forgot.
sub bytes_only {
    die "internal error: a frame payload holds characters (the UTF-8 flag)\n"
        if utf8::is_utf8($_[0]);
}

# A string as print would write it: bytes when every character fits in
# one, else UTF-8.
sub as_bytes {
    my ($s) = @_;
    utf8::downgrade($s, 1) or utf8::encode($s) if defined $s && utf8::is_utf8($s);
    return $s;
}

# How many bytes to read next into $_[0], a buffer that starts with a
# frame: a large frame is read to its end and no further, so that a buffer
# holding it alone is handed on whole (the next frame's first bytes behind
# it would make it be copied out); small frames may share reads.  One read
# asks for READ_MAX at most: readfd takes a length below 2 GiB, and a
# frame may be 4 GiB (the rest is read by the reads that follow).
sub read_size {
    return READ_SIZE if length($_[0]) < HEADER;
    my $size = HEADER + unpack('x5 N', $_[0]);
    return READ_SIZE if $size <= READ_SIZE;
    my $left = $size - length $_[0];
    return $left > READ_MAX ? READ_MAX : $left;
}

# Takes the first frame off the buffer $in (a reference) once it is whole:
# (type, id, a reference to the payload, whether the payload is the buffer
# itself), or () while it is not whole.  A buffer holding that frame alone
# becomes its payload, without a copy: the caller then reads into a fresh
# one.
sub take_frame {
    my ($in) = @_;
    return () if length($$in) < HEADER;
    my ($type, $id, $len) = unpack('aNN', $$in);
    return () if length($$in) < HEADER + $len;
    my $whole = length($$in) == HEADER + $len;
    my $payload = $whole ? $in : \(my $p = substr($$in, 0, HEADER + $len, ''));
    substr($$payload, 0, HEADER, '');    # in place, no copy
    return ($type, $id, $payload, $whole);
}

# ----------------------------------------------------------- requests

# The requests @$reqs (or $count of them from index $from) as typed items,
# a string to take batches from.  Croaks "request N can't be copied to a
# worker: ..." for one that can't travel (a code reference, a glob, what
# Storable refuses).
sub pack_requests { Brindlecove::ProcessPool::Frame::pack_requests(@_) }

# The same as a batch's whole payload: their count, then their items.
sub pack_payload { Brindlecove::ProcessPool::Frame::pack_payload(@_) }

# Whether every request of @$reqs is a plain value: packing can't refuse
# it, and reading it runs no code.
*all_plain = \&Brindlecove::ProcessPool::Frame::all_plain;

# Whether every request of @$reqs is a plain value or a reference to plain
# data that packing can't refuse and reads without running code: unblessed
# arrays, hashes and scalars, nothing tied, shared inside or weak.
*plain_data = \&Brindlecove::ProcessPool::Frame::plain_data;

# Up to $max requests of the packed items $_[0] from byte $_[1] on:
# (how many, the byte after them).
sub take_requests { Brindlecove::ProcessPool::Frame::cut($_[0], $_[1], $_[2]) }

# A batch's payload: $count requests, whose items are the pieces @pieces.
sub requests_payload {
    my ($count, @pieces) = @_;
    return join '', pack('L', $count), @pieces;
}

# The requests of a batch's payload: ([requests], { index => why }) for
# those that can't be read here (their thaw died), undef in the list.
sub unpack_requests { Brindlecove::ProcessPool::Frame::unpack_items($_[0], 0) }

# A batch's payload as payloads of one request each.
sub split_requests { Brindlecove::ProcessPool::Frame::split_items($_[0], 0) }

# The reply to a batch: the seconds it took, the replies @$out, and the
# failures %$failed (index => message) in place of their replies.  A reply
# that can't be copied fails its own request.
sub requests_reply {
    my ($elapsed, $out, $failed) = @_;
    return pack('d', $elapsed) . Brindlecove::ProcessPool::Frame::pack_replies($out, $failed);
}

# The replies' payload for the requests of the payload $_[1]: the handler
# $_[0] on each, as _run_handler calls it, its failures as their messages.
sub answer_requests { Brindlecove::ProcessPool::Frame::answer($_[0], $_[1]) }

# A batch's reply at $_[0]: the seconds taken.
sub read_reply_time { unpack('d', $_[0]) }

# The replies of a batch's reply at $_[0]: ([replies], { index => message }).
sub read_replies { Brindlecove::ProcessPool::Frame::unpack_items($_[0], 8) }

# Reads the replies of a batch's reply at $_[0] into @{$_[1]} from index
# $_[2] on, the failures into %{$_[3]} by that index; returns how many.
sub read_replies_into { Brindlecove::ProcessPool::Frame::unpack_into($_[0], 8, @_[1 .. 3]) }

# -------------------------------------------------------------- blocks

# What goes before a block's bytes in its frame: its separator and flags.
sub block_prefix { pack('N/a* C', $_[0], $_[1] || 0) }

# Takes the separator and flags off the front of a block's payload at
# $pr, in place: (separator, flags).
sub read_block_prefix {
    my ($pr) = @_;
    my ($sep, $flags) = unpack('N/a* C', $$pr);
    substr($$pr, 0, 5 + length $sep, '');
    return ($sep, $flags);
}

# A RANGE block's payload after its prefix: $len bytes from $off of the
# file at $path, which must be device $dev, inode $ino when opened.
sub range_payload {
    my ($path, $dev, $ino, $off, $len) = @_;
    # numbers as decimal text: exact on a perl with 32-bit integers too
    return pack('(N/a*)5', $path, $dev, $ino, $off, $len);
}

# (path, device, inode, offset, length) of a RANGE block's payload at $_[0].
sub read_range { unpack('(N/a*)5', $_[0]) }

# The reply to a block, as pieces to send one after the other (no copy of
# the output): $fails holds (record, output offset, message) triples.
sub block_reply {
    my ($elapsed, $nrec, $fails, @output) = @_;
    return (pack('dNN', $elapsed, $nrec, @$fails / 3) . pack('(N N N/a*)*', @$fails), @output);
}

# Reads a block's reply at $pr, leaving the output bytes alone in it:
# (seconds taken, records, [ [record, output offset, message], ... ]).
sub read_block_reply {
    my ($pr) = @_;
    my ($elapsed, $nrec, $nf) = unpack('dNN', $$pr);
    my @f = $nf ? unpack("x16 (N N N/a*)$nf", $$pr) : ();
    my $off = 16;
    my @fails;
    while (@f) {
        my ($i, $at, $msg) = splice(@f, 0, 3);
        $off += 12 + length $msg;
        push @fails, [$i, $at, $msg];
    }
    substr($$pr, 0, $off, '');
    return ($elapsed, $nrec, \@fails);
}

# ------------------------------------------------------------- clocks

sub progress_payload { pack('d', $_[0]) }
sub read_progress    { unpack('d', ${ $_[0] }) }

sub timed_out_payload { defined $_[0] ? pack('N', $_[0]) : '' }
sub read_timed_out    { length ${ $_[0] } == 4 ? unpack('N', ${ $_[0] }) : undef }

1;
