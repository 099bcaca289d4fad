package Brindlecove::ProcessPool::Workers;

use strict;
use warnings;

use Brindlecove::ProcessPool ();
use Carp ();
use Errno ();
use Fcntl ();
use POSIX ();
use Scalar::Util ();
use Time::HiRes ();

our $VERSION = '1.00';

my $PP = 'Brindlecove::ProcessPool';

# Every service this process created and has not shut down yet, by address
# (weak references).  A worker closes the descriptors of all of them, and
# the END block shuts them down.
our %LIVE;

# Frames, both ways: a one-byte type, a 32-bit id and a 32-bit payload
# length, then the payload as raw bytes.
use constant HDR => 9;

# How long one batch should keep a worker busy, and the byte limits of a
# batch; see "Batching" in the POD.
use constant {
    BATCH_SECONDS  => 0.005,
    BLOCK_SECONDS  => 0.010,
    BATCH_MAX      => 65536,
    BATCH_BYTES    => 1 << 20,
    BLOCK_MAX      => 1 << 18,
    INFLIGHT       => 2,
    CHECK_EVERY    => 0.5,
    # A worker whose pipe closed unasked is ending: its exit (END blocks,
    # destructors, a sanitizer's leak check, a loaded machine) may take
    # seconds after that, and is waited for, so that how it ended is its
    # own status and not the SIGTERM the parent would send.
    EXIT_GRACE     => 15,
    # How long past its limit a request may run before the parent ends its
    # worker itself, when the worker's own alarm did not.
    KILL_GRACE     => 2,
    PROGRESS_EVERY => 1,
    SUBMIT_NAP     => 0.001,
    TIMEOUT_MIN    => 1e-5,
    TIMEOUT_MAX    => 1e9,
    F_SETPIPE_SZ   => 1031,
    F_GETPIPE_SZ   => 1032,
};

sub _frame {
    _bytes_only($_[2]);
    return pack('aNN', $_[0], $_[1], length $_[2]) . $_[2];
}

# A frame's length counts bytes, and the pipe takes bytes: a payload of
# characters would be written short for ever.  Every path makes bytes
# before it builds a frame; this is the guard that no path forgot.
sub _bytes_only {
    die "internal error: a frame payload holds characters (the UTF-8 flag)\n"
        if utf8::is_utf8($_[0]);
}

# The strings, each after its 32-bit length.  Character strings go as
# print would write them (bytes when every character fits in one, else
# UTF-8): packed as they stand they would turn the whole message into
# characters.  Plain strings are packed as they are, without a copy.
sub _pack_strings {
    no warnings 'uninitialized';
    # pack reads a value twice (its length, its bytes): an object is made
    # a string here, so that its overloading runs once
    my $packed = grep({ ref } @_) ? pack('(N/a*)*', map { ref ? "$_" : $_ } @_)
                                  : pack('(N/a*)*', @_);
    return $packed unless utf8::is_utf8($packed);
    # unpacked from what was packed, not made again from the requests: the
    # lengths count characters here, and no object is asked twice
    return pack('(N/a*)*', map { _bytes($_) } unpack('(N/a*)*', $packed));
}

sub _bytes {
    my ($s) = @_;
    utf8::downgrade($s, 1) or utf8::encode($s) if defined $s && utf8::is_utf8($s);
    return $s;
}

# ---------------------------------------------------------------- setup

