package Brindlecove::ProcessPool::Workers::Lines;

# One map_lines run: reads the input straight into block buffers, cuts
# them where records end, hands them to the service as batches, and writes
# the outputs in input order.  It talks to the service through a few
# calls: _spare and _recycle (buffers), _queue_block, _blocks_waiting and
# _first_waiting (its queue of built batches), _free_slots and
# _idle_worker (room in the workers), _pump (one round of the service's
# loop), _cancel, and the cost per byte the service has measured.
#
# The input is read straight into block buffers: a block is cut by handing
# on the buffer itself, and only the bytes after the last separator (part
# of a record) move to the next one.  Buffers come back once their block
# is answered, so a stream reuses a few allocations instead of copying and
# faulting in fresh memory for each block.

use strict;
use warnings;

use Carp ();
use Scalar::Util ();
use Errno ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers::Protocol qw(BLOCK SKIP_UNDEF RANGE range_payload);
use Brindlecove::ProcessPool::Workers::Records qw(count_records overlaps);
use Brindlecove::ProcessPool::Workers::FileRange ();
use Brindlecove::ProcessPool::Workers::Options ();

our $VERSION = '1.00';

# croak's messages name the caller of map_lines
our @CARP_NOT = ('Brindlecove::ProcessPool::Workers');

use constant {
    BLOCK_SECONDS => 0.010,    # how long one block should keep a worker busy
    BLOCK_MAX     => 1 << 18,
    PROGRESS_EVERY => 0.1,
    CHECK_EVERY   => 0.5,
};

# The run's options, checked; dies on a bad one.
sub new {
    my ($class, $svc, $in, $out, %opt) = @_;
    my $sep = exists $opt{separator} ? delete $opt{separator} : "\n";
    Carp::croak('separator must be a non-empty string')
        unless defined $sep && length $sep;
    # ($/ = \4 asks perl for records of 4 bytes; here it was taken for
    # the separator "SCALAR(0x...)")
    Carp::croak('separator must be a non-empty string, not a reference (records of a fixed length are not supported)')
        if ref $sep && !Scalar::Util::blessed($sep);
    utf8::downgrade($sep, 1) or Carp::croak('separator must be a byte string');
    my $on_error = delete $opt{on_error} || \&_warn_failed;
    my $progress = delete $opt{progress};
    my $first = exists $opt{first_recno} ? delete $opt{first_recno} : 1;
    my $skip = delete $opt{skip_undef};
    my $workers_read = exists $opt{workers_read} ? delete $opt{workers_read} : 1;
    Carp::croak("first_recno must be an integer, not '$first'")
        unless defined $first && $first =~ /^-?\d+\z/;
    Brindlecove::ProcessPool::Workers::Options::refuse_unknown(%opt);
    # Records are bytes: a layer that reads characters would hand on
    # characters, which no frame carries (and sysread refuses the handle);
    # one that changes bytes (:crlf, :via) is passed by, as sysread and
    # the workers' own reads pass by every layer.
    if (my $layer = _char_layer($in)) {
        Carp::croak("map_lines: the input handle has a character layer ($layer): "
                    . 'records are bytes; binmode it to bytes first (binmode $in_fh)');
    }
    if (my $layer = _byte_layer($in)) {
        Carp::croak("map_lines: the input handle has a layer that changes its bytes ($layer), "
                    . 'which its records would not go through; binmode it first (binmode $in_fh)');
    }
    my $bound = 8 * BLOCK_MAX * $svc->{n};
    return bless {
        svc => $svc, in => $in, out => $out, sep => $sep,
        on_error => $on_error, progress => $progress, first => $first,
        flags => $skip ? SKIP_UNDEF : 0, workers_read => $workers_read,
        range => undef,   # the input as ranges the workers read (FileRange)
        # the jobs (blocks) of this run by number, and which is written next
        run => { jobs => {}, next_seq => 0, write_seq => 0, pending => 0 },
        stats => { records => 0, failed => 0, bytes_in => 0, bytes_out => 0 },
        buf => undef, eof => 0, last_progress => 0,
        bound => $bound < 32 << 20 ? 32 << 20 : $bound,    # bytes in flight
        overlaps => overlaps($sep),
        scan => 0,        # in a long record: where its end may start
        long => 0,        # a record longer than a block is being read
        stuck => undef,   # a block that sending at once did not get sent
    }, $class;
}

sub _warn_failed {
    my ($recno, $err) = @_;
    $err .= "\n" unless $err =~ /\n\z/;
    warn "record $recno: $err";
}

