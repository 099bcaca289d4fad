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
use Brindlecove::ProcessPool::Workers::Worker ();
use Brindlecove::ProcessPool::Workers::Lines ();
use Brindlecove::ProcessPool::Workers::Error ();
use Brindlecove::ProcessPool::Workers::Slot ();
use Brindlecove::ProcessPool::Workers::Batch qw(:all);
use Brindlecove::ProcessPool::Workers::Options ();
use Brindlecove::ProcessPool::Workers::Registry ();
use Brindlecove::ProcessPool::Workers::Notifier ();
use Brindlecove::ProcessPool::Workers::Retry ();

our $VERSION = '1.00';

my $PP = 'Brindlecove::ProcessPool';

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
};

# An owed submit callback (see _owe): [code, reply, error, called].
use constant CB_CALLED => 3;

# ---------------------------------------------------------------- setup

# Each public call that runs evals (its own, or the callbacks') starts
# with local $@: the caller's $@ is what it was, as after any call of a
# library that succeeded; what a call dies with is still its $@.

sub new {
    local $@;
    my ($class, @opt) = @_;
    my %o = Brindlecove::ProcessPool::Workers::Options::parse(
        Brindlecove::ProcessPool::Workers::Options::pairs('new', @opt));
    my $self = bless {
        %o,
        owner        => $$,
        owner_tid    => _tid(),
        pool         => undef,       # the core's pool (made in the eval below)
        w            => [],          # per slot: its worker (a Workers::Slot)
        vacant       => {},          # slot => why its worker could not be replaced
        slot_records => [],          # per slot: requests (records) answered
        spares       => [],          # buffers to read replies or blocks into again
        queue        => [],          # runs of requests (RUN_*) not batched yet
        qcount       => 0,
        submit_mark  => 0,           # qcount when submit last pumped
        submit_pumped => 0,          # and the time
        room         => 0,           # as the last round left them (_note_room):
        idle         => 0,           #   free slots, whether a worker idles,
        batch_now    => 1,           #   the batch size
        ready        => [],          # batches built already (retries, blocks)
        delivering   => [],          # submit callbacks answered, yet to run
        all_signals  => do { my $all = POSIX::SigSet->new; $all->fillset; $all },
        next_id      => 1,
        est          => undef,       # worker seconds per request
        avg_bytes    => 64,          # bytes per request, as last packed
        stats        => { abnormal_exits => 0, restarts => 0 },
        in_pump      => 0,
        last_check   => Time::HiRes::time(),
        notify       => undef,       # the descriptor fileno returns (a Workers::Notifier)
    }, $class;
    Brindlecove::ProcessPool::Workers::Registry::add($self);
    # (made in the eval: an alarm that dies just after it is made must
    # find it here, for shutdown to free)
    my $ok = eval {
        $self->{pool} = $PP->new($o{n});
        $self->{notify} = Brindlecove::ProcessPool::Workers::Notifier->new;
        $self->_start($_) for 0 .. $o{n} - 1;
        $self->_note_room;
        1;
    };
    unless ($ok) {
        my $err = $@;
        _croak('new: the service was shut down') if $self->{shut};
        $self->shutdown(timeout => 1);
        die $err;
    }
    return $self;
}

# The number of processors this process may run on: the default number
# of workers.
sub processors { Brindlecove::ProcessPool::Workers::Options::processors() }

sub workers { $_[0]{n} }

# The workers not reaped yet (ending ones too), each slot's latest.
sub _live { grep { $_ && !$_->{dead} } @{ $_[0]{w} } }

# The workers that are given batches.
sub _takers { grep { $_ && $_->takes_batches } @{ $_[0]{w} } }

sub pids {
    my ($self) = @_;
    return map { $_->{pid} } $self->_live;
}

# Starts a worker in $slot.
sub _start {
    my ($self, $slot) = @_;
    my %worker = (
        map({ ($_ => $self->{$_}) } qw(handler block_handler init timeout nice owner)),
        close => Brindlecove::ProcessPool::Workers::Registry::inherited_pipes(),
    );
    # the program's signal mask for the worker, not a round's (all held)
    my $user_mask = $self->{user_mask};
    my $w = Brindlecove::ProcessPool::Workers::Slot->launch(
        $self->{pool}, $slot, $self->{n}, $self->{w}, sub {
            Brindlecove::ProcessPool::Workers::Registry::forget_all();
            Brindlecove::ProcessPool::Workers::Worker::run(%worker, mask => $user_mask || $_[0]);
        });
    $self->{notify}->watch($w, 1);
    return $w;
}

# ------------------------------------------------------ in a loop

# Raises the notifier's eventfd when requests are queued that a worker
# has room for: step hands them out.
sub _wake_if_work {
    my ($self) = @_;
    $self->{notify}->wake
        if ($self->{qcount} || @{ $self->{ready} }) && $self->{room};
}

sub fileno {
    my ($self) = @_;
    $self->_usable('fileno', 1);
    return $self->{notify}->fileno;
}

sub step {
    local $@;
    my ($self) = @_;
    my $left = $self->_step;
    # driven by Mojo's loop (submit_p): watched there again, if a reset of
    # the loop dropped the watcher (its own watcher syncs after _step)
    Brindlecove::ProcessPool::Workers::Mojo::keep_watching($self) if $self->{mojo};
    return $left;
}

# A step as the loop's watcher takes it: what is left to answer.
sub _step {
    my ($self) = @_;
    $self->_usable('step');
    $self->_pump(0);
    return $self->_outstanding;
}

