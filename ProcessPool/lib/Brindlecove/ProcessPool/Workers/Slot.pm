package Brindlecove::ProcessPool::Workers::Slot;

# One worker as the service sees it: its process and the parent's ends of
# its pipes, the batches it holds (in flight, oldest first), what waits to
# be written to it, the clock on its running request, and how it ends.
# The service reads and delivers its replies; this object does no
# dispatching.
#
# Fields: slot, pid, wfd, rfd, fd_ids (what each descriptor is), psz (its
# input pipe's size), inref (the buffer its replies are read into),
# read_total (bytes read from it, ever), outq
# and outoff (what waits to be written, and how much of the first piece
# went), inflight (batches), assigned (requests given, for max_requests),
# queued and written (bytes ever queued for it and written to it: a batch
# holds its start_at and end_at in queued, and is all written once written
# reaches end_at), reached (written when its pipe failed),
# greeted (it said hello: init is over), busy_since and allow (the clock),
# retiring (asked to leave), ending (its pipe closed: when), dead (reaped),
# timed_out and timed_out_at (its time limit ended it, and which request).

use strict;
use warnings;

use Carp ();
use Errno ();
use Fcntl ();
use POSIX ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers::Protocol
    qw(QUIT HELLO PROGRESS TIMED_OUT frame read_progress read_timed_out);

our $VERSION = '1.00';

use constant {
    # A worker whose pipe closed unasked is ending: its exit (END blocks,
    # destructors, a sanitizer's leak check, a loaded machine) may take
    # seconds after that, and is waited for, so that how it ended is its
    # own status and not the SIGTERM the parent would send.
    EXIT_GRACE   => 15,
    F_SETPIPE_SZ => 1031,
    F_GETPIPE_SZ => 1032,
};

# Launches a worker in $slot of $pool, for a service of $workers, running
# $body (given the caller's signal mask, which the worker restores once it
# is ready), and puts its record in $slots->[$slot].  Every signal is held
# off until the record is there: a handler that calls abort would
# otherwise find a launched worker that the service does not know yet.
sub launch {
    my ($class, $pool, $slot, $workers, $slots, $body) = @_;
    my ($all, $mask, $held) = (POSIX::SigSet->new, POSIX::SigSet->new, 0);
    $all->fillset;
    # A handler whose signal came just before the block runs at the next
    # test or statement after it, and may die there: the mask is restored
    # by whatever ends the eval, and $held, set by the statement that
    # blocks with nothing between the call and the assignment, says
    # whether there is one to restore (as in a round: see the service's
    # _pump).  Restored only after the block, it was left blocked for good.
    my $w = eval {
        $held = POSIX::sigprocmask(POSIX::SIG_BLOCK(), $all, $mask);
        Carp::croak("can't block signals: $!") unless $held;
        $pool->start_long($slot, sub { $body->($mask) });
        my $new = $class->new($pool, $slot, $workers);
        # A new element, not a new value in the old one: loops that hold
        # the old record (aliased by foreach) must go on seeing the old one.
        $#$slots = $slot if $#$slots < $slot;
        splice(@$slots, $slot, 1, $new);
        $new;
    };
    my $e = $@;
    POSIX::sigprocmask(POSIX::SIG_SETMASK(), $mask) if $held;
    die $e unless $w;
    return $w;
}

# The worker just launched in $slot of $pool, for a service of $workers.
sub new {
    my ($class, $pool, $slot, $workers) = @_;
    my $w = bless {
        slot => $slot, pid => $pool->pid($slot),
        rfd => $pool->rfd($slot), wfd => $pool->wfd($slot),
        inref => undef, read_total => 0, outq => [], outoff => 0, queued => 0, written => 0, inflight => [],
        greeted => 0, assigned => 0, busy_since => undef,
    }, $class;
    # what each parent-side descriptor is, for later workers to close it
    # only while it is still that pipe
    $w->{fd_ids} = { map { $_ => readlink("/proc/self/fd/$_") } $w->{wfd}, $w->{rfd}, $pool->efd($slot) };
    my $grow = _pipe_grow($workers);
    $w->{psz} = _fd_setup($w->{wfd}, 1, $grow);
    _fd_setup($w->{rfd}, 0, $grow);
    return $w;
}

# Whether it is given batches: not reaped, not asked to leave, not ending.
sub takes_batches {
    my ($w) = @_;
    return !$w->{dead} && !$w->{retiring} && !$w->{ending};
}