# The layer of $fh (its output side when $output) that makes it read or
# write characters, if it has one: an encoding, or the utf8 flag.
sub _char_layer {
    my ($fh, $output) = @_;
    my ($layer) = grep { $_ eq 'utf8' || /^encoding\(/ }
        PerlIO::get_layers($fh, $output ? (output => 1) : ());
    return $layer;
}

# The layer of $fh (its output side when $output) that changes the bytes
# it reads or writes (:crlf, :via(...)), if it has one.
sub _byte_layer {
    my ($fh, $output) = @_;
    my ($layer) = grep { !/^(?:unix|perlio|stdio|mmap|scalar|bytes|utf8|encoding\(.*\))\z/ }
        PerlIO::get_layers($fh, $output ? (output => 1) : ());
    return $layer;
}

# Maps the whole input; returns the run's figures.
sub run {
    my ($self) = @_;
    my $svc = $self->{svc};
    $self->_open_handles;
    my $abnormal0 = $svc->{stats}{abnormal_exits};
    my @records0 = map { $_ || 0 } @{ $svc->{slot_records} };
    $self->{buf} = $svc->_spare;
    $self->{range} = $self->_range_source;
    my $ok = eval {
        while (1) {
            # a range the service could read neither in a worker nor here
            die $self->{run}{error} if $self->{run}{error};
            $self->{range} ? $self->_cut_ranges : $self->_cut_blocks;
            $self->_write_ready;
            last if $self->_done;
            $self->_feed;
        }
        1;
    };
    my $e = $@;
    # The handle is left where the ranges (or the reads) reached, as reading
    # would leave it, and its own position (tell) says so: a seek, which
    # leaves no buffer behind.
    if ($self->{in_file}) {
        my $at = $self->{range} ? $self->{range}{pos} : sysseek($self->{in}, 0, 1);
        seek($self->{in}, $at, 0) if defined $at;
    }
    unless ($ok) {
        $svc->_cancel($self->{run});
        die $e;
    }
    my $st = $self->{stats};
    $st->{bytes_read_by_workers} = $self->{run}{read_by_workers} || 0;
    # once at the end, as documented: with no input too (it was not called
    # at all then), and not again with the figures just given (a short
    # input got its last figures twice)
    $self->{progress}->($st->{records}, $st->{bytes_in})
        if $self->{progress} && ($self->{reported} // '') ne "$st->{records} $st->{bytes_in}";
    $st->{abnormal_exits} = $svc->{stats}{abnormal_exits} - $abnormal0;
    $st->{per_worker} = [ map { ($svc->{slot_records}[$_] || 0) - ($records0[$_] || 0) }
                          0 .. $svc->{n} - 1 ];
    return $st;
}

sub _open_handles {
    my ($self) = @_;
    # (a tied handle's class may have no FILENO: no descriptor then)
    my $ifd = eval { fileno($self->{in}) };
    $self->{ifd} = defined $ifd && $ifd >= 0 ? $ifd : undef;
    # What an earlier readline left in a file's buffer (a header line read
    # with <$in>, and the buffer's worth after it) is mapped too: a seek to
    # where the handle is drops the buffer and brings the descriptor back
    # to the first byte not read, where sysread and the ranges start.  They
    # started at the buffer's end, and its records were lost without a
    # word.  (A pipe can't seek: there the seek fails and keeps the buffer.)
    $self->{in_file} = defined $self->{ifd} && -f $self->{in};
    seek($self->{in}, 0, 1) if $self->{in_file};
    my $ofd = eval { fileno($self->{out}) };
    # syswrite refuses a handle with a character layer, and passes by one
    # that changes bytes: print goes through its layers, as for a handle
    # without a descriptor
    # (what the caller printed before comes out before our output: _put
    # flushes the handle before each write)
    $self->{ofd} = defined $ofd && $ofd >= 0 && !_char_layer($self->{out}, 1) && !_byte_layer($self->{out}, 1)
        ? $ofd : undef;
}

# Writes out what was printed to $fh and waits in its buffer: $| set and
# reset, which flushes without IO::Handle.
sub _flush {
    my ($fh) = @_;
    my $old = select $fh;
    my $af = $|;
    $| = 1;
    $| = $af;
    select $old;
}

sub _done {
    my ($self) = @_;
    my $r = $self->{range};
    return 0 if $r ? $r->{pos} < $r->{size} : !$self->{eof} || length ${ $self->{buf} };
    return !%{ $self->{run}{jobs} };
}

# Bytes per block.  Until the cost per byte is measured a block is one
# record (a size of one byte ends it at the first record's end): the few
# cut before the first reply (as many as the workers have room for)
# spread however slow the records are.  Records known to be slow go one
# to a block; at the end of input (the $left bytes, once known) no block
# takes more than its share.
sub _block_size {
    my ($self, $left) = @_;
    my $est = $self->{svc}{est_block};
    my $B = !defined $est ? 1 : $est > 0 ? int(BLOCK_SECONDS / $est) : BLOCK_MAX;
    $left = length ${ $self->{buf} } if !defined $left && $self->{eof};
    if (defined $left) {
        my $share = int($left / (2 * $self->{svc}{n})) + 1;
        $B = $share if $share < $B;
    }
    return $B < 1 ? 1 : $B > BLOCK_MAX ? BLOCK_MAX : $B;
}

# A block ends where a record ends.  When the separator cannot overlap
# itself every match is a record's end, and rindex finds the last one
# before the size.  When it can, only the matches of a scan from a
# record's start are: from the block's start, or within a long record from
# {scan}, before which there is no match at all.
# The end of the block to cut: of the last record that ends within $B
# bytes, else of the first that ends after; with $B undef, of the last
# complete record; -1 without one.
sub _block_end {
    my ($self, $B) = @_;
    my ($ib, $sep, $scan) = ($self->{buf}, $self->{sep}, $self->{scan});
    my $l = length $sep;
    if (!$self->{overlaps}) {
        my $p;
        if (defined $B) {
            $p = rindex($$ib, $sep, $B - $l);
            # else the first that ends after $B (it may start before)
            my $from = $B - $l + 1;
            $p = index($$ib, $sep, $scan > $from ? $scan : $from) if $p < 0;
        } else {
            $p = rindex($$ib, $sep);
        }
        return $p < 0 ? -1 : $p + $l;
    }
    my ($end, $p) = (-1, $scan);
    while (($p = index($$ib, $sep, $p)) >= 0) {
        $p += $l;
        return $end < 0 ? $p : $end if defined $B && $p > $B;
        $end = $p;
    }
    return $end;
}

# Cuts blocks: full-sized ones while the input streams; whatever complete
# records there are when a worker would otherwise idle.  One block waits
# in the service's queue at a time.
sub _cut_blocks {
    my ($self) = @_;
    my ($svc, $run) = @$self{qw(svc run)};
    while ($run->{pending} < $self->{bound} && !$svc->_blocks_waiting($run)) {
        my $len = length ${ $self->{buf} };
        last unless $len;
        my $B = $self->_block_size;
        my $p;
        if ($len >= $B) {
            $p = $self->_block_end($B);
            if ($p < 0) {
                # a record longer than a block: read on until it ends
                $self->{scan} = $len - length($self->{sep}) + 1;
                $self->{long} = 1;
                last unless $self->{eof};
                $p = $len;
            }
        } elsif ($self->{eof}) {
            $p = $len;
        } elsif ($svc->_idle_worker) {
            # a worker would idle: what is there goes now
            $p = $self->_block_end;
            last if $p < 0;
        } else {
            last;
        }
        $self->_cut($p);
    }
}

# Hands the first $len bytes of the buffer to the service as a block.
sub _cut {
    my ($self, $len) = @_;
    my ($svc, $run) = @$self{qw(svc run)};
    @$self{qw(scan long)} = (0, 0);
    my $block = $self->{buf};
    my $ib = $self->{buf} = $svc->_spare;
    if ($len < length $$block) {
        # the rest moves on; cut off at the end, which moves nothing
        $$ib .= substr($$block, $len);
        substr($$block, $len, length($$block) - $len, '');
    }
    my $job = _new_job($run, $len);
    # records are counted only where they matter: recycling counts them,
    # and the time limit of a block is per record
    my $n = 0;
    ($n) = count_records($$block, $self->{sep}) if $svc->{max_requests} || $svc->{timeout};
    $svc->_queue_block({ kind => BLOCK, n => $n || 1, job => $job,
                         sep => $self->{sep}, flags => $self->{flags}, pref => $block });
}

# ------------------------------------------------- a file the workers read
#
# A regular file is handed out as ranges, cut where records end: the
# workers read them, and only the output passes through here.  Not with
# max_requests (a block is split at a record count, which takes its
# bytes), nor with a separator that may overlap itself (where a record
# ends depends on where the scan starts).

sub _range_source {
    my ($self) = @_;
    return undef unless $self->{workers_read} && defined $self->{ifd};
    return undef if $self->{overlaps} || $self->{svc}{max_requests};
    return Brindlecove::ProcessPool::Workers::FileRange->open_source($self->{in});
}

# Cuts ranges as _cut_blocks cuts blocks, one waiting in the service's
# queue at a time; the input is all there, so there is always a block.
sub _cut_ranges {
    my ($self) = @_;
    my ($svc, $run, $src) = @$self{qw(svc run range)};
    return $self->_stop_ranges if $run->{unread};
    while ($run->{pending} < $self->{bound} && !$svc->_blocks_waiting($run)) {
        # the end first seen reached: a file still growing goes on, from
        # where a record ended
        $src->refresh_size if $src->{pos} >= $src->{size} && !$src->{final};
        my $left = $src->{size} - $src->{pos};
        last if $left <= 0;
        my ($end, $found) = $src->record_end($src->{pos} + $self->_block_size($left), $self->{sep});
        unless ($found) {
            # a last record without its separator: one the file has grown
            # since is looked for again; else it is the input's last, and
            # what comes after it later is not mapped (it would go on that
            # record, whose output has gone without a separator)
            my $size = $src->{size};
            next if $src->refresh_size > $size;
            $src->{final} = 1;
        }
        $self->_cut_range($end - $src->{pos});
    }
}

sub _cut_range {
    my ($self, $len) = @_;
    my ($svc, $run, $src) = @$self{qw(svc run range)};
    my $job = _new_job($run, $len);
    my $off = $src->{pos};
    $src->{pos} += $len;
    $svc->_queue_block({ kind => BLOCK, n => 1, job => $job, sep => $self->{sep},
                         flags => $self->{flags} | RANGE, range => [$src, $off, $len],
                         pref => \range_payload(@$src{qw(path dev ino)}, $off, $len) });
}

# A worker could not read its range (the service got its bytes instead):
# the rest of the input is read here, from where the ranges stopped.
sub _stop_ranges {
    my ($self) = @_;
    my $src = $self->{range};
    $self->{range} = undef;
    sysseek($self->{in}, $src->{pos}, 0)
        or die Brindlecove::ProcessPool::Workers::Error->new('read input', $!);
    return $self->_cut_blocks;
}

# The block $batch as bytes, when it is a range: read here, for the
# service to split it or send it again.  Returns $batch.
sub materialize {
    my ($batch) = @_;
    my $r = delete $batch->{range} or return $batch;
    my ($src, $off, $len) = @$r;
    my $bytes = $src->read_bytes($off, $len);
    # the file was cut after its records were counted: going on would
    # lose them without a word
    die Brindlecove::ProcessPool::Workers::Error->new('read input', 0,
        'the file was cut while it was mapped (it ends before byte ' . ($off + $len) . ')')
        if length $bytes < $len;
    $batch->{pref} = \$bytes;
    $batch->{flags} &= ~RANGE;
    ($batch->{n}) = count_records($bytes, $batch->{sep});
    $batch->{n} ||= 1;
    return $batch;
}

# Writes the outputs that are ready, in order, with on_error for each
# failed record after the output before it.
sub _write_ready {
    my ($self) = @_;
    my ($run, $st) = @$self{qw(run stats)};
    while (my $job = $run->{jobs}{ $run->{write_seq} }) {
        last unless $job->{done};
        delete $run->{jobs}{ $run->{write_seq}++ };
        $run->{pending} -= $job->{bytes} + $job->{held};
        my $pos = 0;
        for my $f (@{ $job->{fails} }) {
            my ($i, $at, $msg) = @$f;
            $self->_emit(${ $job->{out} }, $pos, $at - $pos);
            $pos = $at;
            $st->{failed}++;
            $self->{on_error}->($st->{records} + $i + $self->{first}, $msg);
        }
        $self->_emit(${ $job->{out} }, $pos);
        $self->{svc}->_recycle(delete $job->{out});
        $st->{records} += $job->{nrec};
        $st->{bytes_in} += $job->{bytes};
        $self->_report_progress;
    }
}

sub _report_progress {
    my ($self) = @_;
    return unless $self->{progress};
    my $now = Time::HiRes::time();
    return if $now - $self->{last_progress} < PROGRESS_EVERY;
    $self->{last_progress} = $now;
    my ($records, $bytes) = @{ $self->{stats} }{qw(records bytes_in)};
    $self->{reported} = "$records $bytes";
    $self->{progress}->($records, $bytes);
}

# Writes $len bytes of $_[1] from $off (all of it by default).
sub _emit {
    my $self = shift;
    my $off = $_[1] || 0;
    my $len = defined $_[2] ? $_[2] : length($_[0]) - $off;
    return unless $len > 0;
    _put($self->{out}, $self->{ofd}, $_[0], $off, $len);
    $self->{stats}{bytes_out} += $len;
}

# One step of waiting: sends a block at once when it can go, else reads
# more input (into the block being filled, as much as completes it: a
# regular file then ends each read where a block ends) while the service
# waits for replies.
sub _feed {
    my ($self) = @_;
    my $svc = $self->{svc};
    my $ib = $self->{buf};
    my $B = $self->{range} ? undef : $self->_block_size;
    if ($self->_another_block_now($B)) {
        $svc->_pump(0);
        $self->{stuck} = $svc->_first_waiting;
        return;
    }
    # ranges: nothing to read here, only replies to wait for
    return $svc->_pump(CHECK_EVERY) if $self->{range};
    my $want = $self->{long} ? BLOCK_MAX : $B - length $$ib;
    my $can_read = !$self->{eof} && $want > 0 && $self->{run}{pending} < $self->{bound};
    $want = 1 << 16 if $want < 1 << 16;
    if ($can_read && !defined $self->{ifd}) {
        # a handle without a descriptor (an in-memory file) never waits
        my $n = read($self->{in}, $$ib, $want, length $$ib);
        die Brindlecove::ProcessPool::Workers::Error->new('read input', $!) unless defined $n;
        $self->{eof} = 1 unless $n;
        $svc->_pump(0);
        return;
    }
    return unless $svc->_pump(CHECK_EVERY, $can_read ? $self->{ifd} : undef);
    my $n = sysread($self->{in}, $$ib, $want, length $$ib);
    if (!defined $n) {
        return if $! == Errno::EINTR() || $! == Errno::EAGAIN();
        die Brindlecove::ProcessPool::Workers::Error->new('read input', $!);
    }
    $self->{eof} = 1 unless $n;
}

# Whether the block waiting goes out now and the next is cut at once,
# without waiting for a reply: while a worker has room for more and the
# input already holds another block.  Waiting would keep one block in
# flight where the workers could take several (all of them idle but one,
# when blocks are small and the input was read ahead).  A block that such
# a round did not get sent (a worker at its max_requests, say) is not
# tried again this way: the loop would poll instead of waiting.
sub _another_block_now {
    my ($self, $B) = @_;
    my $svc = $self->{svc};
    if (my $r = $self->{range}) {
        return 0 if $r->{pos} >= $r->{size};
    } else {
        my $have = length ${ $self->{buf} };
        return 0 if $self->{long} || !$have || !($self->{eof} || $have >= $B);
    }
    return 0 if $self->{run}{pending} >= $self->{bound};
    my $first = $svc->_first_waiting;
    return 0 if $self->{stuck} && $first && $first == $self->{stuck};
    return $svc->_free_slots > $svc->_batches_waiting;
}

# Writes $len bytes of $_[2] from $off to $fh, without copying them: with
# syswrite on descriptor $fd, or with print when $fd is undef.
sub _put {
    my ($fh, $fd, undef, $off, $len) = @_;
    unless (defined $fd) {
        # the bytes alone: not the caller's $\ after each piece (perl -l)
        local $\;
        print {$fh} substr($_[2], $off, $len)
            or die Brindlecove::ProcessPool::Workers::Error->new('write output', $!,
                   # (a tied handle's PRINT may return false and set no errno)
                   $! ? undef : 'print returned false');
        return;
    }
    # What a callback (on_error, progress, a submit's) printed to this
    # handle meanwhile comes out where it was printed: before what follows.
    # It waited in the handle's buffer while syswrite went past it.
    _flush($fh);
    my $end = $off + $len;
    while ($off < $end) {
        my $n = syswrite($fh, $_[2], $end - $off, $off);
        if (!defined $n) {
            next if $! == Errno::EINTR();
            if ($! == Errno::EAGAIN() || $! == Errno::EWOULDBLOCK()) {
                my $win = '';
                vec($win, $fd, 1) = 1;
                select(undef, $win, undef, 1);
                next;
            }
            die Brindlecove::ProcessPool::Workers::Error->new('write output', $!);
        }
        $off += $n;
    }
}

# ------------------------------------------------------------ its jobs
#
# Each block is a job of its run: { run, bytes, held (its output's bytes
# while it waits to be written), charges, then out, nrec, fails, done once
# answered }.  A block the service splits (for a recycled
# worker's budget, or to retry it record by record) gives parts to its
# job (parts and parts_left, until they are done; each part has parent, a
# weak reference); these functions keep that bookkeeping, for the
# service's calls.

# A new job of run $run for a block of $len input bytes, next in order.
sub _new_job {
    my ($run, $len) = @_;
    my $job = { run => $run, bytes => $len, held => 0, charges => 0 };
    $run->{jobs}{ $run->{next_seq}++ } = $job;
    $run->{pending} += $len;
    return $job;
}

# Job $job is answered: $out, a reference to its output bytes, for $nrec
# records with $fails ([record, output offset, message]).  A part's parent
# is no part itself (see split_block): done once its parts are, its
# outputs joined here, and its parts let go.
sub job_done {
    my ($job, $out, $nrec, $fails) = @_;
    @$job{qw(out nrec fails done)} = ($out, $nrec, $fails, 1);
    my $parent = $job->{parent} or return _hold_output($job);
    return if --$parent->{parts_left};
    my ($all, @pf) = ('');
    my $k = 0;
    for my $part (@{ $parent->{parts} }) {
        push @pf, [$k + $_->[0], length($all) + $_->[1], $_->[2]] for @{ $part->{fails} };
        $all .= ${ $part->{out} };
        $k += $part->{nrec};
    }
    @$parent{qw(out nrec fails done)} = (\$all, $k, \@pf, 1);
    delete $parent->{parts};
    _hold_output($parent);
}

# The output of job $job, answered, counts in its run's bytes in flight
# until it is written: an output many times its input (a record made
# eight copies of itself), waiting behind a slow block, would otherwise
# hold many times the bound.
sub _hold_output {
    my ($job) = @_;
    my $len = length ${ $job->{out} };
    $job->{run}{pending} += $len - $job->{held};
    $job->{held} = $len;
}

# Block $batch with its first $count records made a block of their own
# (for a recycled worker's remaining budget): the two blocks, or $batch
# itself when it has no more records than that.
sub split_front {
    my ($batch, $count) = @_;
    my $sep = $batch->{sep};
    # the ends of its first $count records, searched left to right
    my $pos = 0;
    for (1 .. $count) {
        $pos = index(${ $batch->{pref} }, $sep, $pos);
        return $batch if $pos < 0;
        $pos += length $sep;
    }
    return split_block($batch,
        [\(my $head = substr(${ $batch->{pref} }, 0, $pos)), $count],
        [\(my $rest = substr(${ $batch->{pref} }, $pos)), $batch->{n} - $count]);
}

# The blocks that replace block $batch, one for each of its pieces
# ([\bytes, records], in order).  Their jobs become parts of $batch's job, or, when that
# job is a part itself, its siblings in its place: parts never have
# parts, so a block split again and again (recycled workers, retries)
# never makes the joining of outputs deeper than one level.
sub split_block {
    my ($batch, @pieces) = @_;
    my $job = $batch->{job};
    my @parts = map { { run => $job->{run}, charges => 0 } } @pieces;
    my $parent = $job->{parent};
    if ($parent) {
        my $siblings = $parent->{parts};
        my $i = $#$siblings;    # mostly the last: the rest of a split block
        $i-- while $i >= 0 && $siblings->[$i] != $job;
        die "internal error: a part missing from its job\n" if $i < 0;
        splice(@$siblings, $i, 1, @parts);
        $parent->{parts_left} += @parts - 1;
    } else {
        $parent = $job;
        $job->{parts} = \@parts;
        $job->{parts_left} = @parts;
    }
    # A part's reference to its parent is weak: the parent holds its parts
    # (until they are done, see job_done), and its run holds it until its
    # output is written; a run that ends unwritten (cancelled) lets both
    # go.  Strong, every split job stayed for good, with its parts and
    # their replies' buffers: the program grew with every block split for
    # max_requests or a retry (880 MB for 300,000 lines with one record in
    # a hundred ending its worker).
    for my $part (@parts) {
        $part->{parent} = $parent;
        Scalar::Util::weaken($part->{parent});
    }
    return map { { kind => BLOCK, n => $pieces[$_][1], job => $parts[$_], sep => $batch->{sep},
                   flags => ($batch->{flags} || 0) & ~RANGE,
                   pref => $pieces[$_][0] } } 0 .. $#pieces;
}

1;