sub new {
    my ($class, %opt) = @_;
    my $handler = delete $opt{handler};
    Carp::croak('handler must be a code reference')
        unless ref $handler eq 'CODE';
    my $init = delete $opt{init};
    Carp::croak('init must be a code reference')
        if defined $init && ref $init ne 'CODE';
    my $block_handler = delete $opt{block_handler};
    Carp::croak('block_handler must be a code reference')
        if defined $block_handler && ref $block_handler ne 'CODE';
    my $n = delete $opt{workers};
    $n = defined $n ? _option_number(workers => $n, 1) : processors();
    Carp::croak("workers must be a positive integer, not '$n'") unless $n > 0;
    my %num;
    for my $k (qw(retries max_requests timeout)) {
        my $v = delete $opt{$k};
        $num{$k} = defined $v ? _option_number($k, $v, $k ne 'timeout') : undef;
    }
    # The workers' clock counts whole microseconds: a limit of about one
    # or less may be truncated to none at all.  A longer one than it can
    # hold is no limit in practice.
    if (my $t = $num{timeout}) {
        $num{timeout} = $t < TIMEOUT_MIN ? TIMEOUT_MIN : $t > TIMEOUT_MAX ? TIMEOUT_MAX : $t;
    }
    Carp::croak('unknown option' . (keys %opt > 1 ? 's ' : ' ')
                . join(', ', sort keys %opt)) if %opt;

    my $self = bless {
        handler      => $handler,
        block_handler => $block_handler,
        init         => $init,
        n            => $n,
        retries      => defined $num{retries} ? $num{retries} : 1,
        max_requests => $num{max_requests} || 0,
        timeout      => $num{timeout} || 0,
        owner        => $$,
        owner_tid    => _tid(),
        pool         => $PP->new($n),
        w            => [],          # per slot: the worker's record
        slot_records => [],          # per slot: requests (records) answered
        spares       => [],          # buffers to read replies or blocks into again
        queue        => [],          # fresh requests: [sink, base, \@reqs,
                                     #   charges, all defined, first unsent]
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
    my $ok = eval { $self->_start($_) for 0 .. $n - 1; 1 };
    unless ($ok) {
        my $err = $@;
        Carp::croak('new: the service was shut down') if $self->{shut};
        $self->shutdown(timeout => 1);
        die $err;
    }
    return $self;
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

sub pids {
    my ($self) = @_;
    return map { $_ && !$_->{dead} ? $_->{pid} : () } @{ $self->{w} };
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
    $pool->start_long($slot, sub { $self->_worker_main($slot) });
    my $w = {
        slot => $slot, pid => $pool->pid($slot),
        rfd => $pool->rfd($slot), wfd => $pool->wfd($slot),
        inref => undef, outq => [], outoff => 0, inflight => [],
        ready => 0, assigned => 0, busy_since => undef,
    };
    # what each parent-side descriptor is, for later workers to close it
    # only while it is still that pipe
    $w->{fd_ids} = { map { $_ => readlink("/proc/self/fd/$_") } $w->{wfd}, $w->{rfd}, $pool->efd($slot) };
    # A new element, not a new value in the old one: loops that hold the
    # old record (aliased by foreach) must go on seeing the old record.
    $#{ $self->{w} } = $slot if $#{ $self->{w} } < $slot;
    splice(@{ $self->{w} }, $slot, 1, $w);
    $w->{psz} = _fd_setup($w->{wfd}, 1, $self->{n});
    _fd_setup($w->{rfd}, 0, $self->{n});
    return $w;
}

# Makes the parent's end of a worker pipe non-blocking (writes) and, for a
# service of $workers workers, large.  The flags belong to the open file,
# so a short-lived duplicate sets them without a Perl handle ever owning
# the pool's own descriptor.  Returns the pipe's size.
sub _fd_setup {
    my ($fd, $nonblock, $workers) = @_;
    open(my $h, $nonblock ? '>&' : '<&', $fd) or return 65536;
    if ($nonblock) {
        my $fl = fcntl($h, Fcntl::F_GETFL(), 0);
        fcntl($h, Fcntl::F_SETFL(), $fl | Fcntl::O_NONBLOCK()) if defined $fl;
    }
    my $grow = _pipe_grow($workers);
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
        my $l = <$fh>;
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

# ---------------------------------------------------------------- worker

# Linux's prctl system call number for this perl's ABI, or undef.  The
# numbers of the common ABIs are fixed for good, so they come from a table
# first: syscall.ph costs a worker about 10 ms at its start and puts a
# thousand subs into package main.  Other systems ask syscall.ph, when
# there is one.
sub _sys_prctl {
    require Config;
    my $arch = $Config::Config{archname} // '';
    return 157 if $arch =~ /^x86_64-linux/ && $arch !~ /x32/;
    return 172 if $arch =~ /^i[3-6]86-linux/;
    return 167 if $arch =~ /^aarch64-linux/;
    return undef unless $^O eq 'linux';
    local ($@, $!, $SIG{__WARN__}, $SIG{__DIE__});
    $SIG{__WARN__} = sub { };
    return eval {
        package main;
        require 'syscall.ph';
        my $nr = main->can('SYS_prctl');
        $nr ? $nr->() : undef;
    };
}

sub _worker_main {
    my ($self, $slot) = @_;
    POSIX::sigprocmask(POSIX::SIG_SETMASK(), $self->{launch_mask}) if $self->{launch_mask};
    $SIG{$_} = 'DEFAULT' for qw(INT PIPE TERM ALRM);
    local $@;

    # End with the owner, even in the middle of a request: the kernel
    # sends SIGKILL when the parent goes, however it goes (a signal it does
    # not handle, SIGKILL).  Strictly, when the parent *thread* that forked
    # this worker ends: a service belongs to the thread that created it.
    # The owner, which forked this worker, may have gone before the call,
    # leaving the worker to another parent: that shows in getppid.  Where
    # the call is refused (a seccomp filter) the worker still leaves at
    # the end of its input, as without it.
    my $nr = _sys_prctl();
    if (defined $nr && syscall($nr, 1, 9) == 0) {    # PR_SET_PDEATHSIG, SIGKILL
        _wexit(0) if getppid() != $self->{owner};
    }

    # Other workers' pipe ends (of every service of this process) would
    # keep their pipes open: close them.  Only a number that still is the
    # pipe it was at that worker's start: in a worker of a worker, the
    # services this process inherited had their numbers closed at its
    # start, and files opened since may have them.  Those services are not
    # this worker's, nor are they of the services it may make itself.
    for my $svc (grep { defined } values %LIVE) {
        for my $ids (map { $_ && $_->{fd_ids} || () } @{ $svc->{w} }) {
            for my $fd (grep { $_ > 2 && defined $ids->{$_} } keys %$ids) {
                my $now = readlink("/proc/self/fd/$fd");
                POSIX::close($fd) if defined $now && $now eq $ids->{$fd};
            }
        }
    }
    %LIVE = ();

    # The protocol moves to private descriptors; the handler gets an empty
    # STDIN and a STDOUT that writes to the shared standard error.
    open(my $pin, '<&', 0) or POSIX::_exit(71);
    open(my $pout, '>&', 1) or POSIX::_exit(71);
    binmode $pin;
    binmode $pout;
    my %pipe = map { (readlink("/proc/self/fd/$_") || "none$_") => 1 } 0, 1;
    my %keep = (fileno($pin) => 1, fileno($pout) => 1);
    if (opendir my $d, '/proc/self/fd') {
        my @fds = grep { /^\d+\z/ && $_ > 2 && !$keep{$_} } readdir $d;
        closedir $d;
        for my $fd (@fds) {
            my $l = readlink("/proc/self/fd/$fd");
            POSIX::close($fd) if defined $l && $pipe{$l};
        }
    }
    open(STDIN, '<', '/dev/null');
    open(STDOUT, '>&', \*STDERR);
    { my $old = select STDOUT; $| = 1; select $old }

    # The header and the payload's pieces go in writes of their own: no
    # copy of the payload.
    my $sending = 0;
    my $send = sub {
        my ($type, $id) = @_;
        $sending = 1;
        my $len = 0;
        $len += length $_[$_] for 2 .. $#_;
        for my $buf (pack('aNN', $type, $id, $len), @_[2 .. $#_]) {
            my $off = 0;
            while ($off < length $buf) {
                my $n = syswrite($pout, $buf, length($buf) - $off, $off);
                if (!defined $n) {
                    next if $! == Errno::EINTR();
                    _wexit(0);
                }
                $off += $n;
            }
        }
        $sending = 0;
    };

    if ($self->{init}) {
        unless (eval { $self->{init}->(); 1 }) {
            my $e = $@;
            $e = 'init died' unless defined $e && length $e;
            $send->('X', 0, _bytes("$e"));
            _wexit(1);
        }
    }
    $send->('H', 0, pack('N', $$));

    my $handler = $self->{handler};
    my $block_handler = $self->{block_handler};
    my $timeout = $self->{timeout};
    my $tick = $timeout ? _time_limit_reports($send, \$sending, $timeout) : undef;
    # two buffers take turns: one is read into while the other holds the
    # payload being worked on, so no frame needs fresh memory
    my ($in, $spare) = (\(my $b1 = ''), \(my $b2 = ''));
    while (1) {
        while (length($$in) < HDR or length($$in) < HDR + unpack('x5 N', $$in)) {
            # a large frame no further than its end: a buffer holding one
            # frame alone is handed on without a copy
            my $want = 1 << 16;
            if (length($$in) >= HDR) {
                my $size = HDR + unpack('x5 N', $$in);
                $want = $size - length $$in if $size > 1 << 16;
            }
            my $n = sysread($pin, $$in, $want, length $$in);
            if (!defined $n) {
                next if $! == Errno::EINTR();
                _wexit(0);
            }
            _wexit(0) unless $n;
        }
        my ($type, $id, $len) = unpack('aNN', $$in);
        my $pr;
        if (length($$in) == HDR + $len) {
            ($pr, $in) = ($in, $spare);
        } else {
            $pr = \(my $part = substr($$in, 0, HDR + $len, ''));
        }
        substr($$pr, 0, HDR, '');    # in place, no copy
        my $payload = $pr;
        _wexit(0) if $type eq 'Q';
        my $sep;
        if ($type eq 'L') {
            ($sep) = unpack('N/a*', $$payload);
            substr($$payload, 0, 4 + length $sep, '');    # in place, no copy
        }
        my @reply = eval {
            $type eq 'R' ? _work_requests($handler, $timeout, $$payload, $tick)
                         : _work_block($handler, $block_handler, $timeout, $sep, $$payload, $tick);
        };
        unless (@reply) {
            # the layer itself failed (say, out of memory): fail the batch
            my $e = _bytes("$@" || 'failed');
            Time::HiRes::alarm(0) if $timeout;
            @reply = $type eq 'R' ? _requests_failed($$payload, $e) : _block_failed($sep, $$payload, $e);
        }
        $send->($type, $id, @reply);
        @reply = ();
        $$payload = '';    # keeps its allocation for the next frame
        $spare = $payload;
    }
}

# What a worker with a time limit tells the parent, which may not be able to
# read how the worker ended (a $SIG{CHLD} reaper of the program's own) and
# must end a worker that cannot take its alarm:
# - 'T' when its alarm goes off, before it ends by that alarm;
# - 'P' with the seconds allowed when a request (or a block handler's
#   call) starts: always for a limit other than the usual one, else at most
#   every PROGRESS_EVERY seconds (or half the limit), which costs a clock
#   reading per request and keeps the parent's bound within KILL_GRACE of
#   the limit.
# Returns the sub that reports a start.
sub _time_limit_reports {
    my ($send, $sending, $timeout) = @_;
    my $current;    # the index in its batch of the request running
    $SIG{ALRM} = sub {
        $send->('T', 0, defined $current ? pack('N', $current) : '') unless $$sending;
        $SIG{ALRM} = 'DEFAULT';
        POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), POSIX::SigSet->new(POSIX::SIGALRM()));
        kill 'ALRM', $$;
        _wexit(1);
    };
    my $every = $timeout / 2 < PROGRESS_EVERY ? $timeout / 2 : PROGRESS_EVERY;
    my $last = 0;
    return sub {
        my $allow = shift;
        $current = shift;
        my $now = Time::HiRes::time();
        return if $allow == $timeout && $now - $last < $every;
        $last = $now;
        $send->('P', 0, pack('d', $allow));
    };
}

sub _wexit {
    my ($code) = @_;
    { my $old = select STDERR; $| = 1; select STDOUT; $| = 1; select $old }
    POSIX::_exit($code);
}

# A batch of requests: the handler runs on each in one eval, which is left
# and re-entered only when a request dies.
sub _work_requests {
    my ($handler, $timeout, $payload, $tick) = @_;
    # loaded by the first batch of requests, not at start-up: map_lines
    # (pmap) never needs it; outside the batch's clock
    require Storable;
    my ($n, $nundef) = unpack('NN', $payload);
    my @undef = $nundef ? unpack("x8 N$nundef", $payload) : ();
    my @req = unpack('x' . (8 + 4 * $nundef) . ' (N/a*)*', $payload);
    $req[$_] = undef for @undef;
    my $t0 = Time::HiRes::time();
    my (@out, @err);
    while (@out < $n) {
        # one eval for the run of requests up to the next that dies
        last if eval {
            if ($timeout) {
                for (@req[@out .. $n - 1]) {
                    $tick->($timeout, scalar @out);
                    Time::HiRes::alarm($timeout);
                    push @out, scalar $handler->($_);
                    Time::HiRes::alarm(0);
                }
            } else {
                push @out, scalar $handler->($_) for @req[@out .. $n - 1];
            }
            1;
        };
        Time::HiRes::alarm(0) if $timeout;
        my $e = $@;
        $e = 'died' unless defined $e && length $e;
        push @err, scalar @out, _bytes("$e");
        push @out, undef;
    }
    my $frozen = _freeze_replies(\@out, \@err);
    return pack('dN', Time::HiRes::time() - $t0, @err / 2)
        . pack('(N N/a*)*', @err) . $frozen;
}

# The replies as Storable has them: undef, numbers and character strings
# arrive as they were returned, for one C-level thaw in the parent.  A
# reply Storable refuses (a code reference, a glob) fails its own request
# only: it is found by freezing the replies one by one, and the image is
# made again without it.  $err: the failures, (index, message) pairs.
sub _freeze_replies {
    my ($out, $err) = @_;
    my $frozen = eval { Storable::freeze($out) };
    return $frozen if defined $frozen;
    for my $i (0 .. $#$out) {
        next if eval { Storable::freeze([ $out->[$i] ]); 1 };
        (my $why = "$@") =~ s/ at \S+ line \d+.*//s;
        $out->[$i] = undef;
        push @$err, $i, _bytes("its reply can't be copied to the parent: $why");
    }
    return Storable::freeze($out);
}

# A block of records: split at the separator, map, join.  Failed records
# leave no output; the reply names each with the output offset it had.
# A block handler, when given, maps the whole block in one call; it must
# give back as many records, or the block is mapped record by record.
sub _work_block {
    my ($handler, $block_handler, $timeout, $sep, undef, $tick) = @_;
    my $br = \$_[4];    # the worker's own buffer, changed in place
    my $t0 = Time::HiRes::time();
    if ($block_handler && length $$br) {
        # counted here, on the block as it came: the handler's own count
        # is checked against it, never taken on trust
        my ($n, $tail) = _records($$br, $sep);
        # the records without the final separator, cut off in place
        my $cut = $tail ? substr($$br, -length $sep, length $sep, '') : '';
        if ($timeout) {
            $tick->($timeout * $n);
            Time::HiRes::alarm($timeout * $n);
        }
        my $out = eval { $block_handler->($$br, $sep) };
        Time::HiRes::alarm(0) if $timeout;
        $out = _block_output($out, $sep, $n);
        return (pack('dNN', Time::HiRes::time() - $t0, $n, 0), $out, $cut) if defined $out;
        $$br .= $cut;
    }
    my ($rec, $tail) = _split_records($$br, $sep);
    my $n = @$rec;
    my (@out, %failed);
    my $i = 0;
    while ($i < $n) {
        last if eval {
            if ($timeout) {
                for (; $i < $n; $i++) {
                    $tick->($timeout, $i);
                    Time::HiRes::alarm($timeout);
                    $out[$i] = $handler->($rec->[$i]);
                    Time::HiRes::alarm(0);
                }
            } else {
                for (; $i < $n; $i++) { $out[$i] = $handler->($rec->[$i]) }
            }
            1;
        };
        Time::HiRes::alarm(0) if $timeout;
        my $e = $@;
        $e = 'died' unless defined $e && length $e;
        $failed{$i} = "$e";
        $i++;
    }
    my $output;
    my @fail;
    no warnings 'uninitialized';
    if (!%failed) {
        $output = join($sep, @out);
        $output = join($sep, map { _bytes($_) } @out) if utf8::is_utf8($output);
        $output .= $sep if $n && $tail;
    } else {
        $_ = _bytes($_) for @out, values %failed;
        $output = '';
        for my $j (0 .. $n - 1) {
            if (exists $failed{$j}) {
                push @fail, $j, length $output, $failed{$j};
                next;
            }
            $output .= $out[$j];
            $output .= $sep if $j < $n - 1 || $tail;
        }
    }
    return (pack('dNN', Time::HiRes::time() - $t0, $n, @fail / 3)
            . pack('(N N N/a*)*', @fail), $output);
}

# A block handler's return value as the output bytes of the block's $n
# records, or undef when it does not answer for all of them.  A count
# given with it ([output, count]) must be $n, and the output may then hold
# the separator inside a record; a bare output must hold $n - 1
# separators.
sub _block_output {
    my ($out, $sep, $n) = @_;
    my $count;
    ($out, $count) = @$out if ref $out eq 'ARRAY';
    return undef if !defined $out || (defined $count && $count != $n);
    if (utf8::is_utf8($out)) {
        # bytes record by record, as the handler path makes them: made
        # for the block as a whole, a record's bytes would depend on its
        # neighbours (one wide character makes them all UTF-8).  With a
        # count, a record holding the separator is made bytes per piece.
        my @piece = length $out ? split(/\Q$sep\E/, $out, -1) : ('');
        return undef if !defined $count && @piece != $n;
        return join $sep, map { _bytes($_) } @piece;
    }
    return undef if !defined $count && (_count($out, $sep))[0] != $n - 1;
    return $out;
}

# Where records end is found as reading with $/ = $sep finds it: from a
# record's start, left to right, each separator searched for after the one
# before.  For a separator that can overlap itself ("\n\n", "aa") that is
# not every match: "xaaay" is "xaa" and "ay", and "aaa" does not end with
# a separator though it ends with "aa".  These subs take a string that
# starts where a record starts (a block, or the rest of the input).

# The separators in $s (a list): how many, and whether the last of them
# ends $s.  tr for the usual one-byte separators.
sub _count {
    my $sep = $_[1];
    my $n;
    if ($sep eq "\n") {
        $n = $_[0] =~ tr/\n//;
    } elsif ($sep eq "\0") {
        $n = $_[0] =~ tr/\0//;
    } else {
        my ($p, $l, $end) = (0, length $sep, -1);
        $n = 0;
        while (($p = index($_[0], $sep, $p)) >= 0) { $n++; $end = $p += $l }
        return ($n, $end == length $_[0]);
    }
    # one byte: every match is a separator
    return ($n, $n && substr($_[0], -1) eq $sep);
}

# The records in $s (a list): how many (the last may lack its separator;
# none in an empty string), and whether $s ends with a separator.
sub _records {
    my ($n, $tail) = _count($_[0], $_[1]);
    return ($n + (length $_[0] && !$tail ? 1 : 0), $tail);
}

# The records of $s without their separators (an array reference), and
# whether $s ends with a separator: split scans as reading does, and an
# empty last field is what follows a final separator.
sub _split_records {
    my @rec = split /\Q$_[1]\E/, $_[0], -1;
    my $tail = @rec > 1 && $rec[-1] eq '';
    pop @rec if $tail;
    return (\@rec, $tail);
}

# Whether $sep can overlap itself: a proper prefix of it is also a suffix.
sub _overlaps {
    my ($sep) = @_;
    for my $k (1 .. length($sep) - 1) {
        return 1 if substr($sep, 0, $k) eq substr($sep, -$k);
    }
    return 0;
}

sub _requests_failed {
    my ($payload, $e) = @_;
    my ($n) = unpack('N', $payload);
    require Storable;
    return pack('dN', 0, $n) . pack('(N N/a*)*', map { ($_, $e) } 0 .. $n - 1)
        . Storable::freeze([ (undef) x $n ]);
}

sub _block_failed {
    my ($sep, undef, $e) = @_;
    my ($n) = _records($_[1], $sep);
    return pack('dNN', 0, $n, $n) . pack('(N N N/a*)*', map { ($_, 0, $e) } 0 .. $n - 1);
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
    push @{ $self->{queue} }, [$cb, 0, [$req], 0, defined $req];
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
    $n += @{ $_->{inflight} } for grep { $_ && !$_->{dead} } @{ $self->{w} };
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
    push @{ $self->{queue} }, [$sink, 0, $reqs, 0, $alldef];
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

# Drops what a sink still has queued; its batches in flight are answered
# into nothing.
sub _cancel {
    my ($self, $sink) = @_;
    $sink->{cancelled} = 1;
    my @keep;
    for my $q (@{ $self->{queue} }) {
        if ($q->[0] == $sink) { $self->{qcount} -= @{ $q->[2] } - ($q->[5] || 0) } else { push @keep, $q }
    }
    $self->{queue} = \@keep;
    $self->{ready} = [ grep {
        !($_->{job} && $_->{job}{run} == $sink)
        && !($_->{segs} && !grep { $_->[0] != $sink } @{ $_->{segs} })
    } @{ $self->{ready} } ];
}

# A worker that is given batches: started, not asked to leave, and not
# ending (its pipe closed while its process lingers).
sub _takes_batches {
    my ($w) = @_;
    return $w && !$w->{dead} && !$w->{retiring} && !$w->{ending};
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
    unless (eval { $extra = $self->_round($timeout, $extra_fd); 1 }) {
        my $e = $@;
        Carp::croak('the service was shut down') if $self->{shut};
        die $e;
    }
    Carp::croak('the service was shut down') if $self->{shut};
    die $self->{cb_errors}[0] if @{ $self->{cb_errors} };
    Carp::croak($self->{broken}) if $self->{broken};
    return $extra;
}

sub _round {
    my ($self, $timeout, $extra_fd) = @_;
    $self->_dispatch;
    my ($rin, $win) = ('', '');
    my @live = grep { $_ && !$_->{dead} } @{ $self->{w} };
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
        for my $w (@{ $self->{w} }) {
            last unless @{ $self->{ready} } || $self->{qcount};
            next unless _takes_batches($w) && @{ $w->{inflight} } < $depth;
            my $budget = $self->{max_requests}
                ? $self->{max_requests} - $w->{assigned} : BATCH_MAX;
            next if $budget <= 0;
            my $b = $self->_next_batch($budget) or next;
            $self->_send($w, $b);
        }
    }
    for my $w (@{ $self->{w} }) {
        next unless _takes_batches($w);
        if ($self->{max_requests} && $w->{assigned} >= $self->{max_requests}
            && !@{ $w->{inflight} }) {
            # recycled: asked to leave, replaced once it has gone
            $w->{retiring} = 1;
            push @{ $w->{outq} }, \_frame('Q', 0, '');
            $self->_write($w);
        }
    }
}

sub _next_batch {
    my ($self, $budget) = @_;
    if (@{ $self->{ready} }) {
        my $b = $self->{ready}[0];
        if ($b->{kind} eq 'L' && $self->{max_requests} && $b->{n} > $budget) {
            $self->_split_block_front($budget);
            $b = $self->{ready}[0];
        }
        return shift @{ $self->{ready} } if $b->{n} <= $budget || $b->{n} <= 1;
        return undef;
    }
    my $want = $self->_want;
    $want = $budget if $budget < $want;
    my (@segs, @undef);
    my $packed = '';
    my $count = 0;
    my $q = $self->{queue};
    while ($want > 0 && @$q) {
        my $seg = $q->[0];
        my ($reqs, $from) = @$seg[2, 5];
        $from ||= 0;
        my $have = @$reqs - $from;
        my $take = $have < $want ? $have : $want;
        my $to = $from + $take - 1;
        # packed straight from the caller's requests, a slice at a time
        $packed .= _pack_strings(@{$reqs}[$from .. $to]);
        unless ($seg->[4]) {
            push @undef, map { $count + $_ - $from } grep { !defined $reqs->[$_] } $from .. $to;
        }
        push @segs, [$seg->[0], $seg->[1], $take, $seg->[3]];
        $seg->[1] += $take;
        $seg->[5] = $to + 1;
        shift @$q if $take == $have;
        $count += $take;
        $want -= $take;
    }
    return undef unless $count;
    $self->{qcount} -= $count;
    my $payload = pack('NN N*', $count, scalar @undef, @undef);
    $payload .= $packed;
    $self->{avg_bytes} = length($payload) / $count;
    return { kind => 'R', pref => \$payload, n => $count, segs => \@segs };
}

sub _send {
    my ($self, $w, $b) = @_;
    my $id = $self->{next_id}++;
    $self->{next_id} = 1 if $self->{next_id} > 0xFFFFFFFF;
    $b->{id} = $id;
    # header, separator (blocks), payload: sent as they are, not joined
    my $pre = $b->{kind} eq 'L' ? pack('N/a*', $b->{sep}) : '';
    _bytes_only($_) for $pre, ${ $b->{pref} };
    push @{ $w->{outq} },
        \(pack('aNN', $b->{kind}, $id, length($pre) + length(${ $b->{pref} })) . $pre),
        $b->{pref};
    # a request's clock starts once init is over and the batch is the
    # worker's first in flight
    $self->_clock_starts($w) if $w->{ready} && !@{ $w->{inflight} };
    push @{ $w->{inflight} }, $b;
    $w->{assigned} += $b->{n};
    $self->_write($w);
}

# Non-blocking: writes what the pipe takes now, keeps the rest.  A string
# that fits the pipe goes as it is; a longer one, or the rest of one, in
# pieces, so a partial write never copies the whole rest.
sub _write {
    my ($self, $w) = @_;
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
            # EPIPE or worse: the worker is gone or going; its end of file
            # or the liveness check will show it
            @$q = ();
            $w->{outoff} = 0;
            $self->{last_check} = 0;
            return;
        }
        if ($n == $left) {
            shift @$q;
            $w->{outoff} = 0;
        } else {
            $w->{outoff} += $n;
        }
    }
}

