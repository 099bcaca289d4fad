package Brindlecove::ProcessPool::Workers::Worker;

# One worker of the service: what runs in a forked worker from its start
# to its exit.  The parent hands it everything it needs as run's
# arguments; it reads no state of the parent's.
#
# Its life: take over the process (signals, the parent's death, the
# descriptors it must not hold), move the protocol to private descriptors,
# run init, say hello, then answer frames until it is asked to leave or
# its input ends.  It always ends with _exit: no END blocks, no
# destructors of the parent's objects.

use strict;
use warnings;

use Errno ();
use POSIX ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers::Protocol qw(:all);
use Brindlecove::ProcessPool::Workers::Records qw(count_separators count_records split_records);
use Brindlecove::ProcessPool::Frame ();
use Brindlecove::ProcessPool::Workers::FileRange ();

our $VERSION = '1.00';

# With a time limit, a worker tells the parent that a request starts at
# most this often (or every half limit).
use constant PROGRESS_EVERY => 1;

# A worker keeps the file of its last range open this long without a
# frame coming: the run is over, and the file (removed, maybe) is let go.
use constant RANGE_FILE_IDLE => 1;

# Frames up to this size are copied into one write (the size pipes are
# grown to): a copy costs less than the parent's extra round.
use constant JOIN_MAX => 1 << 20;

# What a record or request fails with when its handler leaves through a
# loop control instead of returning (the native loop of Frame::answer says
# the same).
use constant LOOP_CONTROL => "left the handler through a loop control (next, last or redo)\n";

# %arg: handler, block_handler, init, timeout (0: none), nice (added to
# its scheduling niceness before init; 0: none), owner (the
# parent's pid), mask (the signal mask to start with), close (the
# descriptors to close while they still are what they were: a list of
# [number, what readlink gave for it]).
# This worker's pid: a handler (or init) that forks comes back in its
# child too, which must not go on as the worker (see _leave_if_forked).
my $worker_pid;

sub run {
    my (%arg) = @_;
    local $@;
    $worker_pid = $$;
    _take_over(\%arg);
    # Lower than its parent's: a parent that must answer (an event loop,
    # the dispatcher itself) gets a processor first when it wakes.  Only
    # ever lowered, so it can't fail for want of privilege.
    if ($arg{nice} && !defined POSIX::nice($arg{nice})) {
        warn "worker $$: can't lower its priority by $arg{nice}: $!\n";
    }
    my $pin = _private_channel(\my $pout);
    my ($send, $sending) = _sender($pout);
    _run_init($arg{init}, $send) if $arg{init};
    $send->(HELLO, 0, pack('N', $$));
    my $tick = $arg{timeout} ? _time_limit_reports($send, $sending, $arg{timeout}) : undef;
    _serve($pin, $send, \%arg, $tick);
}