# A Mojo::Promise of the reply (rejected with the error), the service
# driven by Mojo::IOLoop's singleton while requests are outstanding.
sub submit_p {
    local $@;
    my ($self, $req) = @_;
    _croak('submit_p needs a request') unless @_ == 2;
    $self->_usable('submit_p', 1);
    # (loaded here: most programs never make a promise)
    require Brindlecove::ProcessPool::Workers::Mojo;
    return Brindlecove::ProcessPool::Workers::Mojo::promise($self, $req);
}

# Seconds until step has work that its descriptor does not show: a
# worker's end to follow, the health and time-limit check; undef when
# there is none.
sub next_check {
    my ($self) = @_;
    $self->_usable('next_check', 1);
    my $next;
    for my $w ($self->_live) {
        $next = $w->{ending_nap} if $w->{ending} && (!defined $next || $w->{ending_nap} < $next);
    }
    if ($self->_outstanding) {
        my $due = $self->{last_check} + CHECK_EVERY - Time::HiRes::time();
        $due = 0 if $due < 0;
        $next = $due if !defined $next || $due < $next;
    }
    return $next;
}

# ---------------------------------------------------------------- parent

# The ithread this code runs in (0 without threads): a service belongs to
# the thread that made it, whose clones in other threads share its workers'
# process ids but must never touch them.
sub _tid { $INC{'threads.pm'} ? threads->tid : 0 }

# Whether signals can't be held off for a round: with other threads
# running (or in one of them), the kernel would give a signal held off
# here to another thread, whose copy of the handler is not this one's.
# threads loaded with none started (a module's use) holds them as ever:
# there a handler's die mid-round left the service corrupt.  (A detached
# thread is not listed: see CAVEATS.)
sub _signals_unheld {
    return $INC{'threads.pm'} && (threads->tid || scalar threads->list(threads::all())) ? 1 : 0;
}

sub _owned_here {
    my ($self) = @_;
    return defined $self->{owner} && $$ == $self->{owner} && _tid() == $self->{owner_tid};
}

sub _usable {
    my ($self, $what, $reentrant) = @_;
    # the common case first, at the cost of a few hash lookups: every
    # submit of a burst passes here
    return if $$ == $self->{owner} && !$self->{shut} && !$self->{broken}
        && ($reentrant || !$self->{in_pump}) && !$INC{'threads.pm'};
    _croak("$what: the service belongs to process $self->{owner}")
        if $$ != $self->{owner};
    _croak("$what: the service belongs to thread $self->{owner_tid}")
        if _tid() != $self->{owner_tid};
    _croak("$what: the service is shut down") if $self->{shut};
    _croak("$what: $self->{broken}") if $self->{broken};
    _croak("$what can't be called from inside a callback of the service")
        if $self->{in_pump} && !$reentrant;
}

sub submit {
    local $@;
    my ($self, $req, $cb) = @_;
    _croak('submit needs a request and a code reference')
        unless @_ == 3 && ref $cb eq 'CODE';
    $self->_usable('submit', 1);
    return $self->_submit($req, $cb);
}

# submit, its arguments checked.  With $loop_sends (submit_p), the request
# is only queued, the descriptor woken: the loop's next turn sends it.  A
# burst of promises made before the loop runs (a thousand, then
# Mojo::Promise->all over them) then keeps the loop from its timers half
# as long, without the workers' first replies taken in between.
sub _submit {
    my ($self, $req, $cb, $loop_sends) = @_;
    $self->_raise_held if defined $self->{held_error};
    $self->_queue_call($cb, $req);
    # from a callback: the round that runs it wakes the descriptor for it
    # once its callbacks are done (step returns with it readable)
    return $self->{wake_after_callbacks} = 1 if $self->{in_pump};
    # Requests collect into batches: the service is pumped, without
    # waiting, once a batch's worth has come in since the last time and a
    # worker has room for it (or SUBMIT_NAP has passed, so that replies
    # are still taken in), or when a worker idles (at most every
    # SUBMIT_NAP: a worker faster than the loop would otherwise take one
    # request a pump).  So a loop of submits costs about what map costs
    # per request, a burst of slow requests is queued without a round per
    # request, and a lone submit goes out at once.  Past the bound, it
    # waits for room.
    if ($loop_sends) {
        $self->_submit_pump(Time::HiRes::time()) if $self->{qcount} > 4 * BATCH_MAX;
    } else {
        my $now = Time::HiRes::time();
        my $napped = $now - $self->{submit_pumped} >= SUBMIT_NAP;
        $self->_submit_pump($now)
            if ($self->{qcount} >= $self->{submit_mark} + $self->{batch_now} && ($napped || $self->{room}))
            || ($napped && $self->{idle})
            || $self->{qcount} > 4 * BATCH_MAX;
    }
    $self->_wake_if_work;
    # once the service is driven by Mojo's loop, a plain submit is too
    Brindlecove::ProcessPool::Workers::Mojo::keep_watching($self) if $self->{mojo};
    return 1;
}

# Queues submit's request $req for $cb: added to the last run queued when
# that is submit's too and open (see open_calls), else a run of its own.
sub _queue_call {
    my ($self, $cb, $req) = @_;
    my $run = $self->{queue}[-1];
    if ($run && open_calls($run) && all_plain([$req])) {
        my $i = $run->[RUN_LEFT];
        # one statement, as in _queue; a die between its parts leaves slot
        # $i for the next submit to write again
        $run->[RUN_VALUES][$i] = $req, $run->[RUN_SINK][$i] = $cb, $run->[RUN_LEFT]++, $self->{qcount}++;
        return;
    }
    $self->_queue(calls_sink($cb), [$req], 1);
}