# Makes the parent's end of a worker pipe non-blocking (writes) and grows
# it to $grow bytes (0: not).  The flags belong to the open file, so a
# short-lived duplicate sets them without a Perl handle ever owning the
# pool's own descriptor.  Returns the pipe's size.
sub _fd_setup {
    my ($fd, $nonblock, $grow) = @_;
    open(my $h, $nonblock ? '>&' : '<&', $fd) or return 65536;
    if ($nonblock) {
        my $fl = fcntl($h, Fcntl::F_GETFL(), 0);
        fcntl($h, Fcntl::F_SETFL(), $fl | Fcntl::O_NONBLOCK()) if defined $fl;
    }
    # refused above the system's limit or the user's quota: the pipe keeps
    # its size
    fcntl($h, F_SETPIPE_SZ, $grow) if $grow;
    my $size = fcntl($h, F_GETPIPE_SZ, 0);
    close $h;
    return $size && $size > 0 ? 0 + $size : 65536;
}

# The size to grow each pipe of a service of $workers workers to, or 0 to
# leave it at the kernel's 64 KB.  Grown pipe buffers count against the
# user's pipe quota (pipe-user-pages-soft, summed over all the user's
# processes); past it, every new pipe of the user gets a page or two.  So
# a whole service, two pipes a worker, takes at most a quarter of the
# quota: 1 MB pipes for a few workers, less for many, none past some
# hundred workers, where 64 KB pipes carry the load as well.
sub _pipe_grow {
    my ($workers) = @_;
    my $pages = 16384;    # the kernel's default, when /proc does not say
    if (open my $fh, '<', '/proc/sys/fs/pipe-user-pages-soft') {
        my $l = do { local $/ = "\n"; <$fh> };
        $pages = $1 if defined $l && $l =~ /^(\d+)/;
    }
    my $size = 1 << 20;
    if ($pages) {    # 0: no quota
        my $page = POSIX::sysconf(POSIX::_SC_PAGESIZE()) || 4096;
        my $share = $pages * $page / (8 * ($workers || 1));
        $size >>= 1 while $size > $share;
    }
    return $size > 65536 ? $size : 0;
}

# Non-blocking: writes what the pipe takes now, keeps the rest.  A string
# that fits the pipe goes as it is; a longer one, or the rest of one, in
# pieces, so a partial write never copies the whole rest.  Returns false
# when the pipe is broken (the worker is gone or going; its end of file
# or the liveness check will show it): what waited is dropped.
# Queues the pieces @_ (references to strings) to be written, for $batch
# (undef: no batch, a QUIT), which notes where its bytes end.
sub queue {
    my ($w, $batch, @pieces) = @_;
    push @{ $w->{outq} }, @pieces;
    $batch->{start_at} = $w->{queued} if $batch;
    $w->{queued} += length $$_ for @pieces;
    $batch->{end_at} = $w->{queued} if $batch;
}

# Whether the oldest batch in flight is all written: the worker can't
# have started it before.
sub first_written {
    my ($w) = @_;
    my $first = $w->{inflight}[0];
    return $first && $w->{written} >= ($first->{end_at} || 0);
}

sub write_queued {
    my ($w) = @_;
    my ($was, $before) = ($w->first_written, $w->{written});
    my $ok = $w->_write_queued;
    # the clock of the oldest batch runs from its last byte written, not
    # before: a batch larger than the pipe (or a parent slow to write it)
    # is no time of the worker's, while a worker that stops taking it in
    # (stopped, stuck) is late as ever
    $w->{busy_since} = Time::HiRes::time()
        if defined $w->{busy_since} && !$was && $w->{written} > $before;
    return $ok;
}

sub _write_queued {
    my ($w) = @_;
    my $q = $w->{outq};
    while (@$q) {
        my $r = $q->[0];
        my $off = $w->{outoff};
        my $left = length($$r) - $off;
        # after a partial write the pipe is nearly full: pieces of 128 KB
        # waste less copying than pieces of the pipe's size
        my $n = $off == 0 && $left <= $w->{psz}
            ? Brindlecove::ProcessPool::writefd($w->{wfd}, $$r)
            : Brindlecove::ProcessPool::writefd($w->{wfd}, substr($$r, $off, $off ? 1 << 17 : $w->{psz}));
        if (!defined $n) {
            next if $! == Errno::EINTR();
            last if $! == Errno::EAGAIN() || $! == Errno::EWOULDBLOCK();
            $w->drop_queued;
            return 0;
        }
        $w->{written} += $n;
        if ($n == $left) {
            shift @$q;
            $w->{outoff} = 0;
        } else {
            $w->{outoff} += $n;
        }
    }
    return 1;
}

