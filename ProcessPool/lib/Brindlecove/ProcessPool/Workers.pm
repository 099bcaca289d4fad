package Brindlecove::ProcessPool::Workers;

use strict;
use warnings;

use Brindlecove::ProcessPool ();
use Carp ();
use Errno ();
use POSIX ();
use Scalar::Util ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers::Protocol qw(:all);
use Brindlecove::ProcessPool::Workers::Records qw(split_records);
use Brindlecove::ProcessPool::Workers::Worker ();
use Brindlecove::ProcessPool::Workers::Lines ();
use Brindlecove::ProcessPool::Workers::Error ();
use Brindlecove::ProcessPool::Workers::Slot ();

our $VERSION = '1.00';

my $PP = 'Brindlecove::ProcessPool';

# Every service this process created and has not shut down yet, by address
# (weak references).  A worker closes the descriptors of all of them, and
# the END block shuts them down.
our %LIVE;

# A queued run of requests from one call of map or submit, as an array
# (positions): the call's sink (map's record, or submit's callback), the
# index there of its next request to batch, the requests, whether all are
# defined, and where in them the next batch starts.
use constant { RUN_SINK => 0, RUN_BASE => 1, RUN_REQUESTS => 2, RUN_ALL_DEFINED => 3, RUN_NEXT => 4 };
# A batch's share of one call: its sink, the index there of its first
# request, how many, and for a request retried alone the workers it has
# ended and whether it is suspected (its batch's worker ended).
use constant { SHARE_SINK => 0, SHARE_BASE => 1, SHARE_COUNT => 2, SHARE_CHARGES => 3, SHARE_SUSPECT => 4 };

# How long one batch should keep a worker busy, and the byte limits of a
# batch; see "Batching" in the POD.
use constant {
    BATCH_SECONDS  => 0.005,
    BATCH_MAX      => 65536,
    BATCH_BYTES    => 1 << 20,
    INFLIGHT       => 2,
    CHECK_EVERY    => 0.5,
    # How long past its limit a request may run before the parent ends its
    # worker itself, when the worker's own alarm did not.
    KILL_GRACE     => 2,
    SUBMIT_NAP     => 0.001,
    TIMEOUT_MIN    => 1e-5,
    TIMEOUT_MAX    => 1e9,
};

# ---------------------------------------------------------------- setup

sub new {
    my ($class, %opt) = @_;
    my %o = _options(%opt);
    my $self = bless {
        %o,
        owner        => $$,
        owner_tid    => _tid(),
        pool         => $PP->new($o{n}),
        w            => [],          # per slot: its worker (a Workers::Slot)
        slot_records => [],          # per slot: requests (records) answered
        spares       => [],          # buffers to read replies or blocks into again
        queue        => [],          # runs of requests (RUN_*) not batched yet
        qcount       => 0,
        submit_mark  => 0,           # qcount when submit last pumped
        submit_pumped => 0,          # and the time
        ready        => [],          # batches built already (retries, blocks)
        next_id      => 1,
        est          => undef,       # worker seconds per request
        avg_bytes    => 64,          # bytes per request, as last packed
        stats        => { abnormal_exits => 0, restarts => 0 },
        in_pump      => 0,
        last_check   => Time::HiRes::time(),
    }, $class;
    $LIVE{Scalar::Util::refaddr($self)} = $self;
    Scalar::Util::weaken($LIVE{Scalar::Util::refaddr($self)});
    my $ok = eval { $self->_start($_) for 0 .. $o{n} - 1; 1 };
    unless ($ok) {
        my $err = $@;
        Carp::croak('new: the service was shut down') if $self->{shut};
        $self->shutdown(timeout => 1);
        die $err;
    }
    return $self;
}

# new's options, checked, with their defaults.
sub _options {
    my (%opt) = @_;
    my %o = map { ($_ => delete $opt{$_}) } qw(handler init block_handler);
    Carp::croak('handler must be a code reference') unless ref $o{handler} eq 'CODE';
    for my $k (qw(init block_handler)) {
        Carp::croak("$k must be a code reference") if defined $o{$k} && ref $o{$k} ne 'CODE';
    }
    my $n = delete $opt{workers};
    $o{n} = defined $n ? _option_number(workers => $n, 1) : processors();
    Carp::croak("workers must be a positive integer, not '$o{n}'") unless $o{n} > 0;
    for my $k (qw(retries max_requests timeout)) {
        my $v = delete $opt{$k};
        $o{$k} = defined $v ? _option_number($k, $v, $k ne 'timeout') : undef;
    }
    Carp::croak('unknown option' . (keys %opt > 1 ? 's ' : ' ')
                . join(', ', sort keys %opt)) if %opt;
    $o{retries} //= 1;
    $o{max_requests} ||= 0;
    # The workers' clock counts whole microseconds: a limit of about one
    # or less may be truncated to none at all.  A longer one than it can
    # hold is no limit in practice.
    my $t = $o{timeout} || 0;
    $o{timeout} = !$t ? 0 : $t < TIMEOUT_MIN ? TIMEOUT_MIN : $t > TIMEOUT_MAX ? TIMEOUT_MAX : $t;
    return %o;
}