# A submit's round, taken when its request makes a batch (see _submit),
# then rounds that wait while the queue is past its bound.  The request
# is queued: the error of another request's callback, run here, is the
# next call's to raise (hold_errors), so that this one's caller, told it
# failed, does not submit it again.  A service that can't go on (shut,
# broken: it failed this request too), a signal handler's die or a
# callback's forked child leave at once.
sub _submit_pump {
    my ($self, $now) = @_;
    local $self->{hold_errors} = 1;
    $self->_pump(0);
    $self->{submit_mark} = $self->{qcount};
    $self->{submit_pumped} = $now;
    $self->_pump(CHECK_EVERY) while $self->{qcount} > 4 * BATCH_MAX;
}

# Croaks as Carp does, at the first caller outside the service, but
# without reading the arguments of the calls on the way: Carp formats
# them for its message, which would run a tied request's FETCH again,
# and die on a string flagged as characters that is not UTF-8.
# $Carp::Verbose still gets Carp's full trace.
sub _croak {
    my ($msg) = @_;
    Carp::croak($msg) if $Carp::Verbose;
    for (my $i = 0; my ($pkg, $file, $line) = caller($i); $i++) {
        die "$msg at $file line $line.\n"
            unless $pkg =~ /^Brindlecove::ProcessPool::Workers(?:::|\z)/;
    }
    die "$msg.\n";
}

# An error that a submit could not raise, kept for the next call of the
# service that runs rounds (submit, step, wait, map, map_lines); step is
# woken for it.
sub _hold {
    my ($self, $e) = @_;
    $self->{held_error} = $e unless defined $self->{held_error};
    $self->{notify}->wake if $self->{notify} && !$self->{shut};
}

sub _raise_held {
    my ($self) = @_;
    die delete $self->{held_error} if defined $self->{held_error};
}

# Queues one call's requests for $sink, copied now with $now (see
# queued_run).  A request that can't travel to a worker is refused here,
# before any of the call's requests is sent.
sub _queue {
    my ($self, $sink, $reqs, $now) = @_;
    # plain values can't be refused: no eval for them (a burst of submits)
    my $run = plain_run($sink, $reqs, $now) || eval { packed_run($sink, $reqs) };
    unless ($run) {
        my $e = $@;
        # Packing's refusal is told at the caller's line.  Anything else
        # died in Perl code that packing ran (a signal handler, a tied
        # request's FETCH, an overloaded value): its error goes on as it
        # is, an exception object too.
        die $e if ref $e || $e !~ /^request \d+ can't be copied to a worker: /;
        $e =~ s/ at \S+ line \d+\.\n\z//;
        _croak($e);
    }
    # one statement: a signal handler runs between statements, and one
    # that dies between the two would leave the count wrong for good
    push(@{ $self->{queue} }, $run), $self->{qcount} += @$reqs;
}

sub wait {
    local $@;
    my ($self) = @_;
    $self->_usable('wait');
    $self->_raise_held;
    $self->_pump(CHECK_EVERY) while $self->_outstanding;
    return 1;
}

sub pending { $_[0]->_outstanding }

# Requests (records, for map_lines' blocks) queued, batched or in flight,
# and answered requests whose callbacks are still to run.
sub _outstanding {
    my ($self) = @_;
    return 0 if $self->{aborted};
    my $d = $self->{delivering};
    # (a callback that is running is answered: it is the first, marked)
    my $n = $self->{qcount} + @$d - (@$d && $d->[0][CB_CALLED] ? 1 : 0);
    $n += $_->{n} for @{ $self->{ready} }, map { @{ $_->{inflight} } } $self->_live;
    return $n;
}

sub map {
    local $@;
    my $self = shift;
    $self->_usable('map');
    $self->_raise_held;
    return wantarray ? () : 0 unless @_;
    my $n = @_;
    my $sink = map_sink($n);
    # packed as they go, unless callbacks of submit may run meanwhile and
    # change what the requests refer to
    $self->_queue($sink, \@_, $self->_callbacks_pending);
    unless (eval { $self->_pump(CHECK_EVERY) while $sink->{left} > 0; 1 }) {
        my $e = $@;
        $self->_cancel($sink);
        die $e;
    }
    if (my @bad = sort { $a <=> $b } keys %{ $sink->{err} }) {
        my $msg = $sink->{err}{ $bad[0] };
        $msg =~ s/\n\z//;
        my $more = @bad > 1 ? sprintf(' (and %d more)', @bad - 1) : '';
        _croak("request $bad[0] failed$more: $msg");
    }
    return $n unless wantarray;
    # splice hands over the scalars themselves, not copies
    return splice @{ $sink->{out} };
}

# Whether a submit callback is still to run: queued, batched, in flight or
# answered and not yet called.
sub _callbacks_pending {
    my ($self) = @_;
    return 1 if @{ $self->{delivering} };
    return 1 if grep { ref $_->[RUN_SINK] eq 'ARRAY' } @{ $self->{queue} };
    return scalar grep { callbacks_owed($_) } @{ $self->{ready} }, map { @{ $_->{inflight} } } $self->_live;
}