# Replies are read into buffers that are kept: a payload handed on takes
# its buffer with it, and the buffer comes back to the spares once its
# bytes are used, so a stream of large replies reuses a few allocations
# instead of touching fresh memory for each.
sub _read {
    my ($self, $w) = @_;
    my $in = $w->{inref} ||= $self->_spare;
    # A large frame is read to its end and no further, so that its buffer
    # holds it alone and is handed on whole: the next frame's first bytes
    # behind it would make it be copied out.  Small frames may share reads.
    my $want = 1 << 16;
    if (length($$in) >= HDR) {
        my $size = HDR + unpack('x5 N', $$in);
        $want = $size - length $$in if $size > 1 << 16;
    }
    my $n = Brindlecove::ProcessPool::readfd($w->{rfd}, $$in, $want, length $$in);
    if (!defined $n) {
        return if $! == Errno::EINTR() || $! == Errno::EAGAIN();
        return $self->_pipe_closed($w);
    }
    return $self->_pipe_closed($w) unless $n;
    while (length($$in) >= HDR) {
        my ($type, $id, $len) = unpack('aNN', $$in);
        last if length($$in) < HDR + $len;
        my $pr;
        if (length($$in) == HDR + $len) {
            $pr = $in;
            $in = $w->{inref} = $self->_spare;
        } else {
            $pr = \(my $p = substr($$in, 0, HDR + $len, ''));
        }
        substr($$pr, 0, HDR, '');    # in place, no copy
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
    if ($type eq 'P') {
        # a request (or a block handler's call) starts, with its limit
        $self->_clock_starts($w, unpack('d', $$p));
        return;
    }
    if ($type eq 'T') {
        # the worker's alarm: it is ending by its time limit, running the
        # request (or record) of this index in its batch, when it says
        $w->{timed_out} = 1;
        $w->{timed_out_at} = unpack('N', $$p) if length $$p == 4;
        return;
    }
    if ($type eq 'H') {
        $w->{ready} = 1;
        $self->_clock_starts($w) if @{ $w->{inflight} };
        return;
    }
    if ($type eq 'X') {
        (my $e = $$p) =~ s/\n\z//;
        $self->{broken} ||= "init died in a worker: $e";
        return;
    }
    my $b = shift @{ $w->{inflight} };
    die "internal error: reply $id from worker $w->{pid} answers no request"
        unless $b && $b->{id} == $id && $b->{kind} eq $type;
    if (@{ $w->{inflight} }) {
        $self->_clock_starts($w);
    } else {
        $w->{busy_since} = undef;
    }
    if ($self->{max_requests}) {
        $self->{pool}->inc($w->{slot}) for 1 .. $b->{n};
    }
    $b->{slot} = $w->{slot};
    if ($type eq 'R') {
        $self->{slot_records}[ $w->{slot} ] += $b->{n};
        $self->_deliver_requests($b, $p);
    } else {
        $self->_deliver_block($b, $p);
    }
}

# The parent's clock on a worker's running request: it started now and may
# take $allow seconds (the time limit by default).  Past that and
# KILL_GRACE, the parent ends the worker itself.
sub _clock_starts {
    my ($self, $w, $allow) = @_;
    $w->{busy_since} = Time::HiRes::time();
    $w->{allow} = defined $allow ? $allow : $self->{timeout};
}

sub _learn {
    my ($self, $key, $per) = @_;
    my $old = $self->{$key};
    $self->{$key} = defined $old ? 0.7 * $old + 0.3 * $per : $per;
}

sub _deliver_requests {
    my ($self, $b, $pr) = @_;
    my ($elapsed, $ne) = unpack('dN', $$pr);
    $self->_learn(est => $elapsed / $b->{n});
    my %err;
    my $off = 12;
    if ($ne) {
        %err = unpack("x12 (N N/a*)$ne", $$pr);
        $off += 8 * $ne;
        $off += length for values %err;
    }
    substr($$pr, 0, $off, '');    # in place, no copy
    require Storable;
    my $v = Storable::thaw($$pr);
    $self->_recycle($pr);
    my $o = 0;
    my @calls;
    for my $seg (@{ $b->{segs} }) {
        my ($sink, $base, $cnt) = @$seg;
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
    my ($self, $b, $msg) = @_;
    if ($b->{kind} eq 'L') {
        return $self->_job_done($b->{job}, \(my $none = ''), 1, [[0, 0, $msg]]);
    }
    for my $seg (@{ $b->{segs} }) {
        my ($sink, $base, $cnt) = @$seg;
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
    my ($self, $b, $pr) = @_;
    my ($elapsed, $nrec, $nf) = unpack('dNN', $$pr);
    $self->{slot_records}[ $b->{slot} ] += $nrec;
    $self->_learn(est_block => $elapsed / (length(${ $b->{pref} }) || 1));
    my @f = $nf ? unpack("x16 (N N N/a*)$nf", $$pr) : ();
    my $off = 16;
    my @fails;
    while (@f) {
        my ($i, $at, $msg) = splice(@f, 0, 3);
        $off += 12 + length $msg;
        push @fails, [$i, $at, $msg];
    }
    substr($$pr, 0, $off, '');    # in place, no copy
    $self->_job_done($b->{job}, $pr, $nrec, \@fails);
    # the block is answered: its buffer takes the next block or reply
    $self->_recycle(delete $b->{pref});
}

# $out: a reference to the output bytes.
sub _job_done {
    my ($self, $job, $out, $nrec, $fails) = @_;
    @$job{qw(out nrec fails done)} = ($out, $nrec, $fails, 1);
    # a part's parent is no part itself (see _split_job): done once its
    # parts are, its outputs joined here
    my $parent = $job->{parent} or return;
    return if --$parent->{parts_left};
    my ($all, @pf) = ('');
    my $k = 0;
    for my $part (@{ $parent->{parts} }) {
        push @pf, [$k + $_->[0], length($all) + $_->[1], $_->[2]] for @{ $part->{fails} };
        $all .= ${ $part->{out} };
        $k += $part->{nrec};
    }
    @$parent{qw(out nrec fails done)} = (\$all, $k, \@pf, 1);
}

# ------------------------------------------------------- worker endings

sub _gone {
    my ($pid) = @_;
    open(my $fh, '<', "/proc/$pid/stat") or return 1;
    my $stat = <$fh>;
    return 1 unless defined $stat;
    my ($state) = $stat =~ /\)\s+(\S)/s;
    return !defined $state || $state eq 'Z' || $state eq 'X';
}

sub _wait_gone {
    my ($pid, $secs) = @_;
    my $deadline = Time::HiRes::time() + $secs;
    my $nap = 0.0005;
    until (_gone($pid)) {
        return 0 if Time::HiRes::time() >= $deadline;
        Time::HiRes::sleep($nap);
        $nap *= 2 if $nap < 0.02;
    }
    return 1;
}

# Ends a worker for sure (it has $grace seconds, one by default, then SIGTERM,
# then SIGKILL) and lets the pool reap it; says how it ended.
sub _reap {
    my ($self, $w, $grace) = @_;
    my $pid = $w->{pid};
    unless (_wait_gone($pid, defined $grace ? $grace : 1)) {
        kill 'TERM', $pid;
        unless (_wait_gone($pid, 1)) {
            kill 'KILL', $pid;
            _wait_gone($pid, 5);
        }
    }
    my ($code, $sig) = $self->{pool}->stop($w->{slot});
    $w->{dead} = 1;
    return _how($code, $sig);
}

sub _how {
    my ($code, $sig) = @_;
    return 'ended (its status could not be read)' if !defined $code || ($code == 255 && $sig == 127);
    if ($sig) {
        require Config;
        my $name = (split ' ', $Config::Config{sig_name})[$sig];
        return "was killed by signal $sig" . (defined $name ? " (SIG$name)" : '');
    }
    return "exited with status $code";
}

sub _check_alive {
    my ($self, $now) = @_;
    for my $w (@{ $self->{w} }) {
        next if !$w || $w->{dead} || $w->{ending};
        if (_gone($w->{pid})) {
            # what it wrote before it ended is still to be read
            my $rin = '';
            vec($rin, $w->{rfd}, 1) = 1;
            $self->_read($w)
                while !$w->{dead} && !$w->{ending} && select(my $rout = $rin, undef, undef, 0) > 0;
            $self->_died($w);
            next;
        }
        if ($self->{timeout} && @{ $w->{inflight} } && defined $w->{busy_since}
            && $now - $w->{busy_since} > $w->{allow} + KILL_GRACE) {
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
    # No reply can come any more: the batches it had not started go to the
    # others at once, as they were; the one it was running waits for how
    # it ended.
    unshift @{ $self->{ready} }, splice(@{ $w->{inflight} }, 1);
    $w->{ending} = Time::HiRes::time();
    $w->{ending_nap} = 0.0005;
    @{ $w->{outq} } = ();
    $w->{outoff} = 0;
    $self->_follow_ending($w, $w->{ending});
}

# One look at an ending worker.  Its exit (END blocks, destructors, a
# sanitizer's leak check, a loaded machine) may take a while: it has
# EXIT_GRACE seconds, so that how it ended is its own status and not the
# parent's signal; then SIGTERM, a second later SIGKILL.
sub _follow_ending {
    my ($self, $w, $now) = @_;
    my $since = $now - $w->{ending};
    return $self->_died($w) if _gone($w->{pid}) || $since >= EXIT_GRACE + 6;
    if ($since >= EXIT_GRACE + 1) {
        kill 'KILL', $w->{pid} unless $w->{killed}++;
    } elsif ($since >= EXIT_GRACE) {
        kill 'TERM', $w->{pid} unless $w->{termed}++;
    }
    $w->{ending_nap} *= 2 if $w->{ending_nap} < 0.05;
}

sub _died {
    my ($self, $w) = @_;
    return if $w->{dead} || $self->{shut};
    # gone by now, but for a process that outlived SIGKILL: ended for sure
    my $how = $self->_reap($w, 0);
    my @inflight = @{ $w->{inflight} };
    $w->{inflight} = [];
    return if $self->{shut};
    my $expected = $w->{retiring} && !@inflight;
    $self->{stats}{abnormal_exits}++ unless $expected;
    my $timed_out = $w->{timed_out}
        || ($self->{timeout} && $how =~ /\(SIGALRM\)/);
    if (!$w->{ready}) {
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
    my ($self, $b, $how, $timed_out, $at) = @_;
    if ($b->{n} > 1 && $timed_out && defined $at && $at < $b->{n}) {
        my @one = $self->_retry($b, $how, 0);
        $self->_retry(splice(@one, $at, 1), $how, 1) if $at < @one;
        return @one;
    }
    if ($b->{kind} eq 'R' && $b->{n} > 1) {
        my @reqs = _unpack_requests(${ $b->{pref} });
        my @one;
        my $o = 0;
        for my $seg (@{ $b->{segs} }) {
            my ($sink, $base, $cnt, $charges) = @$seg;
            for my $j (0 .. $cnt - 1) {
                my $r = $reqs[$o + $j];
                push @one, { kind => 'R', n => 1,
                    pref => \(defined $r ? pack('NN N/a*', 1, 0, $r) : pack('NNN N', 1, 1, 0, 0)),
                    segs => [[$sink, $base + $j, 1, $charges, 1]] };
            }
            $o += $cnt;
        }
        return @one;
    }
    if ($b->{kind} eq 'L') {
        my $sep = $b->{sep};
        my ($rec, $tail) = _split_records(${ $b->{pref} }, $sep);
        if (@$rec > 1) {
            my $last = $#$rec;
            return $self->_split_job($b, 1, map {
                my $data = $rec->[$_] . ($_ < $last || $tail ? $sep : '');
                [\$data, 1];
            } 0 .. $last);
        }
        my $job = $b->{job};
        return $self->_charge($b, \$job->{charges}, \$job->{suspect}, 'record', $how, $timed_out);
    }
    my $seg = $b->{segs}[0];
    return $self->_charge($b, \$seg->[3], \$seg->[4], 'request', $how, $timed_out);
}

# Charges a lone request (or record) for the worker it ended: retried while
# it has ended no more than `retries` workers, failed after that.
sub _charge {
    my ($self, $b, $charges, $suspect, $what, $how, $timed_out) = @_;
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
        return $b;
    }
    $self->_fail_batch($b, $msg);
    return;
}

sub _unpack_requests {
    my ($payload) = @_;
    my ($n, $nundef) = unpack('NN', $payload);
    my @undef = $nundef ? unpack("x8 N$nundef", $payload) : ();
    my @req = unpack('x' . (8 + 4 * $nundef) . ' (N/a*)*', $payload);
    $req[$_] = undef for @undef;
    $#req = $n - 1;
    return @req;
}

# A block bigger than a recycled worker's remaining budget: its first
# $count records become a block of their own.
sub _split_block_front {
    my ($self, $count) = @_;
    my $b = $self->{ready}[0];
    my $sep = $b->{sep};
    # the ends of its first $count records, searched as _count does
    my $pos = 0;
    for (1 .. $count) {
        $pos = index(${ $b->{pref} }, $sep, $pos);
        return if $pos < 0;
        $pos += length $sep;
    }
    splice(@{ $self->{ready} }, 0, 1, $self->_split_job($b, 0,
        [\(my $head = substr(${ $b->{pref} }, 0, $pos)), $count],
        [\(my $rest = substr(${ $b->{pref} }, $pos)), $b->{n} - $count]));
}

# The blocks that replace block $b, one for each of its pieces
# ([\bytes, records], in order; $suspect: retried after their block's
# worker ended).  Their jobs become parts of $b's job, or, when that job
# is a part itself, its siblings in its place: parts never have parts, so
# a block split again and again (recycled workers, retries) never makes
# the joining of outputs deeper than one level.
sub _split_job {
    my ($self, $b, $suspect, @pieces) = @_;
    my $job = $b->{job};
    my @parts = map { { run => $job->{run}, charges => 0, $suspect ? (suspect => 1) : () } } @pieces;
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
    $_->{parent} = $parent for @parts;
    return map { { kind => 'L', n => $pieces[$_][1], job => $parts[$_], sep => $b->{sep},
                   pref => $pieces[$_][0] } } 0 .. $#pieces;
}

# ---------------------------------------------------------------- lines

sub map_lines {
    my ($self, $in, $out, %opt) = @_;
    $self->_usable('map_lines');
    my $sep = exists $opt{separator} ? delete $opt{separator} : "\n";
    Carp::croak('separator must be a non-empty string')
        unless defined $sep && length $sep;
    utf8::downgrade($sep, 1) or Carp::croak('separator must be a byte string');
    my $on_error = delete $opt{on_error} || sub {
        my ($recno, $err) = @_;
        $err .= "\n" unless $err =~ /\n\z/;
        warn "record $recno: $err";
    };
    my $progress = delete $opt{progress};
    my $first = exists $opt{first_recno} ? delete $opt{first_recno} : 1;
    Carp::croak("first_recno must be an integer, not '$first'")
        unless defined $first && $first =~ /^-?\d+\z/;
    Carp::croak('unknown option' . (keys %opt > 1 ? 's ' : ' ')
                . join(', ', sort keys %opt)) if %opt;

    # Records are bytes: a layer that reads characters would hand on
    # characters, which no frame carries (and sysread refuses the handle).
    if (my $layer = _char_layer($in)) {
        Carp::croak("map_lines: the input handle has a character layer ($layer): "
                    . 'records are bytes; binmode it to bytes first (binmode $in_fh)');
    }
    my $ifd = fileno($in);
    my $sys_in = defined $ifd && $ifd >= 0;
    my $ofd = fileno($out);
    # syswrite refuses a handle with a character layer: print goes through
    # its layers, as for a handle without a descriptor
    my $sys_out = defined $ofd && $ofd >= 0 && !_char_layer($out, 1);
    if ($sys_out) {
        # what the caller printed before must come out before our output
        my $old = select $out;
        my $af = $|;
        $| = 1;
        $| = $af;
        select $old;
    }
    my $run = { jobs => {}, next_seq => 0, write_seq => 0, pending => 0 };
    my %st = (records => 0, failed => 0, bytes_in => 0, bytes_out => 0);
    my $abnormal0 = $self->{stats}{abnormal_exits};
    my @records0 = map { $_ || 0 } @{ $self->{slot_records} };
    # The input is read straight into block buffers: a block is cut by
    # handing on the buffer itself, and only the bytes after the last
    # separator (part of a record) move to the next one.  Buffers come back
    # once their block is answered, so a stream reuses a few allocations
    # instead of copying and faulting in fresh memory for each block.
    my $ib = $self->_spare;
    my $eof = 0;
    my $last_progress = 0;
    my $bound = 8 * BLOCK_MAX * $self->{n};
    $bound = 32 << 20 if $bound < 32 << 20;

    # Bytes per block.  Until the cost per byte is measured a block is one
    # record (a size of one byte ends it at the first record's end): the
    # few cut before the first reply (as many as the workers have room
    # for) spread however slow the records are.  Records known to be slow
    # go one to a block; at the end of input no block takes more than its
    # share.
    my $block_size = sub {
        my $est = $self->{est_block};
        my $B = !defined $est ? 1 : $est > 0 ? int(BLOCK_SECONDS / $est) : BLOCK_MAX;
        if ($eof) {
            my $share = int(length($$ib) / (2 * $self->{n})) + 1;
            $B = $share if $share < $B;
        }
        return $B < 1 ? 1 : $B > BLOCK_MAX ? BLOCK_MAX : $B;
    };

    my ($scan, $long) = (0, 0);
    my $stuck;
    # A block ends where a record ends.  When the separator cannot overlap
    # itself every match is a record's end, and rindex finds the last one
    # before the size.  When it can, only the matches of a scan from a
    # record's start are: from the block's start, or within a long record
    # from $scan, before which there is no match at all.
    my $overlaps = _overlaps($sep);
    my $l = length $sep;
    # The end of the block to cut: of the last record that ends within $B
    # bytes, else of the first that ends after; with $B undef, of the last
    # complete record; -1 without one.
    my $block_end = sub {
        my ($B) = @_;
        if (!$overlaps) {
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
    };
    my $cut = sub {
        my ($len) = @_;
        ($scan, $long) = (0, 0);
        my $block = $ib;
        $ib = $self->_spare;
        if ($len < length $$block) {
            # the rest moves on; cut off at the end, which moves nothing
            $$ib .= substr($$block, $len);
            substr($$block, $len, length($$block) - $len, '');
        }
        my $job = { run => $run, bytes => $len, charges => 0 };
        $run->{jobs}{ $run->{next_seq}++ } = $job;
        $run->{pending} += $len;
        # records are counted only where they matter: recycling counts
        # them, and the time limit of a block is per record
        my $n = 0;
        ($n) = _records($$block, $sep) if $self->{max_requests} || $self->{timeout};
        push @{ $self->{ready} }, { kind => 'L', n => $n || 1, job => $job,
                                    sep => $sep, pref => $block };
    };

    # Writes $len bytes of $_[0] from $off (all of it by default).
    my $emit = sub {
        my $off = $_[1] || 0;
        my $len = defined $_[2] ? $_[2] : length($_[0]) - $off;
        return unless $len > 0;
        _put($out, $sys_out, $ofd, $_[0], $off, $len);
        $st{bytes_out} += $len;
    };

    my $ok = eval {
        while (1) {
            # Cut blocks: full-sized ones while the input streams; whatever
            # complete records there are when a worker would otherwise idle.
            while ($run->{pending} < $bound && !grep { $_->{job} && $_->{job}{run} == $run } @{ $self->{ready} }) {
                my $len = length $$ib;
                last unless $len;
                my $B = $block_size->();
                my $p;
                if ($len >= $B) {
                    $p = $block_end->($B);
                    if ($p < 0) {
                        # a record longer than a block: read on until it ends
                        $scan = $len - $l + 1;
                        $long = 1;
                        last unless $eof;
                        $cut->($len);
                        next;
                    }
                } elsif ($eof) {
                    $cut->($len);
                    next;
                } elsif ($self->_idle_worker) {
                    # a worker would idle: what is there goes now
                    $p = $block_end->();
                    last if $p < 0;
                } else {
                    last;
                }
                $cut->($p);
            }

            # Write what is ready, in order.
            while (my $job = $run->{jobs}{ $run->{write_seq} }) {
                last unless $job->{done};
                delete $run->{jobs}{ $run->{write_seq}++ };
                $run->{pending} -= $job->{bytes};
                my $pos = 0;
                for my $f (@{ $job->{fails} }) {
                    my ($i, $at, $msg) = @$f;
                    $emit->(${ $job->{out} }, $pos, $at - $pos);
                    $pos = $at;
                    $st{failed}++;
                    $on_error->($st{records} + $i + $first, $msg);
                }
                $emit->(${ $job->{out} }, $pos);
                $self->_recycle(delete $job->{out});
                $st{records} += $job->{nrec};
                $st{bytes_in} += $job->{bytes};
                if ($progress) {
                    my $now = Time::HiRes::time();
                    if ($now - $last_progress >= 0.1) {
                        $last_progress = $now;
                        $progress->($st{records}, $st{bytes_in});
                    }
                }
            }

            last if $eof && !length($$ib) && !%{ $run->{jobs} };

            # Reads go into the block being filled, as much as completes
            # it: a regular file then ends each read where a block ends.
            my $B = $block_size->();
            my $want = $long ? BLOCK_MAX : $B - length $$ib;
            my $can_read = !$eof && $want > 0 && $run->{pending} < $bound;
            $want = 1 << 16 if $want < 1 << 16;
            # The loop above cuts one block at a time and stops while it is
            # waiting to be sent.  When a worker has room for more and the
            # input already holds another block, the block goes out now
            # and the next is cut at once: waiting here for a reply would
            # keep one block in flight where the workers could take
            # several (all of them idle but one, when blocks are small and
            # the input was read ahead).
            # A block that a round like this did not get sent (a worker at
            # its max_requests, say) is not tried again this way: the
            # loop would poll instead of waiting for a reply.
            if (!$long && length $$ib && ($eof || length $$ib >= $B) && $run->{pending} < $bound
                && !($stuck && @{ $self->{ready} } && $self->{ready}[0] == $stuck)
                && $self->_free_slots > @{ $self->{ready} }) {
                $self->_pump(0);
                $stuck = @{ $self->{ready} } ? $self->{ready}[0] : undef;
                next;
            }
            if ($can_read && !$sys_in) {
                my $n = read($in, $$ib, $want, length $$ib);
                die Brindlecove::ProcessPool::Workers::Error->new('read input', $!)
                    unless defined $n;
                $eof = 1 unless $n;
                $self->_pump(0);
                next;
            }
            if ($self->_pump(CHECK_EVERY, $can_read ? $ifd : undef)) {
                my $n = sysread($in, $$ib, $want, length $$ib);
                if (!defined $n) {
                    next if $! == Errno::EINTR() || $! == Errno::EAGAIN();
                    die Brindlecove::ProcessPool::Workers::Error->new('read input', $!);
                }
                $eof = 1 unless $n;
            }
        }
        1;
    };
    unless ($ok) {
        my $e = $@;
        $self->_cancel($run);
        die $e;
    }
    if ($progress && $st{records} && Time::HiRes::time() != $last_progress) {
        $progress->($st{records}, $st{bytes_in});
    }
    $st{abnormal_exits} = $self->{stats}{abnormal_exits} - $abnormal0;
    $st{per_worker} = [ map { ($self->{slot_records}[$_] || 0) - ($records0[$_] || 0) }
                        0 .. $self->{n} - 1 ];
    return \%st;
}

# The layer of $fh (its output side when $output) that makes it read or
# write characters, if it has one: an encoding, or the utf8 flag.
sub _char_layer {
    my ($fh, $output) = @_;
    my ($layer) = grep { $_ eq 'utf8' || /^encoding\(/ }
        PerlIO::get_layers($fh, $output ? (output => 1) : ());
    return $layer;
}

# Blocks or batches the live workers could take now, over all of them.
# A worker that has been given its max_requests takes no more: counting
# its slots would make map_lines poll without waiting until it retires.
sub _free_slots {
    my ($self) = @_;
    my $max = $self->{max_requests};
    my $n = 0;
    for my $w (@{ $self->{w} }) {
        next if !_takes_batches($w) || ($max && $w->{assigned} >= $max);
        $n += INFLIGHT - @{ $w->{inflight} };
    }
    return $n;
}

sub _idle_worker {
    my ($self) = @_;
    for my $w (@{ $self->{w} }) {
        return 1 if _takes_batches($w) && !@{ $w->{inflight} };
    }
    return 0;
}

# Writes $len bytes of $_[3] from $off, without copying them.
sub _put {
    my ($fh, $sys, $fd, undef, $off, $len) = @_;
    unless ($sys) {
        print {$fh} substr($_[3], $off, $len)
            or die Brindlecove::ProcessPool::Workers::Error->new('write output', $!);
        return;
    }
    my $end = $off + $len;
    while ($off < $end) {
        my $n = syswrite($fh, $_[3], $end - $off, $off);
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

# ---------------------------------------------------------------- ending

sub shutdown {
    my ($self, %opt) = @_;
    return if $self->{shut} || !$self->_owned_here;
    Carp::croak("shutdown can't be called from inside a callback of the service")
        if $self->{in_pump};
    my $timeout = defined $opt{timeout} ? $opt{timeout} : 3;
    $self->{shut} = 1;
    local $SIG{PIPE} = 'IGNORE';

    my @live = grep { $_ && !$_->{dead} } @{ $self->{w} };
    my @lost = (@{ $self->{ready} }, map { @{ $_->{inflight} } } @live);
    $_->{inflight} = [] for @live;
    for my $w (@live) {
        push @{ $w->{outq} }, \_frame('Q', 0, '');
        $self->_write($w);
    }
    # Wait for them to leave, reading (and dropping) what they still send
    # so that none blocks on a full pipe.
    my $deadline = Time::HiRes::time() + $timeout;
    while (my @left = grep { !_gone($_->{pid}) } @live) {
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
    $self->_reap($_, 0) for @live;
    $self->{pool}->_free;
    delete $LIVE{ Scalar::Util::refaddr($self) };

    # What was never answered is failed, not dropped: batches sent or
    # built, then what was still queued, in the order it was submitted.
    my @callbacks = map { _callbacks_of_batch($_) } @lost;
    for my $q (@{ $self->{queue} }) {
        push @callbacks, ($q->[0]) x (@{ $q->[2] } - ($q->[5] || 0))
            if ref $q->[0] eq 'CODE';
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
    my ($b) = @_;
    return () if $b->{kind} ne 'R';
    return map { ref $_->[0] eq 'CODE' ? ($_->[0]) x $_->[2] : () } @{ $b->{segs} };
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
        _wait_gone($pool->pid($slot), 5);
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

package Brindlecove::ProcessPool::Workers::Error;

use overload '""' => sub { $_[0]{message} }, fallback => 1;

sub new {
    my ($class, $op, $errno) = @_;
    my $text = do { local $! = $errno; "$!" };
    return bless { op => $op, errno => 0 + $errno,
                   message => "can't $op: $text\n" }, $class;
}

sub errno   { $_[0]{errno} }
sub op      { $_[0]{op} }
sub message { $_[0]{message} }

1;
__END__

=head1 NAME

Brindlecove::ProcessPool::Workers - a service of N stateful worker processes answering requests

=head1 SYNOPSIS

    use Brindlecove::ProcessPool::Workers;

    my %cache;
    my $w = Brindlecove::ProcessPool::Workers->new(
        workers => 4,                               # default: the processors
        init    => sub { %cache = () },             # once in each worker
        handler => sub {                            # in the workers
            my ($request) = @_;
            $cache{$request} = uc $request unless exists $cache{$request};
            return $cache{$request};
        },
    );

    my @replies = $w->map(qw(alpha beta gamma));    # ("ALPHA", "BETA", "GAMMA")

    my %got;
    $w->submit("delta", sub {
        my ($reply, $error) = @_;
        $got{delta} = defined $error ? "failed: $error" : $reply;
    });
    $w->wait;                                       # every callback has run

    open my $in, '<', \"one\ntwo\n";
    my $stats = $w->map_lines($in, \*STDOUT);       # prints ONE and TWO
    printf "%d records\n", $stats->{records};       # 2 records

    $w->shutdown;                                   # also done by DESTROY

=head1 DESCRIPTION

A pool of long-running worker processes, each a fork of the program, and
the dispatcher around it: requests go to the workers in batches, replies
come back in request order (C<map>, C<map_lines>) or as soon as they are
ready (C<submit>), a worker that dies is replaced and what it held is
retried, and C<shutdown> ends every worker in a bounded time.  It is plain
Perl over L<Brindlecove::ProcessPool>'s entry points.

Requests and replies are byte strings of any content and length (empty,
NUL bytes, newlines, high bytes, megabytes): they travel as raw bytes in
length-prefixed frames, never escaped.  A request with the UTF-8 flag
travels as C<print> would write it: as bytes when every character fits in
one, else as its UTF-8 form (without a warning), and arrives as a byte
string.  The replies of C<map> and C<submit> come back as the handler
returned them (the batch's replies travel as one L<Storable> image):
undef as undef, a number as a number, a character string as characters.
The outputs of C<map_lines> are bytes, made as C<print> would make them.

=head1 METHODS

=head2 new

    my $w = Brindlecove::ProcessPool::Workers->new(%options);

Starts the workers and returns at once (it does not wait for C<init>).

=over 4

=item handler => CODE (required)

Called in a worker with one request, in scalar context; its return value
is the reply.  It may die (that request fails, the worker goes on), print,
warn, read STDIN or end its process: see L</THE WORKERS>.

=item block_handler => sub { my ($records, $sep) = @_; ...; return $outputs }

Optional, for C<map_lines> only: a faster way to map a whole block.  It
is called in a worker with a block's records joined by the separator
(without a final one) and must return the output records joined by the
separator, as many as it was given, each what C<handler> would have
returned for its record.  When it dies, returns undef, or returns another
number of records, the block is mapped record by record with C<handler>,
so failures stay per record.  It may instead return an array reference,
C<[$outputs, $count]>, with the number of records it mapped: the number
of records in the block, each empty record counted, as
C<split /\Q$sep\E/, $records, -1> gives them (an empty C<$records> is
one empty record).  The outputs are then not counted, so an output record
may hold the separator; a count that is not the block's number of records
sends the block record by record.  An output with characters is made
bytes record by record, as the outputs of C<handler> are, so its bytes do
not depend on the records that share its block; with a count, a record
that holds the separator is made bytes piece by piece.  With C<timeout>
the block gets the time limit times its number of records.

=item init => CODE

Called once in each worker, before its first request (also in every
replacement worker).  If it dies, or the worker ends before C<init> has
returned, the service is broken: the call that notices it croaks
C<init died in a worker: MESSAGE> (or C<a worker ... during init>), and so
does every later call but C<shutdown>.

=item workers => N

The numeric options (C<workers>, C<retries>, C<max_requests>, C<timeout>)
take numbers as Perl reads them (C<1e3>, C<"0.5">, C<.5>); negative,
infinite and not-a-number values are refused, and so are fractions where
a whole number is needed.

The number of workers; by default the number of processors this process
may run on (its affinity mask, as C<nproc> counts them).

=item retries => N

How many times a request is retried after it ended a worker (default 1):
a request that has ended a worker more than C<retries> times fails.  See
L</FAILURES>.

=item max_requests => N

Recycle each worker after it has answered N requests (records, for
C<map_lines>): it is asked to leave and replaced.  The count is the pool's
own use counter (C<inc>/C<used> of its slot).  Default 0: never.

=item timeout => SECONDS

A time limit for each request (fractions allowed).  A request still running
after that long fails with C<timed out after S seconds (...)>, and its
worker is replaced; the other requests go on.  Default 0: none.  The clock
of a request starts when its worker starts it: C<init> and the requests
before it in its batch are not counted.  The workers' clock counts
microseconds: a limit under ten microseconds is taken as ten, and one
longer than 1e9 seconds as 1e9.  A worker that cannot take its alarm (stopped, or
a handler that ignores SIGALRM) is killed by the parent about two seconds
after the limit: workers with a time limit tell the parent when their
requests start (at most once a second, or every half limit).  The parent
then cannot tell which request of the batch was running, so the others
are retried one by one and that one runs once more, alone, before it
fails.

=back

=head2 map

    my @replies = $w->map(@requests);

Sends every request and returns the replies in request order once all are
in.  If handlers died for some requests, C<map> croaks after all are in:
C<request I<i> failed: MESSAGE>, naming the first failed request's index
(from 0) and its error, with C<(and N more)> when there were others.  In
scalar context it returns the number of replies.

=head2 submit

    $w->submit($request, sub { my ($reply, $error) = @_; ... });

Queues one request; the callback gets C<($reply, undef)> once it is
answered, or C<(undef, $error)> if it failed.  C<submit> never waits for
replies (but past the bound below): requests collect into batches as they
come, sized as C<map>'s are, and go out once a batch's worth has come in,
or at once while a worker idles; replies that are in are taken in at the
same time.  So a loop of submits costs the parent a few microseconds a
request, and a lone submit is sent at once.  Callbacks run inside the
service's calls: in C<submit>, C<wait>, C<map> and C<map_lines>.  A callback that dies makes that call
die with its error, after the other replies of the same round have been
delivered.  A callback may call C<submit>; C<map>, C<wait>, C<map_lines>
and C<shutdown> croak inside a callback.  When more than 262144 requests
are queued, C<submit> waits for replies before it returns.

=head2 wait

    $w->wait;

Returns when every submitted request has had its callback.

=head2 pending

The number of requests queued or in flight (batches in flight count as
one each).

=head2 map_lines

    my $stats = $w->map_lines($in_fh, $out_fh, %options);

Maps a stream of records: each record of C<$in_fh> (without its separator)
goes through C<handler>, and the return value, followed by the separator,
is the output record (undef gives an empty record).  Outputs are written to
C<$out_fh> in input order, each as soon as every record before it is done.
A final record without a separator is output without one, as C<perl -pe>
would.  Records are any bytes: the handler sees exactly what was between
two separators.

=over 4

=item separator => STRING

The record separator for input and output, default C<"\n"> (C<"\0"> for
NUL-separated input).  Any non-empty byte string.

=item on_error => sub { my ($recno, $error) = @_ }

Called in record order for each failed record (its handler died, it ended
its worker more than C<retries> times, or it timed out); C<$recno> counts
from C<first_recno>.  A failed record produces no output.  The call comes
after the output of the records before it has been written.  Default:
C<warn "record N: ERROR">.

=item progress => sub { my ($records_done, $bytes_in_done) = @_ }

Called at most ten times a second as output is written, and once at the
end.

=item first_recno => N

The number of the first record for C<on_error> (default 1); for several
inputs mapped one after the other.

=back

Returns a hash reference:

    { records => N, failed => N, bytes_in => N, bytes_out => N,
      abnormal_exits => N,      # workers that ended unasked during the call
      per_worker => [N, ...] }  # records answered by each slot

C<$in_fh> is read with C<sysread> (it must not hold data buffered by an
earlier C<readline>), and waited on with C<select> beside the workers, so
replies are written while input is slow; a handle without a descriptor
(an in-memory file) is read with C<read>.  Records are bytes: an input
handle with a character layer (C<:utf8>, C<:encoding(...)>) is refused at
once, before anything is read, with a croak that says so; C<binmode> it
first.  Anything the caller printed to C<$out_fh> is flushed first;
outputs are written with C<syswrite>, or with C<print> on a handle without
a descriptor or with a character layer (which then writes the output
bytes as C<print> writes any byte string through its layers).

A failed read or write dies with a C<Brindlecove::ProcessPool::Workers::Error>
object: C<< $e->errno >> is the C<$!> of the failed call (so EPIPE can be
told apart), C<< $e->op >> is C<read input> or C<write output>, and it
stringifies to C<can't write output: Broken pipe> and the like.  Nothing
is stopped: the records in flight are dropped, the workers stay up, and
the service can be used again (or shut down).  The layer does not touch
C<$SIG{PIPE}> around these writes: with the default disposition a closed
reader ends the program by SIGPIPE, as for C<print>; set C<$SIG{PIPE}> to
C<'IGNORE'> to get the error object.

The call may be made several times on the same service, for one input
after another.

=head2 shutdown

    $w->shutdown;
    $w->shutdown(timeout => 5);

Asks every worker to leave, waits up to C<timeout> seconds (default 3) for
them, reading and dropping what they still send; then sends SIGTERM to
those left, waits a second, sends SIGKILL, and lets the pool reap them all
and releases it (C<_free>).  It never hangs on a worker that ignores
signals.  Requests still queued or in flight are not answered: their
C<submit> callbacks get C<(undef, "the service was shut down before answering")>.
Afterwards no worker, no descriptor and no pool record of the service
remain, and every method but C<shutdown> croaks.

C<DESTROY> and an C<END> block shut the service down too, but only in the
process that created it: in a fork of the parent, or in a worker, they do
nothing, so such a process never stops its parent's workers.  Calling
C<shutdown> there does nothing either.

=head2 abort

    $w->abort;

Ends every worker at once with SIGKILL, reaps them and releases the pool,
without asking or waiting; nothing in flight is answered and no callback
runs.  It ends every worker the pool has launched, also one that was
being started or replaced when the signal came (the service holds
signals off while it starts a worker, until the worker's record is made).  Meant for a signal handler (C<$SIG{INT}>) that then ends the
program; the service is shut down afterwards, and a C<map>, C<wait> or
C<map_lines> that the signal interrupted croaks C<the service was shut
down> if the handler returns.

=head2 workers, pids, stats

    my $n    = $w->workers;    # the number of slots
    my @pids = $w->pids;       # the live workers' process ids
    my $s    = $w->stats;      # { abnormal_exits => N, restarts => N }

=head2 processors

    my $n = Brindlecove::ProcessPool::Workers->processors;

The number of processors this process may run on (its affinity mask, as
C<nproc> counts them; at least 1): the number of workers C<new> starts
when C<workers> is not given.

=head1 THE WORKERS

Each worker is a fork of the program made by the pool's C<start_long>.
Before C<init> the layer's worker code:

=over 4

=item *

on Linux, asks the kernel to end it with SIGKILL when its parent ends
(C<prctl(PR_SET_PDEATHSIG)>), and leaves at once if the parent is gone
already;

=item *

resets C<$SIG{INT}>, C<$SIG{TERM}>, C<$SIG{PIPE}> and C<$SIG{ALRM}> to
their defaults, so the pool's SIGINT and a dead parent's pipes end it even
when the parent ignores them;

=item *

closes the parent-side pipe ends of every other worker of every service of
this process, which it inherited, so that one worker's end of input (or a
dead parent) is seen by the worker; a descriptor is closed only while it
is still the pipe it was when that worker started.  The worker then
forgets those services: they are not its own, and a service it makes (in
C<init> or a handler) closes in its own workers only the pipes of its
pools, never a file the worker opened;

=item *

moves its protocol to private descriptors, closes the pool's copies, and
gives the handler an STDIN on F</dev/null> and an STDOUT that writes to the
shared standard error (autoflushed).  So C<print> in a handler or in
C<init> ends up on the parent's standard error, C<warn> there too, and
reading STDIN gives end of file: nothing a handler does with its standard
handles reaches the protocol.

=back

A worker ends with C<POSIX::_exit> (no END blocks, no destructors) when
it is asked to leave, when its input ends (the parent is gone), or after
C<init> died.  A handler that calls C<exit> ends the worker through Perl's
usual exit, END blocks included, as in any fork; this layer's own END
block does nothing there.  The handler must not use C<alarm> while
C<timeout> is set: the time limit is the worker's alarm.

No worker outlives the process that owns the service, however that
process ends:

=over 4

=item *

C<shutdown>, C<abort>, the END block or a destructor: the workers leave
when asked, or are ended (see C<shutdown>);

=item *

an end that cleans up nothing (C<POSIX::_exit>, a signal it does not
handle, SIGKILL): the kernel kills each worker with SIGKILL as soon as the
owner is gone, busy or not;

=item *

C<exec>: the workers' pipes are close-on-exec, so each worker sees the end
of its input and leaves after the request it is running, however long the
new program runs.  Likewise a program the owner started (a helper in the
background) holds none of the pipes.

=back

Strictly, the kernel's signal comes when the I<thread> that created the
worker ends: a service belongs to the thread that created it, and its
workers go when that thread ends, even while the process lives on.  The
signal is not passed on: a program that a handler started (with
C<system>, a piped C<open>, a fork of its own) is not killed with the
worker and can outlive it.  Where C<prctl> is not known (not Linux) a busy
worker only notices its parent's end when its request is done.

=head1 BATCHING

Requests are sent in batches: one frame carries many requests to a worker
and one frame carries their replies back.  A batch is sized to keep a
worker busy for about 5 milliseconds, from the handler's time per request
measured by the workers (the first batches hold one request), but holds
at most 65536 requests, about 1 MB of requests, and no more than an even
share of what is queued over all workers, so that the work spreads.
Batches go out round by round: every idle worker gets one before any
worker gets its second, so two slow requests on two idle workers run at
once.  Each
worker has up to two batches in flight, so it never waits for the parent
between batches.  A slow request thus holds up only the replies of its own
batch.  Writes to workers are non-blocking (partial writes and EINTR are
handled), and replies are read while writing, so the parent never blocks
on a full pipe while a worker waits on it.  While the layer writes to a
worker it ignores SIGPIPE (localised) and handles EPIPE.

C<map_lines> reads its input in large blocks cut at a record separator and
sends each block as one request: the worker splits it, maps each record
(the handler is called per record) and joins the outputs, so the parent's
work per record is near zero.  Blocks aim at about 10 milliseconds of
worker time, measured per byte by the workers (up to 256 KB, and down to
a single record when records are slow), and at the end of input no block
takes more than its share (the rest over twice the workers).  While
nothing is measured yet a block is one record, and only as many are cut
as the workers have room for: the first replies tell the cost, and a
few slow records spread over the workers from the start.  When a worker
would otherwise be idle, the complete records read so far go at once,
however few: input that arrives slowly or interactively is answered
record by record, input that streams goes in large blocks.  Frames and
blocks are written and read without being copied into one another: the
input is read straight into the buffer that goes to a worker, and only the
part of a record after a block's last separator moves to the next buffer.
Buffers are kept and reused, and blocks stay small enough (256 KB) that
the few in flight stay in the processor's caches; larger blocks were
slower, by the fresh memory they touch.

=head1 MEMORY

C<map> holds its requests and replies.  C<submit> queues at most about
262144 requests before it waits.  C<map_lines> holds at most one block of
unread input (more only while one record is longer than that) and stops
reading once the blocks sent but not yet written
(including replies waiting for an earlier block) pass
max(32 MB, 2 MB per worker); it reads again as output is written.

Each worker's two pipes are grown from the kernel's 64 KB to take large
frames in one write, within the user's pipe quota
(F</proc/sys/fs/pipe-user-pages-soft>, which the pipes of all the user's
processes share; 16384 pages when it cannot be read, none when it is 0):
a service takes at most a quarter of it.  Each pipe gets a power of two
up to 1 MB, no more than the quota over eight times the workers, and
stays at 64 KB when that share is smaller (past about 128 workers under
the default quota), so that the user's other programs keep ordinary
pipes.  When the kernel refuses to grow a pipe it keeps its size.

=head1 FAILURES

A worker that ends unasked (exit, signal, C<POSIX::_exit> in a handler) is
replaced in its slot at once, so the service keeps its number of workers.
What it held is not lost:

=over 4

=item *

batches that it had not started are sent again as they were;

=item *

the batch it was running is retried request by request (a block record by
record), uncharged, so that requests that were merely in the same batch
are answered;

=item *

a request that ends a worker while it is alone in its batch is charged for
it; it is retried while it has ended no more than C<retries> workers, and
then fails with C<request ended its worker N times (pid P exited with
status S)> or C<(pid P was killed by signal 9 (SIGKILL))>;

=item *

a request that runs past C<timeout> fails at once with C<timed out after
S seconds (...)> (its worker is killed by its alarm, or by the parent two
seconds later).

=back

A worker whose pipe closes while its process lives on (a handler that
C<exec>s a long program, or closes its descriptors) gets no more work; it
has 15 seconds to end, then SIGTERM and a second later SIGKILL, and the
other workers are served meanwhile.  Only then is it replaced and what it
held retried.

A reply that cannot be copied to the parent (L<Storable> refuses code
references and globs) fails its own request with C<its reply can't be
copied to the parent: ...>; the other requests of its batch are answered.

C<stats> counts C<abnormal_exits> and C<restarts>.  A request whose
handler dies is not retried: its error is the handler's message.  The
requests of a batch whose worker ended were not answered, so they run
again, one by one: a handler with side effects may see a request twice
when another request of its batch ended the worker.

=head1 CAVEATS

Do not set C<$SIG{CHLD} = 'IGNORE'>: the pool then cannot read how a
worker ended.  A C<$SIG{CHLD}> handler that reaps every child
(C<1 while waitpid(-1, WNOHANG) E<gt> 0>) takes the workers' statuses too:
a worker's end is then reported as C<ended (its status could not be
read)>, and a request that ended its worker is retried as usual; time
limits are still recognised, since a worker says so itself before its
alarm ends it.

The service belongs to the thread and the process that created it.  In a
fork of that process, or in another thread (whose clone of the service
names the same workers), every method croaks (C<map: the service belongs
to thread 0>) but C<shutdown> and C<abort>, which do nothing there, as
C<DESTROY> does: another thread that ends leaves the service's workers
alone.  The workers are killed when the thread that created the service
ends.

=head1 PERFORMANCE

F<bench/workers.pl> runs the service (2 workers), the same handler in a
serial loop, and MCE::Map with C<user_begin>, interleaved round by round,
and first measures what the machine gives: two busy processes against
one.  Figures of one run (median of 5 rounds, wall time) on a quiet
machine of two processors, where two busy processes ran 1.92 times as
fast as one:

    handler                        requests  service  serial  MCE::Map  vs serial  vs MCE
    uc of a short string (0.16 us)  400,000   0.21 s   0.06 s  1.05 s     0.30x     5.09x
    a substitution (~1 us)          200,000   0.18 s   0.20 s  1.10 s     1.10x     5.99x
    a ~20 us loop                    60,000   0.86 s   1.47 s  1.52 s     1.71x     1.77x
    map_lines, uc of 1M lines, handler        0.22 s   0.13 s (one perl, inline)   0.60x
    map_lines, uc of 1M lines, block_handler  0.08 s   0.13 s                      1.72x

The ~20 us loop gains what the machine gives two processes running that
very loop, which on this machine swung between 1.5 and 1.9 from one
minute to the next; the parent's own share was 0.05 to 0.08 s of CPU.

What a request costs the service in CPU, besides its handler: about
1.3 us in all (parent: packing, its share of a frame's system calls, the
thaw of the replies; worker: unpacking, the call in an eval, the frozen
reply).  A handler much cheaper than that is faster in one process, and
the service pays off from a few microseconds per request when there are
processors to spare; it is several times faster than MCE::Map at every
size measured.  C<map_lines> costs the parent a few nanoseconds per byte
and no work per record; with a C<block_handler> the workers' cost besides
the map itself is near zero.

=cut