# A numeric option's value as a number: anything Perl takes as a finite
# non-negative number (1e-5, "0.5", 3), and a whole one where $integer.
sub _option_number {
    my ($k, $v, $integer) = @_;
    Carp::croak("$k must be a non-negative number, not '$v'")
        unless !ref $v && Scalar::Util::looks_like_number($v)
            && $v >= 0 && $v < 9**9**9;    # not negative, NaN or infinite
    Carp::croak("$k must be an integer, not '$v'") if $integer && $v != int $v;
    return 0 + $v;
}

# The number of processors this process may run on (the affinity mask, as
# nproc counts them).  A class method that needs no class: new calls it
# as a function.
sub processors {
    if (open my $fh, '<', '/proc/self/status') {
        while (my $l = <$fh>) {
            next unless $l =~ /^Cpus_allowed_list:\s*(\S+)/;
            my $c = 0;
            for my $r (split /,/, $1) {
                $c += $r =~ /^(\d+)-(\d+)\z/ ? $2 - $1 + 1 : 1;
            }
            return $c if $c > 0;
        }
    }
    my $n = `nproc 2>/dev/null`;
    return $1 if defined $n && $n =~ /^(\d+)/ && $1 > 0;
    return 1;
}

sub workers { $_[0]{n} }

# The workers not reaped yet (ending ones too), each slot's latest.
sub _live { grep { $_ && !$_->{dead} } @{ $_[0]{w} } }

# The workers that are given batches.
sub _takers { grep { $_ && $_->takes_batches } @{ $_[0]{w} } }

sub pids {
    my ($self) = @_;
    return map { $_->{pid} } $self->_live;
}

# Starts a worker in $slot with every signal held off until its record is
# complete: a handler that calls abort would otherwise find a launched
# worker that the service does not know yet.  The worker itself starts
# with the caller's own signal mask.
sub _start {
    my ($self, $slot) = @_;
    my ($all, $mask) = (POSIX::SigSet->new, POSIX::SigSet->new);
    $all->fillset;
    POSIX::sigprocmask(POSIX::SIG_BLOCK(), $all, $mask)
        or Carp::croak("can't block signals: $!");
    local $self->{launch_mask} = $mask;
    my $w = eval { $self->_launch($slot) };
    my $e = $@;
    POSIX::sigprocmask(POSIX::SIG_SETMASK(), $mask);
    die $e unless $w;
    return $w;
}

sub _launch {
    my ($self, $slot) = @_;
    my $pool = $self->{pool};
    my %worker = (
        map({ ($_ => $self->{$_}) } qw(handler block_handler init timeout owner)),
        mask => $self->{launch_mask}, close => _inherited_pipes(),
    );
    $pool->start_long($slot, sub {
        # the parent's services are not the worker's (nor of the services
        # it may make itself): nothing of theirs is shut down from there
        %LIVE = ();
        Brindlecove::ProcessPool::Workers::Worker::run(%worker);
    });
    my $w = Brindlecove::ProcessPool::Workers::Slot->new($pool, $slot, $self->{n});
    # A new element, not a new value in the old one: loops that hold the
    # old record (aliased by foreach) must go on seeing the old record.
    $#{ $self->{w} } = $slot if $#{ $self->{w} } < $slot;
    splice(@{ $self->{w} }, $slot, 1, $w);
    return $w;
}

# The parent-side pipe ends of every worker of every service of this
# process, which a new worker inherits and must close (so that one
# worker's end of input, or a dead parent, is seen by the worker): each as
# [number, what it is].
sub _inherited_pipes {
    my @fds;
    for my $svc (grep { defined } values %LIVE) {
        for my $ids (map { $_ && $_->{fd_ids} || () } @{ $svc->{w} }) {
            push @fds, map { [$_, $ids->{$_}] } grep { defined $ids->{$_} } keys %$ids;
        }
    }
    return \@fds;
}

# ---------------------------------------------------------------- parent

# The ithread this code runs in (0 without threads): a service belongs to
# the thread that made it, whose clones in other threads share its workers'
# process ids but must never touch them.
sub _tid { $INC{'threads.pm'} ? threads->tid : 0 }

sub _owned_here {
    my ($self) = @_;
    return defined $self->{owner} && $$ == $self->{owner} && _tid() == $self->{owner_tid};
}

sub _usable {
    my ($self, $what, $reentrant) = @_;
    Carp::croak("$what: the service belongs to process $self->{owner}")
        if $$ != $self->{owner};
    Carp::croak("$what: the service belongs to thread $self->{owner_tid}")
        if _tid() != $self->{owner_tid};
    Carp::croak("$what: the service is shut down") if $self->{shut};
    Carp::croak("$what: $self->{broken}") if $self->{broken};
    Carp::croak("$what can't be called from inside a callback of the service")
        if $self->{in_pump} && !$reentrant;
}