# Drops what a sink still has queued; its batches in flight are answered
# into nothing.
sub _cancel {
    my ($self, $sink) = @_;
    $sink->{cancelled} = 1;
    my ($drop, @keep) = (0);
    for my $q (@{ $self->{queue} }) {
        if ($q->[RUN_SINK] == $sink) { $drop += unbatched($q) } else { push @keep, $q }
    }
    # the queue and its count in one statement (see _queue)
    ($self->{queue}, $self->{qcount}) = (\@keep, $self->{qcount} - $drop);
    $self->{ready} = [ grep {
        !($_->{job} && $_->{job}{run} == $sink)
        && !only_for($_, $sink)
    } @{ $self->{ready} } ];
}

# What a round leaves for the calls between rounds (submit, on every
# call): the free slots, whether a worker idles, the batch size.  Only a
# round changes them (batches go out, replies come in, workers end and
# are replaced in rounds), so they are noted once a round, not counted
# again on each submit of a burst.
sub _note_room {
    my ($self) = @_;
    $self->{room} = $self->_free_slots;
    $self->{idle} = $self->_idle_worker;
    $self->{batch_now} = $self->_batch_size;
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
    local $self->{user_pipe} = $SIG{PIPE};
    local $self->{in_pump} = 1;
    local $self->{pipe_ignored} = 0;
    local $self->{cb_errors} = [];

    _croak('the service was shut down') if $self->{shut};
    # (not in a submit's rounds: its request is queued, see _submit_pump)
    $self->_raise_held unless $self->{hold_errors};
    # callbacks a die left owed (an exit, a signal handler between two)
    $self->_callbacks;
    return 0 if $timeout && !defined $extra_fd && !$self->_outstanding;
    my $extra;
    # Signals are held off while the round changes the service's records,
    # and let through only while it waits in select: a handler that dies
    # (an alarm around wait) would otherwise leave a batch sent and not
    # recorded, or a reply taken and not delivered.  The callbacks run
    # after the round, signals let through.  A handler may also abort the
    # service in select: whatever then fails, the caller learns that the
    # service was shut down.
    #
    # Perl runs a handler at the next statement, or test (and, or, if),
    # after its signal came: a handler whose signal came just before the
    # block runs after it, and may die there.  So the mask is restored by
    # whatever ends the eval, and $held, set by the statement that blocks
    # with nothing between the call and the assignment, says whether
    # there is one to restore.  Under ithreads nothing is held: the kernel
    # would give the signal to another thread, whose copy of the handler
    # is not this one's.
    my ($mask, $held) = (POSIX::SigSet->new, 0);
    my $unheld = _signals_unheld();
    local $self->{user_mask};    # the mask to let signals through with
    my $ok = eval {
        $held = POSIX::sigprocmask(POSIX::SIG_BLOCK(), $self->{all_signals}, $mask)
            unless $unheld;
        die "can't block signals: $!" if !$held && !$unheld;
        $self->{user_mask} = $mask if $held;
        $self->_ignore_pipe;
        $extra = $self->_round($timeout, $extra_fd);
        1;
    };
    my $e = $@;
    $self->{round_end} = Time::HiRes::time();
    unless ($self->{shut}) {
        $self->_fail_broken if $self->{broken};
        $self->_note_room;
    }
    $self->_heed_pipe;
    $self->_let_signals($mask) if $held;    # a handler held off runs here
    _croak('the service was shut down') if $self->{shut};
    $self->_callbacks;
    $self->_wake_if_work if delete $self->{wake_after_callbacks};
    die $e unless $ok;
    # (a callback may have called abort)
    _croak('the service was shut down') if $self->{shut};
    if (my ($cb_e) = @{ $self->{cb_errors} }) {
        die $cb_e if !$self->{hold_errors} || $self->{broken};
        $self->_hold($cb_e);
    }
    _croak($self->{broken}) if $self->{broken};
    return $extra;
}

sub _let_signals {
    my ($self, $mask) = @_;
    POSIX::sigprocmask(POSIX::SIG_SETMASK(), $mask)
        or die "can't restore the signal mask: $!";
}

# SIGPIPE is ignored while a round writes to the workers (a worker gone
# must not end the program), and set back before signals are let through
# (the wait, the end of the round): a handler can't die in between then.
# Perl runs a pending handler inside its own %SIG assignment, before it
# installs the disposition: a local $SIG{PIPE} restored just as a
# handler died (an alarm around submit) left the program's SIGPIPE
# ignored for good.
sub _ignore_pipe {
    my ($self) = @_;
    return if $self->{pipe_ignored};
    $SIG{PIPE} = 'IGNORE';
    $self->{pipe_ignored} = 1;
}

sub _heed_pipe {
    my ($self) = @_;
    return unless $self->{pipe_ignored};
    # A SIGPIPE that a write raised while signals were held waits, blocked
    # (the kernel queues a blocked signal even when it is ignored), and
    # would end the program once let through: ignoring it again drops it.
    if ($self->{user_mask}) {
        my $pending = POSIX::SigSet->new;
        $SIG{PIPE} = 'IGNORE' if POSIX::sigpending($pending) && $pending->ismember(POSIX::SIGPIPE());
    }
    $SIG{PIPE} = $self->{user_pipe};
    $self->{pipe_ignored} = 0;
}