sub drop_queued {
    my ($w) = @_;
    # what had reached the pipe when it failed (its first failure)
    $w->{reached} //= $w->{written};
    @{ $w->{outq} } = ();
    $w->{outoff} = 0;
    $w->{written} = $w->{queued};
}

# The clock on its running request: it started now and may take $allow
# seconds.
sub clock_starts {
    my ($w, $allow) = @_;
    $w->{busy_since} = Time::HiRes::time();
    $w->{allow} = $allow;
}

# Takes in a frame about the worker itself rather than a batch: true when
# $type was one.  $timeout: the service's time limit.
sub heard {
    my ($w, $type, $p, $timeout) = @_;
    if ($type eq PROGRESS) {
        # a request (or a block handler's call) starts, with its limit
        $w->clock_starts(read_progress($p));
    } elsif ($type eq TIMED_OUT) {
        # the worker's alarm: it is ending by its time limit, running the
        # request (or record) of this index in its batch, when it says
        $w->{timed_out} = 1;
        $w->{timed_out_at} = read_timed_out($p);
    } elsif ($type eq HELLO) {
        $w->{greeted} = 1;
        $w->clock_starts($timeout) if @{ $w->{inflight} };
    } else {
        return 0;
    }
    return 1;
}

# Whether its running request is more than $grace seconds past what it
# was allowed.
sub overdue {
    my ($w, $now, $grace) = @_;
    return @{ $w->{inflight} } && defined $w->{busy_since}
        && $now - $w->{busy_since} > $w->{allow} + $grace;
}

# Its pipe closed (or failed): its process is ending, and no reply can
# come any more.  Returns the batches it had not started; the one it was
# running stays, to be retried once it is known how the worker ended.
# The oldest is not running when none of it reached the pipe: the worker
# was gone before it was written (it died idle, between two calls), and
# its end is not that batch's doing.
sub pipe_closed {
    my ($w) = @_;
    $w->{ending} = Time::HiRes::time();
    $w->{ending_nap} = 0.0005;
    $w->drop_queued;
    my $first = $w->{inflight}[0];
    my $running = $first && $w->{reached} > $first->{start_at} ? 1 : 0;
    return splice(@{ $w->{inflight} }, $running);
}

# One look at an ending worker: true once it can be reaped.  Its exit may
# take a while: it has EXIT_GRACE seconds, so that how it ended is its own
# status and not the parent's signal; then SIGTERM, a second later
# SIGKILL, and five seconds after that it is reaped whatever its state.
sub ending_done {
    my ($w, $now) = @_;
    my $since = $now - $w->{ending};
    return 1 if gone($w->{pid}) || $since >= EXIT_GRACE + 6;
    if ($since >= EXIT_GRACE + 1) {
        kill 'KILL', $w->{pid} unless $w->{killed}++;
    } elsif ($since >= EXIT_GRACE) {
        kill 'TERM', $w->{pid} unless $w->{termed}++;
    }
    $w->{ending_nap} *= 2 if $w->{ending_nap} < 0.05;
    return 0;
}