sub submit {
    my ($self, $req, $cb) = @_;
    Carp::croak('submit needs a request and a code reference')
        unless @_ == 3 && ref $cb eq 'CODE';
    $self->_usable('submit', 1);
    push @{ $self->{queue} }, [$cb, 0, [$req], defined $req, 0];
    $self->{qcount}++;
    return 1 if $self->{in_pump};
    # Requests collect into batches: the service is pumped, without
    # waiting, once a batch's worth has come in since the last time, or
    # when a worker idles (at most every SUBMIT_NAP: a worker faster than
    # the loop would otherwise take one request a pump), so a loop of
    # submits costs about what map costs per request and a lone submit
    # goes out at once.  Past the bound, it waits for room.
    my $now = Time::HiRes::time();
    if ($self->{qcount} >= $self->{submit_mark} + $self->_batch_size
        || ($now - $self->{submit_pumped} >= SUBMIT_NAP && $self->_idle_worker)) {
        $self->_pump(0);
        $self->{submit_mark} = $self->{qcount};
        $self->{submit_pumped} = $now;
    }
    $self->_pump(CHECK_EVERY) while $self->{qcount} > 4 * BATCH_MAX;
    return 1;
}

sub wait {
    my ($self) = @_;
    $self->_usable('wait');
    $self->_pump(CHECK_EVERY) while $self->_outstanding;
    return 1;
}

sub pending { $_[0]->_outstanding }

sub _outstanding {
    my ($self) = @_;
    my $n = $self->{qcount} + @{ $self->{ready} };
    $n += @{ $_->{inflight} } for $self->_live;
    return $n;
}

sub map {
    my $self = shift;
    $self->_usable('map');
    return wantarray ? () : 0 unless @_;
    my $n = @_;
    my $sink = { chunks => {}, err => {}, left => $n };
    # The caller's own values, not a copy: batches are packed from them
    # before map returns, and the queue forgets them when it does.
    my $reqs = \@_;
    my $alldef = !grep { !defined } @$reqs;
    push @{ $self->{queue} }, [$sink, 0, $reqs, $alldef, 0];
    $self->{qcount} += $n;
    unless (eval { $self->_pump(CHECK_EVERY) while $sink->{left} > 0; 1 }) {
        my $e = $@;
        $self->_cancel($sink);
        die $e;
    }
    if (my @bad = sort { $a <=> $b } keys %{ $sink->{err} }) {
        my $msg = $sink->{err}{ $bad[0] };
        $msg =~ s/\n\z//;
        my $more = @bad > 1 ? sprintf(' (and %d more)', @bad - 1) : '';
        Carp::croak("request $bad[0] failed$more: $msg");
    }
    return $n unless wantarray;
    # splice hands over the thawed scalars themselves, not copies
    my $c = $sink->{chunks};
    return map { splice @{ $c->{$_} } } sort { $a <=> $b } keys %$c;
}

# The requests of a queued run not batched yet.
sub _unbatched { scalar(@{ $_[0][RUN_REQUESTS] }) - $_[0][RUN_NEXT] }

# Drops what a sink still has queued; its batches in flight are answered
# into nothing.
sub _cancel {
    my ($self, $sink) = @_;
    $sink->{cancelled} = 1;
    my @keep;
    for my $q (@{ $self->{queue} }) {
        if ($q->[RUN_SINK] == $sink) { $self->{qcount} -= _unbatched($q) } else { push @keep, $q }
    }
    $self->{queue} = \@keep;
    $self->{ready} = [ grep {
        !($_->{job} && $_->{job}{run} == $sink)
        && !($_->{segs} && !grep { $_->[SHARE_SINK] != $sink } @{ $_->{segs} })
    } @{ $self->{ready} } ];
}

# Requests per batch: enough to keep a worker busy for BATCH_SECONDS, and
# no more than BATCH_BYTES.
sub _batch_size {
    my ($self) = @_;
    my $est = $self->{est};
    my $n = !defined $est ? 1 : $est > 0 ? int(BATCH_SECONDS / $est) : BATCH_MAX;
    my $by_bytes = int(BATCH_BYTES / ($self->{avg_bytes} || 1));
    $n = $by_bytes if $by_bytes < $n;
    $n = BATCH_MAX if $n > BATCH_MAX;
    return $n < 1 ? 1 : $n;
}

# The next batch's size: no more than an even share of what is queued, so
# that the work spreads over the workers.
sub _want {
    my ($self) = @_;
    my $n = $self->_batch_size;
    my $share = int(($self->{qcount} + $self->{n} * INFLIGHT - 1) / ($self->{n} * INFLIGHT));
    $n = $share if $share < $n;
    return $n < 1 ? 1 : $n;
}