sub _round {
    my ($self, $timeout, $extra_fd) = @_;
    $self->_discount_absence;
    $self->{notify}->unwake;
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
    # signals let through for the wait: a handler runs here, before the
    # round changes anything more (see _pump)
    my $mask = $self->{user_mask};
    if ($mask) {
        $self->_heed_pipe;
        $self->_let_signals($mask);
    }
    # (scalar: in a list, select also gives the time left, which took the
    # errno's place and made an interrupted select a failure)
    my ($nfound, $select_errno) = (scalar(select(my $rout = $rin, my $wout = $win, undef, $timeout)), $! + 0);
    POSIX::sigprocmask(POSIX::SIG_BLOCK(), $self->{all_signals}) if $mask;
    # (a handler whose signal came just before the block runs at this
    # statement, SIGPIPE still the program's)
    $self->_ignore_pipe;
    return 0 if $self->{shut};
    my $extra = 0;
    if ($nfound > 0) {
        for my $w (@live) {
            $self->_write($w) if !$w->{dead} && vec($wout, $w->{wfd}, 1);
            $self->_read($w) if !$w->{dead} && !$w->{ending} && vec($rout, $w->{rfd}, 1);
        }
        $extra = 1 if defined $extra_fd && vec($rout, $extra_fd, 1);
    } elsif ($nfound < 0 && $select_errno != Errno::EINTR()) {
        local $! = $select_errno;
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

# Time the parent spent away from the workers between two rounds (writing
# a full output, a slow callback, an event loop that stepped late) is no
# time of theirs: their clocks move on by it, so that the parent's own
# check does not end a worker whose replies it simply had not read.
sub _discount_absence {
    my ($self) = @_;
    my $end = $self->{round_end} or return;
    my $away = Time::HiRes::time() - $end;
    return if $away <= KILL_GRACE;
    $_->{busy_since} += $away for grep { defined $_->{busy_since} } $self->_live;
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
            $w->queue(undef, \frame(QUIT, 0, ''));
            $self->_write($w);
        }
    }
}

sub _next_batch {
    my ($self, $budget) = @_;
    if (@{ $self->{ready} }) {
        my $batch = $self->{ready}[0];
        # A batch larger than what is left of a recycled worker's requests
        # is cut to fit: a batch sent back after its worker ended could
        # otherwise fit no worker (each had taken retried requests
        # first), none would reach max_requests, and nothing would move.
        if ($self->{max_requests} && $batch->{n} > $budget) {
            splice(@{ $self->{ready} }, 0, 1, $batch->{kind} eq BLOCK
                   ? Brindlecove::ProcessPool::Workers::Lines::split_front($batch, $budget)
                   : single_batches($batch));
            $batch = $self->{ready}[0];
        }
        return shift @{ $self->{ready} } if $batch->{n} <= $budget || $batch->{n} <= 1;
        return undef;
    }
    my $want = $self->_want;
    $want = $budget if $budget < $want;
    my $batch = take_batch($self->{queue}, $want)
        or return undef;
    $self->{qcount} -= $batch->{n};
    $self->{avg_bytes} = length(${ $batch->{pref} }) / $batch->{n};
    return $batch;
}

sub _send {
    my ($self, $w, $batch) = @_;
    $self->_leave_if_forked if $$ != $self->{owner};
    my $id = $self->{next_id}++;
    $self->{next_id} = 1 if $self->{next_id} > 0xFFFFFFFF;
    $batch->{id} = $id;
    # header, separator (blocks), payload: sent as they are, not joined
    my $pre = $batch->{kind} eq BLOCK ? block_prefix($batch->{sep}, $batch->{flags}) : '';
    bytes_only($_) for $pre, ${ $batch->{pref} };
    my $len = length($pre) + length(${ $batch->{pref} });
    return $self->_fail_batch($batch, "it is $len bytes with its batch, more than a frame can carry")
        if $len > FRAME_MAX;
    $w->queue($batch, \(header($batch->{kind}, $id, $len) . $pre), $batch->{pref});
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
    $self->{notify}->watch($w, $w->{watch_in}) unless $w->{ending} || $w->{dead};
}

# Replies are read into buffers that are kept: a payload handed on takes
# its buffer with it, and the buffer comes back to the spares once its
# bytes are used, so a stream of large replies reuses a few allocations
# instead of touching fresh memory for each.
sub _read {
    my ($self, $w) = @_;
    my $in = $w->{inref} ||= $self->_spare;
    while (1) {
        my $want = read_size($$in);
        my $at = length $$in;
        my $n;
        if ($at + $want < 1 << 31) {
            $n = Brindlecove::ProcessPool::readfd($w->{rfd}, $$in, $want, $at);
        } else {
            # readfd's offset is below 2 GiB: the rest of a frame larger
            # than that (a reply may be 4 GiB) is read apart and appended
            $n = Brindlecove::ProcessPool::readfd($w->{rfd}, my $piece, $want, 0);
            $$in .= $piece if $n;
        }
        if (!defined $n) {
            return if $! == Errno::EINTR() || $! == Errno::EAGAIN();
            return $self->_pipe_closed($w);
        }
        return $self->_pipe_closed($w) unless $n;
        $w->{read_total} += $n;
        while (my ($type, $id, $pr, $whole) = take_frame($in)) {
            # a frame that was the whole buffer took it along
            $in = $w->{inref} = $self->_spare if $whole;
            $self->_frame_in($w, $type, $id, $pr);
            $self->_leave_if_forked if $$ != $self->{owner};
            return if $w->{dead};
        }
        # A large frame's first read stops at its header's read size: the
        # rest is most likely in the pipe already (the worker wrote the
        # frame at once), and is read now rather than a round later.
        return unless $n == $want && length $$in && !$w->{ending} && _readable_now($w->{rfd});
    }
}