# Asks the workers @$ws to leave and waits up to $timeout seconds for
# them, reading (and dropping) what they still send so that none blocks on
# a full pipe; then ends for sure (reap) those that have not left.
sub quit_all {
    my ($pool, $timeout, $ws) = @_;
    for my $w (@$ws) {
        $w->queue(undef, \frame(QUIT, 0, ''));
        $w->write_queued;
    }
    my $deadline = Time::HiRes::time() + $timeout;
    my $exiting_nap = 0.001;
    while (my @left = grep { !gone($_->{pid}) } @$ws) {
        my $now = Time::HiRes::time();
        last if $now >= $deadline;
        my ($rin, $win) = ('', '');
        for my $w (@left) {
            vec($rin, $w->{rfd}, 1) = 1 unless $w->{eof};
            vec($win, $w->{wfd}, 1) = 1 if @{ $w->{outq} };
        }
        my $t = $deadline - $now;
        # a worker whose pipe has ended is exiting: a moment, not a round;
        # one that takes longer (its process went on: it exec'ed) is looked
        # at less and less often, not a thousand times a second
        my $nap = 0.02;
        unless ($rin =~ /[^\0]/ || $win =~ /[^\0]/) {
            $nap = $exiting_nap;
            $exiting_nap *= 2 if $exiting_nap < 0.05;
        }
        $t = $nap if $t > $nap;
        # (a signal whose handler returns ends select early, EINTR, with
        # the sets as they were given: nothing is known ready then, and a
        # read of a pipe not ready would wait for its worker, unbounded)
        my $ready = select(my $rout = $rin, my $wout = $win, undef, $t);
        next unless $ready > 0;
        for my $w (@left) {
            $w->write_queued if vec($wout || '', $w->{wfd}, 1);
            next unless vec($rout || '', $w->{rfd}, 1);
            my $buf = '';
            my $n = Brindlecove::ProcessPool::readfd($w->{rfd}, $buf, 1 << 16, 0);
            $w->{eof} = 1 if defined $n && !$n;
        }
    }
    reap_all($pool, $ws);
}

# Ends the workers @$ws for sure, all at once: SIGTERM to those left, a
# second for all of them, then SIGKILL (a stopped worker ignores SIGTERM:
# one at a time, each cost its own second); and lets $pool reap them.
sub reap_all {
    my ($pool, $ws) = @_;
    my @left = grep { !gone($_->{pid}) } @$ws;
    for my $step ([ TERM => 1 ], [ KILL => 5 ]) {
        last unless @left;
        my ($sig, $secs) = @$step;
        kill $sig, map { $_->{pid} } @left;
        my $deadline = Time::HiRes::time() + $secs;
        @left = grep { !wait_gone($_->{pid}, $deadline - Time::HiRes::time()) } @left;
    }
    $_->reap($pool, 0) for @$ws;
}

# Ends every worker of $pool at once with SIGKILL, and lets the pool reap
# them: the pool's own record of its workers, which holds one launched a
# moment ago that no service knows yet.
sub kill_all {
    my ($pool) = @_;
    my @slots = $pool->slots;
    kill 'KILL', map { $pool->pid($_) } @slots;
    for my $slot (@slots) {
        wait_gone($pool->pid($slot), 5);
        $pool->stop($slot);
    }
}

# Ends the worker for sure (it has $grace seconds, then SIGTERM, then
# SIGKILL) and lets $pool reap it; says how it ended.
sub reap {
    my ($w, $pool, $grace) = @_;
    my $pid = $w->{pid};
    unless (wait_gone($pid, $grace)) {
        kill 'TERM', $pid;
        unless (wait_gone($pid, 1)) {
            kill 'KILL', $pid;
            wait_gone($pid, 5);
        }
    }
    my ($code, $sig) = $pool->stop($w->{slot});
    $w->{dead} = 1;
    return how($code, $sig);
}

# Whether process $pid has ended (a zombie, or no longer there).  Read
# whatever the caller's $/ (a \10 cut the line short, and every busy
# worker looked gone); the state follows the name's last ")": the name
# is the process's $0, which may hold ") Z" itself.
sub gone {
    my ($pid) = @_;
    open(my $fh, '<', "/proc/$pid/stat") or return 1;
    my $stat = do { local $/ = "\n"; <$fh> };
    return 1 unless defined $stat;
    my ($state) = $stat =~ /.*\)\s+(\S)/s;
    return !defined $state || $state eq 'Z' || $state eq 'X';
}

sub wait_gone {
    my ($pid, $secs) = @_;
    my $deadline = Time::HiRes::time() + $secs;
    my $nap = 0.0005;
    until (gone($pid)) {
        return 0 if Time::HiRes::time() >= $deadline;
        Time::HiRes::sleep($nap);
        $nap *= 2 if $nap < 0.02;
    }
    return 1;
}

# How a process ended, from the pool's stop.
sub how {
    my ($code, $sig) = @_;
    return 'ended (its status could not be read)' if !defined $code || ($code == 255 && $sig == 127);
    if ($sig) {
        require Config;
        my $name = (split ' ', $Config::Config{sig_name})[$sig];
        return "was killed by signal $sig" . (defined $name ? " (SIG$name)" : '');
    }
    return "exited with status $code";
}

1;