# One round of the event loop: dispatch, write, wait at most $timeout for
# replies (and for $extra_fd, whose readiness is returned), read them.
sub _pump {
    my ($self, $timeout, $extra_fd) = @_;
    my $user_pipe = $SIG{PIPE};
    local $self->{user_pipe} = $user_pipe;
    local $self->{in_pump} = 1;
    local $SIG{PIPE} = 'IGNORE';
    local $self->{cb_errors} = [];

    Carp::croak('the service was shut down') if $self->{shut};
    my $extra;
    # A signal handler may abort the service at any point of a round (say,
    # while a worker is being replaced): whatever then fails, the caller
    # learns that the service was shut down.
    my $ok = eval { $extra = $self->_round($timeout, $extra_fd); 1 };
    my $e = $@;
    Carp::croak('the service was shut down') if $self->{shut};
    die $e unless $ok;
    die $self->{cb_errors}[0] if @{ $self->{cb_errors} };
    Carp::croak($self->{broken}) if $self->{broken};
    return $extra;
}

sub _round {
    my ($self, $timeout, $extra_fd) = @_;
    $self->_dispatch;
    my ($rin, $win) = ('', '');
    my @live = $self->_live;
    for my $w (@live) {
        vec($rin, $w->{rfd}, 1) = 1 unless $w->{ending};
        vec($win, $w->{wfd}, 1) = 1 if @{ $w->{outq} };
        # a worker that is ending is looked at again soon, not at the
        # next liveness check
        $timeout = $w->{ending_nap} if $w->{ending} && $w->{ending_nap} < $timeout;
    }
    vec($rin, $extra_fd, 1) = 1 if defined $extra_fd;
    $timeout = CHECK_EVERY if $timeout > CHECK_EVERY;
    my $nfound = select(my $rout = $rin, my $wout = $win, undef, $timeout);
    my $extra = 0;
    if ($nfound > 0) {
        for my $w (@live) {
            $self->_write($w) if !$w->{dead} && vec($wout, $w->{wfd}, 1);
            $self->_read($w) if !$w->{dead} && !$w->{ending} && vec($rout, $w->{rfd}, 1);
        }
        $extra = 1 if defined $extra_fd && vec($rout, $extra_fd, 1);
    } elsif ($nfound < 0 && $! != Errno::EINTR()) {
        die "select failed: $!";
    }
    return $extra if $self->{shut};
    my $now = Time::HiRes::time();
    $self->_follow_ending($_, $now) for grep { $_->{ending} && !$_->{dead} } @live;
    if ($now - $self->{last_check} >= CHECK_EVERY) {
        $self->{last_check} = $now;
        $self->_check_alive($now);
    }
    $self->_dispatch;
    return $extra;
}

# Hands out batches one at a time, round by round: every idle worker gets
# one before any worker gets its second, so a few slow requests spread
# over the workers from the first on.
sub _dispatch {
    my ($self) = @_;
    for my $depth (1 .. INFLIGHT) {
        for my $w ($self->_takers) {
            last unless @{ $self->{ready} } || $self->{qcount};
            next unless @{ $w->{inflight} } < $depth;
            my $budget = $self->{max_requests}
                ? $self->{max_requests} - $w->{assigned} : BATCH_MAX;
            next if $budget <= 0;
            my $batch = $self->_next_batch($budget) or next;
            $self->_send($w, $batch);
        }
    }
    for my $w ($self->_takers) {
        if ($self->{max_requests} && $w->{assigned} >= $self->{max_requests}
            && !@{ $w->{inflight} }) {
            # recycled: asked to leave, replaced once it has gone
            $w->{retiring} = 1;
            push @{ $w->{outq} }, \frame(QUIT, 0, '');
            $self->_write($w);
        }
    }
}

sub _next_batch {
    my ($self, $budget) = @_;
    if (@{ $self->{ready} }) {
        my $batch = $self->{ready}[0];
        if ($batch->{kind} eq BLOCK && $self->{max_requests} && $batch->{n} > $budget) {
            splice(@{ $self->{ready} }, 0, 1,
                   Brindlecove::ProcessPool::Workers::Lines::split_front($batch, $budget));
            $batch = $self->{ready}[0];
        }
        return shift @{ $self->{ready} } if $batch->{n} <= $budget || $batch->{n} <= 1;
        return undef;
    }
    my $want = $self->_want;
    $want = $budget if $budget < $want;
    my (@segs, @undef);
    my $packed = '';
    my $count = 0;
    my $q = $self->{queue};
    while ($want > 0 && @$q) {
        my $run = $q->[0];
        my ($reqs, $from) = @$run[RUN_REQUESTS, RUN_NEXT];
        my $have = @$reqs - $from;
        my $take = $have < $want ? $have : $want;
        my $to = $from + $take - 1;
        # packed straight from the caller's requests, a slice at a time
        $packed .= pack_strings(@{$reqs}[$from .. $to]);
        unless ($run->[RUN_ALL_DEFINED]) {
            push @undef, map { $count + $_ - $from } grep { !defined $reqs->[$_] } $from .. $to;
        }
        push @segs, [$run->[RUN_SINK], $run->[RUN_BASE], $take, 0];
        $run->[RUN_BASE] += $take;
        $run->[RUN_NEXT] = $to + 1;
        shift @$q if $take == $have;
        $count += $take;
        $want -= $take;
    }
    return undef unless $count;
    $self->{qcount} -= $count;
    my $payload = requests_payload($count, \@undef, $packed);
    $self->{avg_bytes} = length($payload) / $count;
    return { kind => REQUESTS, pref => \$payload, n => $count, segs => \@segs };
}