sub _take_over {
    my ($arg) = @_;
    # the parent's handlers go before the signals held off during the
    # launch come in: a pending SIGINT from the pool's stop ends the
    # worker.  Every handler of the parent's goes (a SIGHUP to the process
    # group ran the parent's handler and then its END blocks in each
    # worker); ignored signals stay ignored, as they do across an exec,
    # but for three that are the worker's own: SIGPIPE (a round of the
    # parent ignores it for its own writes), SIGTERM (how the service
    # ends a worker that does not leave) and SIGALRM (time limits).  A
    # program that ignores SIGINT (a script's background job: the
    # terminal's ^C is not for it) has workers that ignore it too: they
    # ended on it, and their requests with them.
    $SIG{INT} = 'DEFAULT' unless ($SIG{INT} // '') eq 'IGNORE';
    $SIG{$_} = 'DEFAULT' for qw(PIPE TERM ALRM);
    for my $sig (grep { !/^__/ } keys %SIG) {
        my $h = $SIG{$sig};
        $SIG{$sig} = 'DEFAULT' if defined $h && $h ne '' && $h ne 'DEFAULT' && $h ne 'IGNORE';
    }
    POSIX::sigprocmask(POSIX::SIG_SETMASK(), $arg->{mask}) if $arg->{mask};
    _end_with_parent($arg->{owner});
    # Other workers' pipe ends would keep their pipes open: close them.
    # Only a number that still is the pipe it was at that worker's start:
    # in a worker of a worker, the numbers of the pools it inherited were
    # closed at its own start, and files opened since may have them.
    for my $fd (@{ $arg->{close} || [] }) {
        next if $fd->[0] <= 2;
        my $now = readlink("/proc/self/fd/$fd->[0]");
        POSIX::close($fd->[0]) if defined $now && $now eq $fd->[1];
    }
}

# End with the owner, even in the middle of a request: the kernel sends
# SIGKILL when the parent goes, however it goes (a signal it does not
# handle, SIGKILL).  Strictly, when the parent *thread* that forked this
# worker ends: a service belongs to the thread that created it.  The
# owner may have gone before the call, leaving the worker to another
# parent: that shows in getppid.  Where the call is refused (a seccomp
# filter) the worker still leaves at the end of its input.
sub _end_with_parent {
    my ($owner) = @_;
    my $nr = _sys_prctl();
    if (defined $nr && syscall($nr, 1, 9) == 0) {    # PR_SET_PDEATHSIG, SIGKILL
        _exit(0) if getppid() != $owner;
    }
}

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

# The protocol moves to private descriptors (returned: input, and output
# into $$pout); the handler gets an empty STDIN and a STDOUT that writes to
# the shared standard error, so nothing it does with them reaches the
# protocol.  The pool's own copies of the pipes are closed.
sub _private_channel {
    my ($pout) = @_;
    open(my $pin, '<&', 0) or POSIX::_exit(71);
    open($$pout, '>&', 1) or POSIX::_exit(71);
    binmode $pin;
    binmode $$pout;
    my %pipe = map { (readlink("/proc/self/fd/$_") || "none$_") => 1 } 0, 1;
    my %keep = (fileno($pin) => 1, fileno($$pout) => 1);
    if (opendir my $d, '/proc/self/fd') {
        my @fds = grep { /^\d+\z/ && $_ > 2 && !$keep{$_} } readdir $d;
        closedir $d;
        for my $fd (@fds) {
            my $l = readlink("/proc/self/fd/$fd");
            POSIX::close($fd) if defined $l && $pipe{$l};
        }
    }
    # Descriptors 0 and 1 are still the pipes' ends (the loop uses
    # duplicates): a handler's reads and prints, and its commands', must
    # not reach them.  With STDERR closed by the program, its prints went
    # into the replies.
    open(STDIN, '<', '/dev/null') or POSIX::close(0);
    open(STDOUT, '>&', \*STDERR) or open(STDOUT, '>', '/dev/null') or POSIX::close(1);
    { my $old = select STDOUT; $| = 1; select $old }
    return $pin;
}

# The sub that sends a frame: the header and the payload's pieces go in
# writes of their own, with no copy of the payload.  Also a reference to
# the flag that says a frame is being written.
sub _sender {
    my ($pout) = @_;
    my $sending = 0;
    my $send = sub {
        my ($type, $id) = @_;
        $sending = 1;
        my $len = 0;
        $len += length $_[$_] for 2 .. $#_;
        # A frame that the pipe can hold goes in one write, copied: the
        # parent, woken by a header written alone, would take a round to
        # read it and another for the rest.
        my @bufs = $len <= JOIN_MAX ? (join('', header($type, $id, $len), @_[2 .. $#_]))
                 : (header($type, $id, $len), @_[2 .. $#_]);
        for my $buf (@bufs) {
            my $off = 0;
            while ($off < length $buf) {
                my $n = syswrite($pout, $buf, length($buf) - $off, $off);
                if (!defined $n) {
                    next if $! == Errno::EINTR();
                    _exit(0);
                }
                $off += $n;
            }
        }
        $sending = 0;
    };
    return ($send, \$sending);
}

# In the child of a fork that a handler or init made, come back from it
# (its exec failed and it died, or it returned): the child ends, as a
# plain perl would end it, its error (or what it did) on standard error.
# Going on, it would answer on the worker's own pipe, its replies taken
# for the worker's.  Reading $$ is a system call: a child that dies is
# told at once, one that returns after its batch (having answered the
# rest of it for nothing, as the child of a plain perl would go on).
sub _leave_if_forked {
    my ($err) = @_;
    return if $$ == $worker_pid;
    # the status of a die: $! or $? >> 8, else 255
    my $status = ($! + 0) || ($? >> 8) || 255;
    $err = Brindlecove::ProcessPool::Frame::error_text($err, '');
    unless (length $err) {
        $err = "a handler of the service returned in a child it forked (process $$): the child must exit or exec";
        $status = 255;
    }
    $err .= "\n" unless $err =~ /\n\z/;
    local $\;
    print STDERR $err;
    _exit($status > 255 ? 255 : $status);
}

sub _run_init {
    my ($init, $send) = @_;
    my $ok = eval { $init->(); 1 };
    _leave_if_forked($@) if $$ != $worker_pid;
    return if $ok;
    $send->(INIT_DIED, 0, as_bytes(Brindlecove::ProcessPool::Frame::error_text($@, 'init died')));
    _exit(1);
}

# What a worker with a time limit tells the parent, which may not be able
# to read how the worker ended (a $SIG{CHLD} reaper of the program's own)
# and must end a worker that cannot take its alarm:
# - TIMED_OUT when its alarm goes off, before it ends by that alarm;
# - PROGRESS with the seconds allowed when a request (or a block
#   handler's call) starts: always for a limit other than the usual one,
#   else at most every PROGRESS_EVERY seconds (or half the limit), which
#   costs a clock reading per request and keeps the parent's own bound
#   near the limit.
# Returns the sub that reports a start: (seconds allowed, the index of the
# request in its batch, when there is one).
sub _time_limit_reports {
    my ($send, $sending, $timeout) = @_;
    my $current;
    $SIG{ALRM} = sub {
        $send->(TIMED_OUT, 0, timed_out_payload($current)) unless $$sending;
        $SIG{ALRM} = 'DEFAULT';
        POSIX::sigprocmask(POSIX::SIG_UNBLOCK(), POSIX::SigSet->new(POSIX::SIGALRM()));
        kill 'ALRM', $$;
        _exit(1);
    };
    my $every = $timeout / 2 < PROGRESS_EVERY ? $timeout / 2 : PROGRESS_EVERY;
    my $last = 0;
    return sub {
        my $allow = shift;
        $current = shift;
        my $now = Time::HiRes::time();
        return if $allow == $timeout && $now - $last < $every;
        $last = $now;
        $send->(PROGRESS, 0, progress_payload($allow));
    };
}

sub _exit {
    my ($code) = @_;
    { my $old = select STDERR; $| = 1; select STDOUT; $| = 1; select $old }
    POSIX::_exit($code);
}

# Answers frames until asked to leave or the input ends.  Two buffers take
# turns: one is read into while the other holds the payload being worked
# on, so no frame needs fresh memory.
sub _serve {
    my ($pin, $send, $arg, $tick) = @_;
    my ($in, $spare) = (\(my $b1 = ''), \(my $b2 = ''));
    while (1) {
        my ($type, $id, $payload, $whole) = take_frame($in);
        unless (defined $type) {
            _let_go_when_idle($pin, $arg->{range_file}) if $arg->{range_file} && $arg->{range_file}{fh};
            my $n = sysread($pin, $$in, read_size($$in), length $$in);
            next if !defined $n && $! == Errno::EINTR();
            _exit(0) unless $n;    # the parent is gone
            next;
        }
        $in = $spare if $whole;
        _exit(0) if $type eq QUIT;
        $send->(_answer($type, $id, $payload, $arg, $tick));
        # keeps its allocation for the next frame, unless a large one
        # would keep it large for the worker's life
        $spare = length $$payload > SPARE_MAX ? \(my $fresh = '') : $payload;
        $$payload = '';
    }
}

# Closes the cached file of the ranges ($cache) unless a frame comes
# within RANGE_FILE_IDLE seconds.
sub _let_go_when_idle {
    my ($pin, $cache) = @_;
    my $rin = '';
    vec($rin, fileno($pin), 1) = 1;
    %$cache = () if select(my $rout = $rin, undef, undef, RANGE_FILE_IDLE) == 0;
}

# The reply to a frame of requests or a block: its type, id and the
# pieces to send.
sub _answer {
    my ($type, $id, $payload, $arg, $tick) = @_;
    my ($sep, $flags) = $type eq BLOCK ? read_block_prefix($payload) : ();
    if ($flags && $flags & RANGE) {
        my $why = Brindlecove::ProcessPool::Workers::FileRange::read_in_worker(
            $payload, $arg->{range_file} ||= {}, read_range($$payload));
        return (UNREAD, $id, as_bytes($why)) if defined $why;
    }
    my @reply = eval {
        $type eq REQUESTS
            ? _work_requests($arg->{handler}, $arg->{timeout}, $$payload, $tick)
            : _work_block($arg, $sep, $flags, $$payload, $tick);
    };
    # (the native loop stops a forked child with its error)
    _leave_if_forked($@) if $$ != $worker_pid;
    my $e = as_bytes(Brindlecove::ProcessPool::Frame::error_text($@, 'failed'));
    if (@reply) {
        my $len = 0;
        $len += length for @reply;
        return ($type, $id, @reply) if $len <= FRAME_MAX;
        $e = "its reply is $len bytes with its batch's, more than a frame can carry";
    }
    # the layer itself failed (say, out of memory), or the reply can't be
    # framed: fail them all
    Time::HiRes::alarm(0) if $arg->{timeout};
    return ($type, $id, $type eq REQUESTS ? _requests_failed($$payload, $e) : _block_failed($sep, $$payload, $e));
}

# A batch of requests: the handler on each, the failures named by index.
# A reply that can't be copied to the parent fails its own request only.
sub _work_requests {
    my ($handler, $timeout, $payload, $tick) = @_;
    unless ($timeout) {
        # no clock to keep: the native loop calls the handler on each
        # request and packs each reply as it comes
        my $t0 = Time::HiRes::time();
        my $replies = answer_requests($handler, $payload);
        return pack('d', Time::HiRes::time() - $t0) . $replies;
    }
    my ($req, $unread) = unpack_requests($payload);
    my $t0 = Time::HiRes::time();
    my ($out, $failed) = _run_handler($handler, $timeout, $req, $tick, %$unread ? $unread : undef);
    $#$out = $#$req;    # a reply for each, when the last one failed too
    return requests_reply(Time::HiRes::time() - $t0, $out, $failed);
}

sub _error_text { as_bytes(Brindlecove::ProcessPool::Frame::error_text($_[0])) }

# A block of records: split at the separator, map, join.  Failed records
# leave no output; the reply names each with the output offset it had.
# A block handler, when given, maps the whole block in one call; it must
# give back as many records, or the block is mapped record by record.
# With SKIP_UNDEF an undef output leaves its record out, and only the
# handler can say so.
sub _work_block {
    my ($arg, $sep, $flags, undef, $tick) = @_;
    my $br = \$_[3];    # the worker's own buffer, changed in place
    my $skip = $flags & SKIP_UNDEF;
    my $t0 = Time::HiRes::time();
    if ($arg->{block_handler} && !$skip && length $$br) {
        my @reply = _whole_block($arg, $sep, $br, $tick, $t0);
        return @reply if @reply;
    }
    my ($rec, $tail) = split_records($$br, $sep);
    my ($out, $failed) = _run_handler($arg->{handler}, $arg->{timeout}, $rec, $tick);
    my ($output, $fails) = _join_outputs($out, $failed, $sep, scalar @$rec, $tail, $skip);
    return block_reply(Time::HiRes::time() - $t0, scalar @$rec, $fails, $output);
}

# The block handler's answer for the block at $br, or () when it gave none
# that answers for every record (the block is left as it was).
sub _whole_block {
    my ($arg, $sep, $br, $tick, $t0) = @_;
    my $timeout = $arg->{timeout};
    # counted here, on the block as it came: the handler's own count is
    # checked against it, never taken on trust
    my ($n, $tail) = count_records($$br, $sep);
    # the records without the final separator, cut off in place
    my $cut = $tail ? substr($$br, -length $sep, length $sep, '') : '';
    if ($timeout) {
        $tick->($timeout * $n);
        Time::HiRes::alarm($timeout * $n);
    }
    # a bare block: a loop control leaving the block handler ends here, not
    # in the serving loop (the block is then mapped record by record)
    my $out = eval { my ($r, $returned); { $r = $arg->{block_handler}->($$br, $sep); $returned = 1 } $returned ? $r : undef };
    _leave_if_forked($@) if $$ != $worker_pid;
    Time::HiRes::alarm(0) if $timeout;
    $out = _block_output($out, $sep, $n);
    return block_reply(Time::HiRes::time() - $t0, $n, [], $out, $cut) if defined $out;
    $$br .= $cut;
    return ();
}

# The handler on each of @$items (requests or records), in scalar
# context, with the time limit: (outputs, { index => error } of those that
# died).  One eval covers the run of items up to the next that dies, and
# is re-entered after it.  Those in %$unread (index => why) could not be
# read: they fail with that, the handler not called.
sub _run_handler {
    my ($handler, $timeout, $items, $tick, $unread) = @_;
    my $n = @$items;
    my (@out, %failed);
    my $i = 0;
    # a request that could not be read here fails alone, the handler not
    # called (the loops below call this in its place)
    my $call = !$unread ? $handler : sub {
        return $handler->(@_) unless exists $unread->{$i};
        $failed{$i} = _error_text($unread->{$i});
        return undef;
    };
    while ($i < $n) {
        # the item the loop is at: past $i only when a handler left
        # through a loop control (next, last, redo) that found this loop
        my $at = $i;
        last if eval {
            # $_ is the item too, as in a foreach over the requests;
            # $i moves on once the handler has returned
            if ($timeout) {
                for (@$items[$i .. $n - 1]) {
                    die LOOP_CONTROL if $at++ != $i;
                    $tick->($timeout, $i);
                    Time::HiRes::alarm($timeout);
                    $out[$i] = $call->($_);
                    Time::HiRes::alarm(0);
                    # (a child would go on sending the worker's progress
                    # and time-out frames: it leaves at once here, a
                    # system call beside the alarm's two)
                    _leave_if_forked() if $$ != $worker_pid;
                    $i++;
                }
            } else {
                for (@$items[$i .. $n - 1]) { die LOOP_CONTROL if $at++ != $i; $out[$i] = $call->($_); $i++ }
            }
            die LOOP_CONTROL if $at != $i;
            1;
        };
        Time::HiRes::alarm(0) if $timeout;
        _leave_if_forked($@) if $$ != $worker_pid;
        $failed{$i} = _error_text($@);
        $i++;
    }
    return (\@out, \%failed);
}

# The outputs joined by the separator (a final one when the block had it),
# without the failed records, and the failures as (record, output offset,
# message) triples.  $skip: undef outputs are left out, separator and all;
# a record kept before them keeps its separator.
sub _join_outputs {
    my ($out, $failed, $sep, $n, $tail, $skip) = @_;
    no warnings 'uninitialized';
    if (!%$failed) {
        my @kept = $skip ? grep { defined } @$out : ();
        my $o = $skip ? \@kept : $out;
        # (an object's string form may die: its record alone fails then)
        my $output = eval { join($sep, @$o) };
        if (defined $output) {
            $output = join($sep, map { as_bytes($_) } @$o) if utf8::is_utf8($output);
            $output .= $sep if @$o && ($tail || ($skip && !defined $out->[-1]));
            return ($output, []);
        }
    }
    for my $j (grep { ref $out->[$_] && !exists $failed->{$_} } 0 .. $#$out) {
        my $s = eval { "$out->[$j]" };
        if (defined $s) {
            $out->[$j] = $s;
        } else {
            $failed->{$j} = "its output can't be made a string: " . (_error_text($@) =~ s/\n\z//r);
        }
    }
    $_ = as_bytes($_) for @$out;
    my ($output, @fails) = ('');
    for my $j (0 .. $n - 1) {
        if (exists $failed->{$j}) {
            push @fails, $j, length $output, $failed->{$j};
            next;
        }
        next if $skip && !defined $out->[$j];
        $output .= $out->[$j];
        $output .= $sep if $j < $n - 1 || $tail;
    }
    return ($output, \@fails);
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
        return join $sep, map { as_bytes($_) } @piece;
    }
    return undef if !defined $count && (count_separators($out, $sep))[0] != $n - 1;
    return $out;
}

sub _requests_failed {
    my ($payload, $e) = @_;
    my ($n) = unpack('L', $payload);
    return requests_reply(0, [ (undef) x $n ], { map { ($_ => $e) } 0 .. $n - 1 });
}

sub _block_failed {
    my ($sep, undef, $e) = @_;
    my ($n) = count_records($_[1], $sep);
    return block_reply(0, $n, [ map { ($_, 0, $e) } 0 .. $n - 1 ]);
}

1;