sub _readable_now {
    my $rin = '';
    vec($rin, $_[0], 1) = 1;
    return select($rin, undef, undef, 0) > 0;
}

# Reads what worker $w has sent, without waiting.  True when it is gone
# or going (dead, its pipe closed) or sent anything: it is not to be
# judged late now.
sub _read_all {
    my ($self, $w) = @_;
    my $before = $w->{read_total};
    $self->_read($w) while !$w->{dead} && !$w->{ending} && _readable_now($w->{rfd});
    return $w->{dead} || $w->{ending} || $w->{read_total} != $before;
}

sub _spare {
    my ($self) = @_;
    return pop(@{ $self->{spares} }) || \(my $buf = '');
}

# One pool for reply and block buffers: an answered block's buffer takes
# the next reply, so a stream warms up (faults in) half as many.
sub _recycle {
    my ($self, $ref) = @_;
    return if @{ $self->{spares} } >= 4 * INFLIGHT * $self->{n} + 4 || length $$ref > SPARE_MAX;
    $$ref = '';    # keeps its allocation
    push @{ $self->{spares} }, $ref;
}

# $p: a reference to the payload, which is handed on, never copied.
sub _frame_in {
    my ($self, $w, $type, $id, $p) = @_;
    return if $w->heard($type, $p, $self->{timeout});
    if ($type eq INIT_DIED) {
        (my $e = $$p) =~ s/\n\z//;
        $self->{broken} ||= "init died in a worker: $e";
        return;
    }
    my $batch = shift @{ $w->{inflight} };
    die "internal error: reply $id from worker $w->{pid} answers no request"
        unless $batch && $batch->{id} == $id && $batch->{kind} eq ($type eq UNREAD ? BLOCK : $type);
    if (@{ $w->{inflight} }) {
        $self->_clock_starts($w);
    } else {
        $w->{busy_since} = undef;
    }
    return $self->_unread($batch, $p) if $type eq UNREAD;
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
    $self->_learn(est => read_reply_time($$pr) / $batch->{n});
    my @calls = deliver_replies($batch, $pr);
    $self->_recycle($pr);
    $self->_owe(@calls);
}

# Submit callbacks owed, each [code, reply, error, called]: run by
# _callbacks once the round is over.

sub _owe {
    my ($self, @calls) = @_;
    push @{ $self->{delivering} }, @calls;
}

# Runs the submit callbacks owed, under the caller's own SIGPIPE
# disposition, set once for all of them (it costs system calls).  The
# calls wait in the service, not in this sub, until each runs: one that
# never returns (a callback that exits, a signal handler's die between
# two) leaves the others for the next call or shutdown, which runs them
# before it fails what was never answered.
sub _callbacks {
    my ($self) = @_;
    my $q = $self->{delivering};
    return unless @$q;
    # (ignored by shutdown: the program's own for the callbacks.  A round
    # runs them with the program's own already, see _ignore_pipe.)
    local $SIG{PIPE} = defined $self->{user_pipe} ? $self->{user_pipe} : 'DEFAULT'
        if $self->{pipe_ignored};
    while (@$q) {
        # Marked called in the statement that calls it, and taken off the
        # queue once marked: a signal handler runs between statements, so
        # one that dies (an alarm) lands before the call (the callback
        # stays owed), in it (its error), or after it (it is not called
        # again).
        my $c = $q->[0];
        if ($c->[CB_CALLED]) {
            shift @$q;
            next;
        }
        my $err = (my $ok = eval { $c->[CB_CALLED] = 1, $c->[0]->($c->[1], $c->[2]); 1 }) ? undef : $@;
        unless ($c->[CB_CALLED]) {
            # a handler's die before the call: the loop watching the
            # descriptor comes back for it
            $self->{notify}->wake if $self->{notify} && !$self->{shut};
            die $err;
        }
        shift @$q;
        # A callback that forked is back in the child too (its exec
        # failed, say): the child must not go on with the round, on the
        # parent's pipes.  It leaves the service's call at once.
        if ($$ != $self->{owner}) {
            die $err unless $ok;
            _croak("a callback of the service returned in a child it forked (process $$): "
                . 'the child must exit or exec');
        }
        push @{ $self->{cb_errors} }, $err unless $ok;
    }
}

# Perl code that the service runs while it packs requests or reads
# replies (a tied value's FETCH, a Storable hook, a DESTROY) forked, and
# its child is back here: it must not go on with the round, reading the
# replies or writing to the workers of its parent.  It leaves the
# service's call at once.  (Checked once a batch sent and a frame read: a
# pid read is a system call.)
sub _leave_if_forked {
    my ($self) = @_;
    _croak("Perl code the service ran for a request or a reply (a tie, a Storable hook) "
        . "returned in a child it forked (process $$): the child must exit or exec");
}

# The failure of requests or records that could not be answered.
sub _fail_batch {
    my ($self, $batch, $msg) = @_;
    if ($batch->{kind} eq BLOCK) {
        return Brindlecove::ProcessPool::Workers::Lines::job_done($batch->{job}, \(my $none = ''), 1, [[0, 0, $msg]]);
    }
    $self->_owe(fail_requests($batch, $msg));
}