sub _send {
    my ($self, $w, $batch) = @_;
    my $id = $self->{next_id}++;
    $self->{next_id} = 1 if $self->{next_id} > 0xFFFFFFFF;
    $batch->{id} = $id;
    # header, separator (blocks), payload: sent as they are, not joined
    my $pre = $batch->{kind} eq BLOCK ? block_prefix($batch->{sep}) : '';
    bytes_only($_) for $pre, ${ $batch->{pref} };
    push @{ $w->{outq} },
        \(header($batch->{kind}, $id, length($pre) + length(${ $batch->{pref} })) . $pre),
        $batch->{pref};
    # a request's clock starts once init is over and the batch is the
    # worker's first in flight
    $self->_clock_starts($w) if $w->{greeted} && !@{ $w->{inflight} };
    push @{ $w->{inflight} }, $batch;
    $w->{assigned} += $batch->{n};
    $self->_write($w);
}

# Writes what waits for worker $w, as much as its pipe takes now; a broken
# pipe has the liveness check run at the next round.
sub _write {
    my ($self, $w) = @_;
    $self->{last_check} = 0 unless $w->write_queued;
}

# Replies are read into buffers that are kept: a payload handed on takes
# its buffer with it, and the buffer comes back to the spares once its
# bytes are used, so a stream of large replies reuses a few allocations
# instead of touching fresh memory for each.
sub _read {
    my ($self, $w) = @_;
    my $in = $w->{inref} ||= $self->_spare;
    my $n = Brindlecove::ProcessPool::readfd($w->{rfd}, $$in, read_size($$in), length $$in);
    if (!defined $n) {
        return if $! == Errno::EINTR() || $! == Errno::EAGAIN();
        return $self->_pipe_closed($w);
    }
    return $self->_pipe_closed($w) unless $n;
    while (my ($type, $id, $pr, $whole) = take_frame($in)) {
        # a frame that was the whole buffer took it along
        $in = $w->{inref} = $self->_spare if $whole;
        $self->_frame_in($w, $type, $id, $pr);
        return if $w->{dead};
    }
}

sub _spare {
    my ($self) = @_;
    return pop(@{ $self->{spares} }) || \(my $buf = '');
}

# One pool for reply and block buffers: an answered block's buffer takes
# the next reply, so a stream warms up (faults in) half as many.
sub _recycle {
    my ($self, $ref) = @_;
    return if @{ $self->{spares} } >= 4 * INFLIGHT * $self->{n} + 4;
    $$ref = '';    # keeps its allocation
    push @{ $self->{spares} }, $ref;
}

# $p: a reference to the payload, which is handed on, never copied.
sub _frame_in {
    my ($self, $w, $type, $id, $p) = @_;
    if ($type eq PROGRESS) {
        # a request (or a block handler's call) starts, with its limit
        $self->_clock_starts($w, read_progress($p));
        return;
    }
    if ($type eq TIMED_OUT) {
        # the worker's alarm: it is ending by its time limit, running the
        # request (or record) of this index in its batch, when it says
        $w->{timed_out} = 1;
        $w->{timed_out_at} = read_timed_out($p);
        return;
    }
    if ($type eq HELLO) {
        $w->{greeted} = 1;
        $self->_clock_starts($w) if @{ $w->{inflight} };
        return;
    }
    if ($type eq INIT_DIED) {
        (my $e = $$p) =~ s/\n\z//;
        $self->{broken} ||= "init died in a worker: $e";
        return;
    }
    my $batch = shift @{ $w->{inflight} };
    die "internal error: reply $id from worker $w->{pid} answers no request"
        unless $batch && $batch->{id} == $id && $batch->{kind} eq $type;
    if (@{ $w->{inflight} }) {
        $self->_clock_starts($w);
    } else {
        $w->{busy_since} = undef;
    }
    if ($self->{max_requests}) {
        $self->{pool}->inc($w->{slot}) for 1 .. $batch->{n};
    }
    $batch->{slot} = $w->{slot};
    if ($type eq REQUESTS) {
        $self->{slot_records}[ $w->{slot} ] += $batch->{n};
        $self->_deliver_requests($batch, $p);
    } else {
        $self->_deliver_block($batch, $p);
    }
}

# The parent's clock on a worker's running request: it started now and may
# take $allow seconds (the time limit by default).  Past that and
# KILL_GRACE, the parent ends the worker itself.
sub _clock_starts {
    my ($self, $w, $allow) = @_;
    $w->clock_starts(defined $allow ? $allow : $self->{timeout});
}

sub _learn {
    my ($self, $key, $per) = @_;
    my $old = $self->{$key};
    $self->{$key} = defined $old ? 0.7 * $old + 0.3 * $per : $per;
}

sub _deliver_requests {
    my ($self, $batch, $pr) = @_;
    my ($elapsed, $err) = read_requests_reply($pr);
    my %err = %$err;
    $self->_learn(est => $elapsed / $batch->{n});
    require Storable;
    my $v = Storable::thaw($$pr);
    $self->_recycle($pr);
    my $o = 0;
    my @calls;
    for my $seg (@{ $batch->{segs} }) {
        my ($sink, $base, $cnt) = @$seg[SHARE_SINK, SHARE_BASE, SHARE_COUNT];
        if (ref $sink eq 'CODE') {
            push @calls, map { [$sink, $v->[$_], $err{$_}] } $o .. $o + $cnt - 1;
        } elsif (!$sink->{cancelled}) {
            $sink->{chunks}{$base} = $cnt == @$v ? $v : [ @{$v}[$o .. $o + $cnt - 1] ];
            for my $i (keys %err) {
                $sink->{err}{ $base + $i - $o } = $err{$i}
                    if $i >= $o && $i < $o + $cnt;
            }
            $sink->{left} -= $cnt;
        }
        $o += $cnt;
    }
    $self->_callbacks(@calls);
}

# Runs submit callbacks, each [code, reply, error], under the caller's own
# SIGPIPE disposition, set once for all of them (it costs system calls).
sub _callbacks {
    my ($self, @calls) = @_;
    return unless @calls;
    local $SIG{PIPE} = defined $self->{user_pipe} ? $self->{user_pipe} : 'DEFAULT';
    for my $c (@calls) {
        eval { $c->[0]->($c->[1], $c->[2]); 1 } or push @{ $self->{cb_errors} }, $@;
    }
}

# The failure of requests or records that could not be answered.
sub _fail_batch {
    my ($self, $batch, $msg) = @_;
    if ($batch->{kind} eq BLOCK) {
        return Brindlecove::ProcessPool::Workers::Lines::job_done($batch->{job}, \(my $none = ''), 1, [[0, 0, $msg]]);
    }
    for my $seg (@{ $batch->{segs} }) {
        my ($sink, $base, $cnt) = @$seg[SHARE_SINK, SHARE_BASE, SHARE_COUNT];
        if (ref $sink eq 'CODE') {
            $self->_callbacks(map { [$sink, undef, $msg] } 1 .. $cnt);
        } elsif (!$sink->{cancelled}) {
            $sink->{chunks}{$base} = [ (undef) x $cnt ];
            $sink->{err}{ $base + $_ } = $msg for 0 .. $cnt - 1;
            $sink->{left} -= $cnt;
        }
    }
}

sub _deliver_block {
    my ($self, $batch, $pr) = @_;
    my ($elapsed, $nrec, $fails) = read_block_reply($pr);
    $self->{slot_records}[ $batch->{slot} ] += $nrec;
    $self->_learn(est_block => $elapsed / (length(${ $batch->{pref} }) || 1));
    Brindlecove::ProcessPool::Workers::Lines::job_done($batch->{job}, $pr, $nrec, $fails);
    # the block is answered: its buffer takes the next block or reply
    $self->_recycle(delete $batch->{pref});
}

# ------------------------------------------------------- worker endings

sub _check_alive {
    my ($self, $now) = @_;
    for my $w ($self->_live) {
        next if $w->{ending};
        if (Brindlecove::ProcessPool::Workers::Slot::gone($w->{pid})) {
            # what it wrote before it ended is still to be read
            my $rin = '';
            vec($rin, $w->{rfd}, 1) = 1;
            $self->_read($w)
                while !$w->{dead} && !$w->{ending} && select(my $rout = $rin, undef, undef, 0) > 0;
            $self->_died($w);
            next;
        }
        if ($self->{timeout} && $w->overdue($now, KILL_GRACE)) {
            # the worker's own alarm did not end it (stopped, or its
            # handler ignores SIGALRM): end it from here
            $w->{timed_out} = 1;
            kill 'KILL', $w->{pid};
        }
    }
}

# The worker's pipe closed (or failed): its process is ending.  It gets no
# more batches and is followed from each round without waiting, while the
# other workers go on, until it has gone and is replaced.
sub _pipe_closed {
    my ($self, $w) = @_;
    return if $w->{dead} || $w->{ending};
    # the batches it had not started go to the others at once, as they
    # were; the one it was running waits for how it ended
    unshift @{ $self->{ready} }, $w->pipe_closed;
    $self->_follow_ending($w, $w->{ending});
}

# One look at an ending worker: replaced once it has gone.
sub _follow_ending {
    my ($self, $w, $now) = @_;
    $self->_died($w) if $w->ending_done($now);
}