sub _deliver_block {
    my ($self, $batch, $pr) = @_;
    my ($elapsed, $nrec, $fails) = read_block_reply($pr);
    $self->{slot_records}[ $batch->{slot} ] += $nrec;
    my $bytes = $batch->{range} ? $batch->{range}[2] : length ${ $batch->{pref} };
    $batch->{job}{run}{read_by_workers} += $bytes if $batch->{range};
    $self->_learn(est_block => $elapsed / ($bytes || 1));
    Brindlecove::ProcessPool::Workers::Lines::job_done($batch->{job}, $pr, $nrec, $fails);
    # the block is answered: its buffer takes the next block or reply
    $self->_recycle(delete $batch->{pref});
}

# ------------------------------------------------------- worker endings

sub _check_alive {
    my ($self, $now) = @_;
    $self->_replace($_) for sort { $a <=> $b } keys %{ $self->{vacant} };
    for my $w ($self->_live) {
        next if $w->{ending};
        if (Brindlecove::ProcessPool::Workers::Slot::gone($w->{pid})) {
            # what it wrote before it ended is still to be read
            $self->_read_all($w);
            $self->_died($w);
            next;
        }
        # what it sent while the parent was busy elsewhere (a slow
        # callback, a full output) may say it is long done: read it first;
        # one still sending (a reply larger than its pipe) is not stuck
        if ($self->{timeout} && $w->overdue($now, KILL_GRACE)
            && !$self->_read_all($w) && $w->overdue($now, KILL_GRACE)) {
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
    # its pipe stays readable (at its end) until it is reaped: the loop
    # follows it through next_check instead
    $self->{notify}->unwatch($w);
    $self->_follow_ending($w, $w->{ending});
}

# A worker could not read the range of a file it was given: the range
# goes again, first, as bytes read here, and its run reads the rest of
# its input itself.
# A range its worker could not read: read here and sent as bytes.  One
# that can't be read here fails its run, not this round: other frames may
# wait in the same buffer (map_lines dies with the error, see Lines).
sub _unread {
    my ($self, $batch, $pr) = @_;
    return if _gone_run($batch);
    my $run = $batch->{job}{run};
    $run->{unread} ||= $$pr;
    my $bytes = eval { Brindlecove::ProcessPool::Workers::Lines::materialize($batch) };
    return $run->{error} ||= $@ unless $bytes;
    unshift @{ $self->{ready} }, $bytes;
}

# One look at an ending worker: replaced once it has gone.
sub _follow_ending {
    my ($self, $w, $now) = @_;
    $self->_died($w) if $w->ending_done($now);
}

sub _died {
    my ($self, $w) = @_;
    return if $w->{dead} || $self->{shut};
    $self->{notify}->unwatch($w);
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
    my $ok = 1;
    if (@inflight) {
        my $first = shift @inflight;
        unshift @{ $self->{ready} }, @inflight;
        # a range that can't be read back here dies: the slot is still
        # given its new worker before that goes on
        $ok = eval {
            unshift @{ $self->{ready} },
                $self->_retry($first, "$w->{pid} $how", $timed_out, $w->{timed_out_at});
            1;
        };
    }
    my $e = $@;
    $self->_replace($w->{slot});
    die $e unless $ok;
}

# Gives slot $slot a new worker.  One that can't be started (no descriptor
# or process to be had, for now) leaves the slot vacant, tried again at
# each liveness check; with no worker left at all, nothing would ever
# answer: the service is broken, saying why.
sub _replace {
    my ($self, $slot) = @_;
    if (eval { $self->_start($slot); 1 }) {
        delete $self->{vacant}{$slot};
        $self->{stats}{restarts}++;
        return;
    }
    (my $why = $@) =~ s/(?: at \S+ line \d+\.?)?\n\z//;
    # started, but not watched: it answers through select all the same
    my $w = $self->{w}[$slot];
    return delete $self->{vacant}{$slot} if $w && !$w->{dead} && $w->{pid} && kill(0, $w->{pid});
    $self->{vacant}{$slot} = $why;
    $self->{broken} ||= "a worker could not be replaced: $why" unless $self->_live;
}

# The batch a worker was running when it ended, as Workers::Retry rules:
# the batches to run again; the others failed here.
# Whether $batch is a block of a map_lines that has ended (failed): its
# range is not read again, nor anything of it run again.
sub _gone_run { $_[0]{kind} eq BLOCK && $_[0]{job}{run}{cancelled} }

sub _retry {
    my ($self, @ended) = @_;
    return () if _gone_run($ended[0]);
    # a range is split and charged as the bytes it holds
    Brindlecove::ProcessPool::Workers::Lines::materialize($ended[0]);
    my %policy = (retries => $self->{retries}, timeout => $self->{timeout},
                  fail => sub { $self->_fail_batch(@_) });
    return Brindlecove::ProcessPool::Workers::Retry::retry(\%policy, @ended);
}

# ---------------------------------------------------------------- lines

sub map_lines {
    local $@;
    my ($self, $in, $out, @opt) = @_;
    $self->_usable('map_lines');
    my %opt = Brindlecove::ProcessPool::Workers::Options::pairs('map_lines', @opt);
    $self->_raise_held;    # before any input is read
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
    local $@;
    my ($self, @arg) = @_;
    # checked first: shutdown(5) would otherwise wait the default 3 s
    my $timeout = Brindlecove::ProcessPool::Workers::Options::shutdown_timeout(@arg);
    return if $self->{shut} || !$self->_owned_here;
    _croak("shutdown can't be called from inside a callback of the service")
        if $self->{in_pump};
    $self->{shut} = 1;
    my $held = delete $self->{held_error};
    local $self->{user_pipe} = $SIG{PIPE};
    local $SIG{PIPE} = 'IGNORE';
    local $self->{pipe_ignored} = 1;

    my @live = $self->_live;
    my @owed;
    # A signal handler that dies while the workers are given their time
    # (an alarm) must not leave them behind: they are killed, and the
    # rest is done with signals held, before its die goes on.
    my $quit = eval { Brindlecove::ProcessPool::Workers::Slot::quit_all($self->{pool}, $timeout, \@live); 1 };
    my @died = $quit ? () : ($@);
    # A handler whose signal came just before the block dies right after
    # it (see _pump): the end is done again, signals held by then.
    my ($mask, $blocked, $ended) = (POSIX::SigSet->new, 0, 0);
    for (1 .. 3) {
        $ended = eval {
            # (set by the statement that blocks: see _pump)
            $blocked ||= POSIX::sigprocmask(POSIX::SIG_BLOCK(), $self->{all_signals}, $mask)
                unless _signals_unheld();
            push @owed, $self->_take_unanswered(@live);
            Brindlecove::ProcessPool::Workers::Slot::kill_all($self->{pool}) unless $quit || !$self->{pool};
            $self->{pool}->_free if $self->{pool};
            Brindlecove::ProcessPool::Workers::Mojo::sync($self) if $self->{mojo};
            $self->{notify}->close if $self->{notify};
            Brindlecove::ProcessPool::Workers::Registry::remove($self);
            1;
        };
        last if $ended;
        push @died, $@;
    }
    $self->_let_signals($mask) if $blocked;

    # What was never answered is failed, not dropped, after what was
    # answered and not yet delivered (_callbacks): every one, whatever
    # dies in between (the service can run none later).
    local $self->{cb_errors} = [];
    $self->_owe(map { [$_, undef, 'the service was shut down before answering'] } @owed);
    for (my $tries = 0; @{ $self->{delivering} } && $tries < 1000; $tries++) {
        next if eval { $self->_callbacks; 1 };
        # a callback's forked child, back here, leaves: the callbacks left
        # are the parent's to run
        die $@ if $$ != $self->{owner};
        push @died, $@;
    }
    # as any call that runs callbacks: the first error (one a submit held
    # first), once all ran
    die $died[0] if @died;
    die $held if defined $held;
    die $self->{cb_errors}[0] if @{ $self->{cb_errors} };
    return 1;
}

# Takes every request not answered yet out of the service: batches sent
# (to the live workers, or to @workers, reaped since) or built, then what
# was still queued, in the order it was submitted.  Returns the submit
# callbacks they owe; map's and map_lines' callers learn of it from their
# own call.
sub _take_unanswered {
    my ($self, @workers) = @_;
    my @live = @workers ? @workers : $self->_live;
    my @callbacks = map { callbacks_owed($_) } @{ $self->{ready} }, map { @{ $_->{inflight} } } @live;
    $_->{inflight} = [] for @live;
    for my $q (@{ $self->{queue} }) {
        push @callbacks, unbatched_calls($q);
    }
    $self->{queue} = [];
    $self->{qcount} = 0;
    $self->{ready} = [];
    return @callbacks;
}

# The submit callbacks owed, looked at (nothing is taken): those answered
# and not run yet, as [code, reply, error], and those of the requests not
# answered yet.
sub _owed_calls {
    my ($self) = @_;
    my @answered = grep { !$_->[CB_CALLED] } @{ $self->{delivering} };
    my @unanswered = (
        (map { callbacks_owed($_) } @{ $self->{ready} }, map { @{ $_->{inflight} } } $self->_live),
        (map { unbatched_calls($_) } @{ $self->{queue} }),
    );
    return (\@answered, \@unanswered);
}

# A broken service answers nothing more: what it owes fails now, with
# why, and its descriptor goes quiet (no worker watched, nothing to wake
# for), so that a loop watching it neither spins nor waits for ever.
sub _fail_broken {
    my ($self) = @_;
    return if $self->{broken_failed}++;
    $self->{notify}->unwatch($_) for $self->_live;
    $self->{notify}->unwake;
    $self->_owe(map { [$_, undef, $self->{broken}] } $self->_take_unanswered);
}

# Ends every worker at once with SIGKILL and releases the pool: for signal
# handlers and emergencies.  Nothing in flight is answered.
sub abort {
    local $@;
    my ($self) = @_;
    return if $self->{shut} || !$self->_owned_here;
    # Nothing will be answered: nothing is pending (a loop that tests
    # pending ends).  What is queued and in flight is left as it is, not
    # dropped: a round the signal interrupted may be going over it.
    $self->{shut} = $self->{aborted} = 1;
    # The pool's own record of its workers, not the service's: the signal
    # may have come between a worker's launch and the service's record of
    # it, or while one was being replaced.
    Brindlecove::ProcessPool::Workers::Slot::kill_all($self->{pool});
    # no callback runs after it, also when called from one: the loop that
    # runs them stops at an empty queue
    @{ $self->{delivering} } = ();
    $_->{dead} = 1 for grep { $_ } @{ $self->{w} };
    $self->{pool}->_free;
    Brindlecove::ProcessPool::Workers::Mojo::sync($self) if $self->{mojo};
    $self->{notify}->close if $self->{notify};
    Brindlecove::ProcessPool::Workers::Registry::remove($self);
    return 1;
}

sub stats { +{ %{ $_[0]{stats} } } }

sub DESTROY {
    my ($self) = @_;
    return if $self->{shut} || !$self->_owned_here;
    local ($@, $!, $?);
    eval { $self->shutdown; 1 };
}

1;