sub _died {
    my ($self, $w) = @_;
    return if $w->{dead} || $self->{shut};
    # gone by now, but for a process that outlived SIGKILL: ended for sure
    my $how = $w->reap($self->{pool}, 0);
    my @inflight = @{ $w->{inflight} };
    $w->{inflight} = [];
    return if $self->{shut};
    my $expected = $w->{retiring} && !@inflight;
    $self->{stats}{abnormal_exits}++ unless $expected;
    my $timed_out = $w->{timed_out}
        || ($self->{timeout} && $how =~ /\(SIGALRM\)/);
    if (!$w->{greeted}) {
        unshift @{ $self->{ready} }, @inflight;
        $self->{broken} ||= "a worker $how during init";
        return;
    }
    if (@inflight) {
        my $first = shift @inflight;
        unshift @{ $self->{ready} },
            $self->_retry($first, "$w->{pid} $how", $timed_out, $w->{timed_out_at}),
            @inflight;
    }
    $self->{stats}{restarts}++;
    $self->_start($w->{slot});
}

# The batch a worker was running when it ended: several requests are
# retried one by one, uncharged until one of them ends a worker alone; a
# lone request is charged, and fails once it has ended more than `retries`
# workers (or at once, when it timed out).  $at: the index in the batch of
# the request that timed out, when the worker said so: it fails at once,
# and only the others are retried.
sub _retry {
    my ($self, $batch, $how, $timed_out, $at) = @_;
    if ($batch->{n} > 1 && $timed_out && defined $at && $at < $batch->{n}) {
        my @one = $self->_retry($batch, $how, 0);
        $self->_retry(splice(@one, $at, 1), $how, 1) if $at < @one;
        return @one;
    }
    if ($batch->{kind} eq REQUESTS && $batch->{n} > 1) {
        my @reqs = unpack_requests(${ $batch->{pref} });
        my @one;
        my $o = 0;
        for my $seg (@{ $batch->{segs} }) {
            my ($sink, $base, $cnt, $charges) = @$seg[SHARE_SINK, SHARE_BASE, SHARE_COUNT, SHARE_CHARGES];
            for my $j (0 .. $cnt - 1) {
                my $r = $reqs[$o + $j];
                push @one, { kind => REQUESTS, n => 1,
                    pref => \requests_payload(1, defined $r ? [] : [0], pack_strings($r)),
                    segs => [[$sink, $base + $j, 1, $charges, 1]] };
            }
            $o += $cnt;
        }
        return @one;
    }
    if ($batch->{kind} eq BLOCK) {
        my $sep = $batch->{sep};
        my ($rec, $tail) = split_records(${ $batch->{pref} }, $sep);
        if (@$rec > 1) {
            my $last = $#$rec;
            return Brindlecove::ProcessPool::Workers::Lines::split_block($batch, 1, map {
                my $data = $rec->[$_] . ($_ < $last || $tail ? $sep : '');
                [\$data, 1];
            } 0 .. $last);
        }
        my $job = $batch->{job};
        return $self->_charge($batch, \$job->{charges}, \$job->{suspect}, 'record', $how, $timed_out);
    }
    my $seg = $batch->{segs}[0];
    return $self->_charge($batch, \$seg->[SHARE_CHARGES], \$seg->[SHARE_SUSPECT], 'request', $how, $timed_out);
}

# Charges a lone request (or record) for the worker it ended: retried while
# it has ended no more than `retries` workers, failed after that.
sub _charge {
    my ($self, $batch, $charges, $suspect, $what, $how, $timed_out) = @_;
    # A request retried alone because its batch's worker ended is charged
    # for that worker too once it ends one alone: it was the one.
    $$charges += $$suspect ? 2 : 1;
    $$suspect = 0;
    my $c = $$charges;
    my $msg;
    if ($timed_out) {
        $msg = "timed out after $self->{timeout} seconds (its worker $how)";
    } elsif ($c > $self->{retries}) {
        $msg = "$what ended its worker " . ($c > 1 ? "$c times" : 'once') . " (pid $how)";
    } else {
        return $batch;
    }
    $self->_fail_batch($batch, $msg);
    return;
}

# ---------------------------------------------------------------- lines

sub map_lines {
    my ($self, $in, $out, %opt) = @_;
    $self->_usable('map_lines');
    return Brindlecove::ProcessPool::Workers::Lines->new($self, $in, $out, %opt)->run;
}

# What a map_lines run asks of the service.
sub _queue_block { push @{ $_[0]{ready} }, $_[1] }
sub _first_waiting { $_[0]{ready}[0] }
sub _batches_waiting { scalar @{ $_[0]{ready} } }

sub _blocks_waiting {
    my ($self, $run) = @_;
    return scalar grep { $_->{job} && $_->{job}{run} == $run } @{ $self->{ready} };
}

# Blocks or batches the live workers could take now, over all of them.
# A worker that has been given its max_requests takes no more: counting
# its slots would make map_lines poll without waiting until it retires.
sub _free_slots {
    my ($self) = @_;
    my $max = $self->{max_requests};
    my $n = 0;
    for my $w ($self->_takers) {
        next if $max && $w->{assigned} >= $max;
        $n += INFLIGHT - @{ $w->{inflight} };
    }
    return $n;
}

sub _idle_worker {
    my ($self) = @_;
    for my $w ($self->_takers) {
        return 1 if !@{ $w->{inflight} };
    }
    return 0;
}

# ---------------------------------------------------------------- ending

sub shutdown {
    my ($self, %opt) = @_;
    return if $self->{shut} || !$self->_owned_here;
    Carp::croak("shutdown can't be called from inside a callback of the service")
        if $self->{in_pump};
    my $timeout = defined $opt{timeout} ? $opt{timeout} : 3;
    $self->{shut} = 1;
    local $SIG{PIPE} = 'IGNORE';

    my @live = $self->_live;
    my @lost = (@{ $self->{ready} }, map { @{ $_->{inflight} } } @live);
    $_->{inflight} = [] for @live;
    for my $w (@live) {
        push @{ $w->{outq} }, \frame(QUIT, 0, '');
        $self->_write($w);
    }
    # Wait for them to leave, reading (and dropping) what they still send
    # so that none blocks on a full pipe.
    my $deadline = Time::HiRes::time() + $timeout;
    while (my @left = grep { !Brindlecove::ProcessPool::Workers::Slot::gone($_->{pid}) } @live) {
        my $now = Time::HiRes::time();
        last if $now >= $deadline;
        my ($rin, $win) = ('', '');
        for my $w (@left) {
            vec($rin, $w->{rfd}, 1) = 1 unless $w->{eof};
            vec($win, $w->{wfd}, 1) = 1 if @{ $w->{outq} };
        }
        my $t = $deadline - $now;
        $t = 0.02 if $t > 0.02;
        select(my $rout = $rin, my $wout = $win, undef, $t);
        for my $w (@left) {
            $self->_write($w) if vec($wout || '', $w->{wfd}, 1);
            next unless vec($rout || '', $w->{rfd}, 1);
            my $buf = '';
            my $n = Brindlecove::ProcessPool::readfd($w->{rfd}, $buf, 1 << 16, 0);
            $w->{eof} = 1 if defined $n && !$n;
        }
    }
    $_->reap($self->{pool}, 0) for @live;
    $self->{pool}->_free;
    delete $LIVE{ Scalar::Util::refaddr($self) };

    # What was never answered is failed, not dropped: batches sent or
    # built, then what was still queued, in the order it was submitted.
    my @callbacks = map { _callbacks_of_batch($_) } @lost;
    for my $q (@{ $self->{queue} }) {
        push @callbacks, ($q->[RUN_SINK]) x _unbatched($q) if ref $q->[RUN_SINK] eq 'CODE';
    }
    $self->{queue} = [];
    $self->{qcount} = 0;
    $self->{ready} = [];
    local $self->{cb_errors} = [];
    local $self->{user_pipe} = $SIG{PIPE};
    $self->_callbacks(map { [$_, undef, 'the service was shut down before answering'] } @callbacks);
    return 1;
}

# The submit callbacks a batch of requests owes, one per request.
sub _callbacks_of_batch {
    my ($batch) = @_;
    return () if $batch->{kind} ne REQUESTS;
    return map { ref $_->[SHARE_SINK] eq 'CODE' ? ($_->[SHARE_SINK]) x $_->[SHARE_COUNT] : () }
        @{ $batch->{segs} };
}

# Ends every worker at once with SIGKILL and releases the pool: for signal
# handlers and emergencies.  Nothing in flight is answered.
sub abort {
    my ($self) = @_;
    return if $self->{shut} || !$self->_owned_here;
    $self->{shut} = 1;
    # The pool's own record of its workers, not the service's: the signal
    # may have come between a worker's launch and the service's record of
    # it, or while one was being replaced.
    my $pool = $self->{pool};
    my @slots = $pool->slots;
    kill 'KILL', map { $pool->pid($_) } @slots;
    for my $slot (@slots) {
        Brindlecove::ProcessPool::Workers::Slot::wait_gone($pool->pid($slot), 5);
        $pool->stop($slot);
    }
    $_->{dead} = 1 for grep { $_ } @{ $self->{w} };
    $pool->_free;
    delete $LIVE{ Scalar::Util::refaddr($self) };
    return 1;
}

sub stats { +{ %{ $_[0]{stats} } } }

sub DESTROY {
    my ($self) = @_;
    return if $self->{shut} || !$self->_owned_here;
    local ($@, $!, $?);
    eval { $self->shutdown; 1 };
}

END {
    local $?;
    for my $svc (grep { defined } values %LIVE) {
        next if $svc->{shut} || !$svc->_owned_here;
        eval { $svc->shutdown; 1 };
    }
}

1;
