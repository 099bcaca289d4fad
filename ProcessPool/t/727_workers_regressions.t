# Regressions, one block each, named by the fault: a file that grows after
# an unterminated last record gave two outputs glued together, and one
# that grows after an empty last record was not followed; workers kept the
# mapped file open after the run (and a replacement inherited the parent's
# own handle on it); a slot was never given a new worker when a crashed
# range could not be read back; a handler leaving through next or last
# lost or shifted other records' outputs; a worker that could not be
# replaced left its slot empty for good (map then waited for ever); a
# reply that could not be thawed in the parent lost every callback of its
# batch; a file cut while it was mapped gave a short output and no error;
# the parent's own delays (a slow callback, a full output, a request
# larger than the pipe) counted against a worker's time limit, and healthy
# workers were killed as overdue; a callback that exits left the other
# callbacks of its batch never called; a service broken while a loop
# drove it kept its descriptor readable (the loop spun) and its callbacks
# uncalled; a callback's forked child went on with the parent's round; a
# submit croaked with another callback's error after queuing its request,
# and shutdown dropped a callback's error; a dying alarm around wait, map
# or shutdown left the service corrupt or its workers behind; workers ran
# the parent's signal handlers; a handler's forked child, back from the
# handler, answered in its worker's place; the caller's $/ (or a worker's
# $0) made the health check take busy workers for gone, and kill them;
# map_lines printed the caller's $\ after its output; a signal whose
# handler returns, landing in the wait, made the call die "select failed";
# map_lines bounded the input bytes in flight, not the outputs waiting
# for a slow block (eight times the bound for outputs eight times the
# input); the service kept a few buffers the size of the largest reply
# it had read, for its whole life; a submit from a callback that step ran
# left the descriptor quiet (0.4 s a chained request); pending counted the
# callback running; a fork in a callback that shutdown ran had the child
# run the other callbacks again; a reply's STORABLE_thaw in the parent
# that forked (exec failed, die) had the child read the parent's replies
# on; a request that crashed once, alone, after its batch's worker was
# ended by another, was taken for that one's culprit and failed with
# retries left; with max_requests, a batch sent back after its worker
# ended fit no worker's remaining requests, and nothing moved again (wait
# for ever); map sent its plain requests as a submit callback, run during
# map, had changed them; map, submit, wait and step left the caller's $@
# empty; shutdown overstayed its timeout after a signal whose handler
# returned; a program's closed STDERR had the handlers' prints go into the
# replies; an alarm that died in new left two descriptors open; an alarm
# that died as a call returned left the program's SIGPIPE ignored; an error
# thrown in Perl code that packing ran (a dying alarm, a tied request's
# FETCH) came out of map with a location added, an object stringified; a
# dying alarm inside the wake of a submit left the descriptor readable for
# good (a loop watching it spun); a worker that died idle was charged with
# the next request sent to it, which never reached it; an alarm that died
# as a worker was launched left every signal blocked; map_lines kept every
# block it split (for max_requests, or a retry) for good.
# (Those found with Mojo are in t/772.)
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TestUtil qw(fds spew slurp bounded poll_until file_guard perl_cmd run_to_end tmpdir);
use ServiceTest qw(map_to_string nothing_left);
use WorkerTest qw(readable);
use POSIX ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers;

file_guard(120);
my $W = 'Brindlecove::ProcessPool::Workers';
# 'a' is answered after the submit that sent it has returned: its callback
# runs in the next call, as the tests that use it need
my $a_done = tmpdir() . '/a_done';
my $slow_a = sub {
    return $_[0] unless $_[0] eq 'a';
    select(undef, undef, undef, 0.2);
    spew($a_done, '');
    return $_[0];
};

# Waits (10 s at most) until 'a' is answered, and a little more for its
# reply to be written, so that the next submit's round reads it.
sub reply_in {
    poll_until(10, sub { -e $a_done });
    unlink $a_done;
    select(undef, undef, undef, 0.05);
}
my $fds0 = fds();

sub over_file {
    my ($w, $path, %opt) = @_;
    open my $in, '<:raw', $path or die "$path: $!";
    my @err;
    my ($out, $st) = map_to_string($w, $in, on_error => sub { push @err, "$_[0]: $_[1]" }, %opt);
    return ($out, $st, \@err);
}

# The workers' descriptors that are $path (or it deleted).
sub held_by_workers {
    my ($w, $path) = @_;
    my @held;
    for my $pid ($w->pids) {
        for my $fd (glob "/proc/$pid/fd/*") {
            my $l = readlink($fd) // next;
            push @held, "$pid:$fd" if $l eq $path || $l eq "$path (deleted)";
        }
    }
    return @held;
}

{
    # A file that grows while it is mapped: an unterminated last record is
    # the input's last record; it is never cut off and then continued
    # (two output records glued together, one record counted twice).
    my $path = spew('grow', '');    # named before the workers fork
    my $w = $W->new(workers => 2, handler => sub {
        if ($_[0] eq 'c' || $_[0] eq 'b2' || $_[0] eq '') {
            open my $a, '>>', $path or die "$path: $!";
            print $a $_[0] eq 'c' ? "d\n" : "b3\n";
            close $a;
        }
        return "[$_[0]]";
    });
    $path = spew('grow', "a\nb\nc");
    my ($from_workers, $st) = over_file($w, $path);
    $path = spew('grow', "a\nb\nc");
    my ($from_parent, $pst) = over_file($w, $path, workers_read => 0);
    is($from_workers, $from_parent, 'an unterminated last record, then growth: the same as the parent reads');
    unlike($from_workers, qr/\]\[/, 'no output record glued to the next');
    is($st->{records}, $pst->{records}, 'as many records');

    # growth after a complete record is still mapped (the POD says so)
    $path = spew('grow', "b1\nb2\n");
    my ($grown) = over_file($w, $path);
    is($grown, "[b1]\n[b2]\n[b3]\n", 'growth after a record\'s end is mapped');
    # the last byte a separator alone: an empty record ends there too
    $path = spew('grow', "b1\n\n");
    ($grown) = over_file($w, $path);
    is($grown, "[b1]\n[]\n[b3]\n", 'growth after an empty last record is mapped');
    $w->shutdown;
}

{
    # Once map_lines has returned and the caller closed and removed its
    # input, no worker keeps the file (and its blocks) for ever.
    my $w = $W->new(workers => 2, handler => sub { uc $_[0] });
    my $path = spew('held', join '', map { "line $_\n" } 1 .. 20_000);
    my ($out, $st) = over_file($w, $path);
    ok($st->{bytes_read_by_workers} > 0, 'the workers read the file');
    unlink $path;
    my $gone = poll_until(5, sub { !held_by_workers($w, $path) });
    ok($gone, 'an idle worker lets the mapped file go')
        or diag(join ' ', held_by_workers($w, $path));
    $w->shutdown;
}

{
    # A replacement worker does not inherit the parent's own handle on
    # the file being mapped.
    my $w = $W->new(workers => 1, handler => sub { POSIX::_exit(3) if $_[0] eq 'crash'; $_[0] });
    my $path = spew('inh', "a\nb\ncrash\nc\n");
    open my $in, '<:raw', $path or die;
    my $out = map_to_string($w, $in, on_error => sub {});
    my $others = sub { grep { $_ != fileno($in) } map { m{/fd/(\d+)\z} ? $1 : () } held_by_workers($w, $path) };
    ok(poll_until(5, sub { !$others->() }), 'the replacement holds no descriptor of the run on the file, once idle')
        or diag(join(' ', $others->()) . ", the caller's is " . fileno($in));
    close $in;
    $w->shutdown;
}

{
    # The range a crashed worker held can't be read back by the parent
    # (an I/O error, simulated): map_lines fails, and the slot still gets
    # its replacement worker, so the service keeps answering.
    my $w = $W->new(workers => 1, handler => sub { POSIX::_exit(3) if $_[0] eq 'crash'; $_[0] });
    my $path = spew('eio', "a\nb\ncrash\nc\n");
    my $real = \&Brindlecove::ProcessPool::Workers::Lines::materialize;
    my $ok = do {
        no warnings 'redefine';
        local *Brindlecove::ProcessPool::Workers::Lines::materialize = sub {
            die "can't read input: Input/output error\n" if $_[0]{range};
            goto &$real;
        };
        eval { over_file($w, $path); 1 };
    };
    like($ok ? '' : $@, qr/Input\/output error/, 'map_lines fails with the read error');
    my @r = eval { bounded(10, sub { $w->map(1, 2) }) };
    is_deeply(\@r, [1, 2], 'the service answers afterwards') or diag($@);
    $w->shutdown;
}

{
    # A handler that leaves through next or last: its own record fails;
    # every other record is answered, in its place.
    no warnings 'exiting';
    my $input = join '', map { "r$_\n" } 1 .. 3000;
    $input =~ s/^r1500$/skip/m;
    my $want = join '', map { "R$_\n" } grep { $_ != 1500 } 1 .. 3000;
    for my $how (qw(next last)) {
        for my $timeout (0, 30) {
            my $w = $W->new(workers => 2, timeout => $timeout, handler => $how eq 'next'
                ? sub { next if $_[0] eq 'skip'; uc $_[0] }
                : sub { last if $_[0] eq 'skip'; uc $_[0] });
            my $path = spew('lc', $input);
            my ($out, $st, $err) = eval { bounded(20, sub { over_file($w, $path) }) };
            ok(defined $out && $out eq $want, "$how, timeout $timeout: map_lines gives every other record")
                or diag($@ || length($out) . ' bytes');
            is(scalar(@{ $err || [] }), 1, "$how, timeout $timeout: one failure");
            like($err && $err->[0] // '', qr/^1500: /, "$how, timeout $timeout: record 1500 is the one");
            my @r = eval { bounded(10, sub { $w->map('a', 'skip', 'b') }) };
            like($@, qr/^request 1 failed: left the handler through a loop control \(next, last or redo\)/,
                 "$how, timeout $timeout: map fails the request, saying how");
            @r = eval { bounded(10, sub { $w->map('x', 'y') }) };
            is_deeply(\@r, ['X', 'Y'], "$how, timeout $timeout: the service still answers") or diag($@);
            $w->shutdown;
        }
    }
}

{
    # A worker's replacement can't be started (no process or descriptor
    # to be had, for now).  With another worker left, the service answers
    # on it and fills the slot at a later check; with none left, it fails
    # at once, saying why, instead of waiting for ever.
    my $launch = \&Brindlecove::ProcessPool::Workers::Slot::launch;
    my $failing = sub { die "can't fork: Resource temporarily unavailable\n" };
    my $crash = sub { POSIX::_exit(3) if $_[0] eq 'crash'; "<$_[0]>" };

    my $w = $W->new(workers => 2, retries => 0, handler => $crash);
    {
        no warnings 'redefine';
        local *Brindlecove::ProcessPool::Workers::Slot::launch = $failing;
        my @r = eval { bounded(10, sub { $w->map('crash', 'a') }) };
        like($@, qr/^request 0 failed/, 'two workers: the crashed request fails');
        is(scalar($w->pids), 1, 'its slot stays vacant');
        @r = eval { bounded(10, sub { $w->map('b', 'c') }) };
        is_deeply(\@r, ['<b>', '<c>'], 'the other worker answers') or diag($@);
    }
    ok(poll_until(5, sub { $w->map('d'); $w->pids == 2 }), 'the slot is filled once starting works again');
    is($w->stats->{restarts}, 1, 'counted once, when it was');
    $w->shutdown;

    $w = $W->new(workers => 1, retries => 0, handler => $crash);
    {
        no warnings 'redefine';
        local *Brindlecove::ProcessPool::Workers::Slot::launch = $failing;
        eval { bounded(10, sub { $w->map('crash') }) };
        like($@, qr/^a worker could not be replaced: can't fork: Resource temporarily unavailable at /,
             'one worker: the call fails saying why');
        eval { bounded(10, sub { $w->map('a') }) };
        like($@, qr/^map: a worker could not be replaced: can't fork/, 'and so does the next, at once');
    }
    $w->shutdown;
}

{
    # A reply whose thaw dies in the parent (its class's STORABLE_thaw):
    # that request fails alone; every other callback of its batch runs,
    # once, and map names the request.
    my $parent = $$;
    {
        package Regress::Touchy;
        sub STORABLE_freeze { ('x') }
        sub STORABLE_thaw { die "no thaw here\n" if $$ == $parent; $_[0]{ok} = 1 }
    }
    my $w = $W->new(workers => 1, handler => sub { $_[0] eq 'obj' ? bless({}, 'Regress::Touchy') : "<$_[0]>" });
    $w->map(('warm') x 50);    # requests cheap enough to share a batch
    my %got;
    $w->submit($_, do { my $k = $_; sub { push @{ $got{$k} }, defined $_[1] ? "error: $_[1]" : $_[0] } })
        for qw(a obj b);
    ok(eval { bounded(10, sub { $w->wait }) }, 'wait returns') or diag($@);
    is_deeply(\%got, { a => ['<a>'], b => ['<b>'], obj => ["error: can't be thawed: no thaw here"] },
              'each callback once; the reply that could not be read fails alone')
        or diag(explain(\%got));
    is($w->pending, 0, 'nothing left pending');
    eval { bounded(10, sub { $w->map('x', 'obj', 'y') }) };
    like($@, qr/^request 1 failed: can't be thawed: no thaw here/, 'map names the request');

    # and a request whose thaw dies in the worker fails alone there
    {
        package Regress::WorkerTouchy;
        sub STORABLE_freeze { ('x') }
        sub STORABLE_thaw { die "not in a worker\n" if $$ != $parent; $_[0]{ok} = 1 }
    }
    for my $timeout (0, 5) {    # the native loop, and the worker's own with a clock
        my $w2 = $W->new(workers => 1, timeout => $timeout, handler => sub { ref $_[0] ? 'object' : "<$_[0]>" });
        my @r = eval { bounded(10, sub { $w2->map('a', bless({}, 'Regress::WorkerTouchy'), 'b') }) };
        like($@, qr/^request 1 failed: can't be thawed: not in a worker/,
             "timeout $timeout: a request that a worker cannot thaw fails alone");
        is_deeply([ eval { bounded(10, sub { $w2->map('c', 'd') }) } ], ['<c>', '<d>'], '... the worker answers on');
        $w2->shutdown;
    }
    $w->shutdown;
}

{
    # The file is cut while it is mapped (by a handler, here): the ranges
    # past its new end can't be read, and map_lines fails saying so rather
    # than return a short output as if all was well.
    my $path = spew('cut', '');    # named before the workers fork
    my $w = $W->new(workers => 2, handler => sub { truncate($path, 4) if $_[0] eq 'cut'; $_[0] });
    spew('cut', "cut\n" . join('', map { "r$_\n" } 1 .. 20_000));
    my $ok = eval { bounded(20, sub { over_file($w, $path) }); 1 };
    like($ok ? 'no error' : "$@", qr/^can't read input: the file was cut while it was mapped \(it ends before byte \d+\)/,
         'map_lines fails with a read error');
    # replies of the failed run that were read with the failing one are
    # taken in too: nothing is left pending for ever
    ok(eval { bounded(10, sub { $w->wait }); 1 }, 'wait returns afterwards') or diag($@);
    is($w->pending, 0, 'nothing pending');
    is_deeply([ eval { bounded(10, sub { $w->map('a') }) } ], ['a'], 'the service answers afterwards') or diag($@);
    $w->shutdown;
}

{
    # With a time limit of 1 s: a callback that takes 4 s, then a request
    # of 8 MB (more than a pipe holds, written after that callback).  The
    # worker is never late: it may not be ended, nothing may fail.  (A
    # reader of ppmap's output that stops: t/530_ppmap_controls.t.)
    my $w = $W->new(workers => 1, timeout => 1,
                    handler => sub { Time::HiRes::sleep(0.2) if $_[0] eq 'A' || $_[0] eq 'B';
                         $_[0] eq 'big' ? 'y' x (8 << 20) : length $_[0] });
    $w->map(1);
    my ($pid) = $w->pids;
    my %got;
    $w->submit('A', sub { $got{A} = [@_]; sleep 4 });
    $w->submit('B', sub { $got{B} = [@_] });
    $w->submit('x' x (8 << 20), sub { $got{C} = [@_] });
    bounded(30, sub { $w->wait });
    is_deeply(\%got, { A => [1, undef], B => [1, undef], C => [8 << 20, undef] },
              'a slow callback, then a large request: all answered');
    is_deeply([ $w->pids, $w->stats->{abnormal_exits} ], [ $pid, 0 ], '... by the same worker, never ended');

    # a reply larger than the pipe, read while the worker still writes it
    %got = ();
    $w->submit('A', sub { $got{A} = [@_]; sleep 4 });
    $w->submit('big', sub { $got{big} = [ length($_[0] // ''), $_[1] ] });
    bounded(30, sub { $w->wait });
    is_deeply($got{big}, [8 << 20, undef], 'a slow callback, then a large reply: answered') or diag(explain(\%got));
    is_deeply([ $w->pids, $w->stats->{abnormal_exits} ], [ $pid, 0 ], '... by the same worker, never ended');
    $w->shutdown;

    # a worker that stops taking in its request (stopped here) is late as
    # ever, however large the request
    for my $size (10, 1 << 20) {
        $w = $W->new(workers => 1, timeout => 1, retries => 0, handler => sub { length $_[0] });
        $w->map(1);
        kill STOP => $w->pids;
        my @r;
        $w->submit('x' x $size, sub { @r = @_ });
        ok(eval { bounded(20, sub { $w->wait }); 1 }, "a stopped worker, a request of $size bytes: wait returns")
            or diag($@);
        like($r[1] // '', qr/^timed out after 1 seconds/, '... the request timed out');
        kill CONT => $w->pids;
        $w->shutdown;
    }
}

{
    # A callback exits the program: the callbacks of its batch still to
    # run are called at shutdown with their replies, the rest failed; none
    # is left out.
    my $out = tmpdir() . '/exit_in_callback';
    my $code = <<'CODE';
our %seen;
# (a slow machine runs callbacks while the submits go on: those after the
# exit are never submitted, and owe nothing)
END { my %c; $c{ $seen{$_} }++ for keys %seen; print join(' ', map { "$_=$c{$_}" } sort keys %c), "\n" }
use Brindlecove::ProcessPool::Workers;
my $w = Brindlecove::ProcessPool::Workers->new(workers => 1, handler => sub { $_[0] });
$w->map(1) for 1 .. 50;    # requests known to be fast: big batches
for my $i (1 .. 2000) {
    $seen{$i} = 'never';
    $w->submit($i, sub { $seen{$i} = defined $_[1] ? 'failed' : 'ok'; exit 0 if $i == 2 });
}
$w->wait;
CODE
    my $status = run_to_end([ perl_cmd('-e', $code) ], stdout => $out, limit => 30);
    is($status, 0, 'the program exits as asked');
    unlike(slurp($out), qr/never/, 'every callback was called: ' . slurp($out));
}

{
    # A replacement's init dies while a loop drives the service: what the
    # service owed fails with why, once, and its descriptor goes quiet.
    # Every step croaked while the dead worker's pipe kept the descriptor
    # readable, and no callback ran: the loop spun for ever.
    my $flag = tmpdir() . '/init_fails';
    my $w = $W->new(workers => 1, init => sub { die "resource gone\n" if -e $flag },
        handler => sub {
            if ($_[0] eq 'crash') { spew($flag, ''); POSIX::_exit(9) }
            select(undef, undef, undef, 0.05);
            $_[0];
        });
    my %got;
    my ($steps, @errors) = (0);
    # (asked first: a broken service croaks on fileno too)
    my $rin = '';
    vec($rin, $w->fileno, 1) = 1;
    # (on a slow perl a submit may be the call that finds the service
    # broken: it croaks then, its request failed too; and a submit made
    # once it is broken is refused, its request never queued)
    my $why = 'init died in a worker: resource gone';
    my %refused;
    for my $r ('crash', 2, 3) {
        next if eval { $w->submit($r, sub { $got{$r} = $_[1] }); 1 };
        if ($@ =~ /^submit: \Q$why\E/) { $refused{$r} = 1 } else { push @errors, $@ }
    }
    bounded(20, sub {
        while ($w->pending && $steps < 200) {
            # (a loop's timer goes on whatever next_check says)
            select(my $r = $rin, undef, undef, eval { $w->next_check } // 0.05);
            $steps++;
            eval { $w->step; 1 } or push @errors, $@;
        }
    });
    is_deeply([ map { $refused{$_} ? $why : $got{$_} } 2, 3 ], [ $why, $why ],
              'a broken service fails what it owes, saying why');
    ok(!grep({ $refused{$_} && exists $got{$_} } 2, 3), 'and never calls back a request it refused');
    ok(defined $got{crash}, 'the request that ended the worker fails too');
    is(scalar(grep { /^\Q$why\E/ } @errors), 1, 'the call that found it croaks once') or diag(explain(\@errors));
    is($w->pending, 0, 'nothing is left pending');
    is(select(my $r = $rin, undef, undef, 0.2), 0, 'its descriptor is quiet');
    like(eval { $w->step; 1 } ? '' : $@, qr/^step: \Q$why\E/, 'a later step still croaks');
    $w->shutdown;

    # the same found by a submit: it croaks (its request failed too), and
    # does not raise the descriptor again
    $w = $W->new(workers => 1, init => sub { die "resource gone\n" }, handler => sub { $_[0] });
    $rin = '';
    vec($rin, $w->fileno, 1) = 1;
    select(undef, undef, undef, 0.3);    # init's death is there to be read
    my $got = 'not called';
    like(eval { $w->submit('x', sub { $got = $_[1] }); 1 } ? '' : $@, qr/^\Q$why\E/,
         'a submit that finds the service broken croaks');
    is($got, $why, 'and its request fails with why');
    is(select($r = $rin, undef, undef, 0.2), 0, 'the descriptor stays quiet');
    $w->shutdown;
}

{
    # A callback forks, and the child leaves it (its exec failed, or it
    # just returns): the child leaves the service's call at once.  It went
    # on with the parent's round, on the parent's pipes: the parent lost
    # replies and died with "reply N answers no request".
    for my $case ([ 'dies', sub { die "exec failed\n" }, qr/^exec failed$/ ],
                  [ 'returns', sub { 1 }, qr/^a callback of the service returned in a child it forked/ ]) {
        my ($name, $in_child, $want) = @$case;
        my $w = $W->new(workers => 2, handler => sub { select(undef, undef, undef, 0.01 * ($_[0] % 3)); "r$_[0]" });
        my ($parent, %got, $kid) = ($$);
        for my $n (1 .. 40) {
            $w->submit($n, sub {
                $got{$n} = defined $_[1] ? "E:$_[1]" : $_[0];
                return unless $n == 5 && !defined $kid;
                $kid = fork;
                die "fork: $!" unless defined $kid;
                $in_child->() unless $kid;
            });
        }
        my $err = eval { bounded(30, sub { $w->wait }); '' } // $@;
        POSIX::_exit($err =~ $want ? 0 : 1) if $$ != $parent;
        is(waitpid($kid, 0) == $kid && $?, 0, "a child that $name leaves the service's call with its own error");
        is($err, '', "the parent's wait returns");
        is_deeply(\%got, { map { ($_ => "r$_") } 1 .. 40 }, "the parent has every reply ($name)");
        $w->shutdown;
    }

    # the callback run inside a submit: the child's submit dies, and the
    # parent's descriptor is not raised by it (the parent's loop spun)
    my $w = $W->new(workers => 1, handler => $slow_a);
    my ($parent, $kid) = ($$);
    $w->submit('a', sub { $kid = fork; die "fork: $!" unless defined $kid; die "exec failed\n" unless $kid });
    my $rin = '';
    vec($rin, $w->fileno, 1) = 1;
    reply_in($w);    # a's reply is in: the next submit takes it
    my $err = eval { $w->submit('b', sub {}); '' } // $@;
    POSIX::_exit($err eq "exec failed\n" ? 0 : 1) if $$ != $parent;
    is(waitpid($kid, 0) == $kid && $?, 0, "the child's submit dies with the child's error");
    is($err, '', "the parent's submit returns");
    bounded(10, sub { $w->wait });
    is(select(my $r = $rin, undef, undef, 0.2), 0, "the parent's descriptor is quiet once all is answered");
    $w->shutdown;
}

{
    # A submit that runs another request's callback, which dies, queued
    # its own request and croaked all the same: a caller told it failed
    # submitted it again (it ran twice), and submit_p lost its promise.
    # The error is the next call's.
    my $w = $W->new(workers => 1, handler => $slow_a);
    my @got;
    $w->submit('a', sub { die "callback of a\n" });
    my $rin = '';
    vec($rin, $w->fileno, 1) = 1;
    reply_in($w);    # a's reply is in: the next submit takes it
    ok(eval { $w->submit('b', sub { push @got, @_ }); 1 }, 'submit returns, its request queued') or diag($@);
    is(eval { $w->wait; 1 } ? '' : $@, "callback of a\n", 'the next call raises the callback error');
    bounded(10, sub { $w->wait });
    is_deeply(\@got, [ 'b', undef ], 'the request is answered, once');
    $w->shutdown;

    # nor does shutdown drop the error of a callback it runs
    $w = $W->new(workers => 1, handler => sub { sleep 5; $_[0] });
    my @failed;
    $w->submit($_, sub { push @failed, $_[1]; die "callback failed\n" if @failed == 1 }) for 1 .. 2;
    is(eval { $w->shutdown(timeout => 0); 1 } ? '' : $@, "callback failed\n", 'shutdown dies with a callback error');
    is_deeply(\@failed, [ ('the service was shut down before answering') x 2 ], 'after every callback ran');
    ok(!$w->pids, 'and every worker is gone');

    # an error a submit held is raised by shutdown when no call came after
    # it; a service aborted in a submit's round makes it croak
    for my $case ([ 'held error', sub { die "callback of a\n" }, 'shutdown', qr/^callback of a$/ ],
                  [ 'abort', sub { $w->abort }, 'submit', qr/^the service was shut down/ ]) {
        my ($name, $cb, $which, $want) = @$case;
        $w = $W->new(workers => 1, handler => $slow_a);
        $w->submit('a', $cb);
        my $rin = '';
        vec($rin, $w->fileno, 1) = 1;
        reply_in($w);
        my %err = (submit => eval { $w->submit('b', sub {}); '' } // $@);
        $err{shutdown} = eval { $w->shutdown; '' } // $@;
        like($err{$which}, $want, "$name: $which raises it");
    }
}

{
    # The usual timeout around a call, an alarm whose handler dies, and
    # the service used again: a die in the middle of a round left a batch
    # sent and not recorded, or a reply taken and not delivered (callbacks
    # lost, "reply N answers no request", a later wait or map hanging).
    # Signals are let through only where a die leaves all consistent.
    my $w = $W->new(workers => 3, handler => sub { my $x = 0; $x += $_ for 1 .. 300 + $_[0] % 700; $_[0] });
    my (%seen, @errors, $n);
    for my $round (1 .. 40) {
        $w->submit(++$n, do { my $i = $n; sub { $seen{$i}++ } }) for 1 .. 50;
        for (1 .. 20) {
            my $ok = eval {
                # not inside a callback (this file's code): a die there is
                # that callback's own, cut short where it was
                local $SIG{ALRM} = sub { die "timeout\n" if (caller 0)[1] ne __FILE__ };
                Time::HiRes::ualarm(200 + int rand 3000);
                $w->wait;
                Time::HiRes::ualarm(0);
                1;
            };
            Time::HiRes::ualarm(0);
            last if $ok;
            push @errors, $@ unless $@ eq "timeout\n";
        }
    }
    bounded(20, sub { $w->wait });
    is_deeply(\@errors, [], 'wait interrupted by a dying alarm: only the alarm\'s error comes out');
    is_deeply([ grep { ($seen{$_} || 0) != 1 } 1 .. $n ], [], "each of $n callbacks ran once");
    is($w->pending, 0, 'nothing left pending');

    my ($good, @bad) = (0);
    for my $round (1 .. 60) {
        my @in = map { $round * 1000 + $_ } 1 .. 200;
        my @r = eval {
            local $SIG{ALRM} = sub { die "timeout\n" };
            Time::HiRes::ualarm(200 + int rand 20000);
            my @r = $w->map(@in);
            Time::HiRes::ualarm(0);
            @r;
        };
        Time::HiRes::ualarm(0);
        if (@r) { "@r" eq "@in" ? $good++ : push @bad, "round $round: wrong results" }
        elsif ($@ ne "timeout\n") { push @bad, "round $round: $@" }
    }
    is_deeply(\@bad, [], "map interrupted by a dying alarm: $good complete ones right, no other error");

    # an alarm whose handler dies, landing anywhere in submit and step: the
    # program's signal mask is never left blocked (a handler that ran just
    # after the service blocked signals, and died, left all of them
    # blocked for good).  One alarm a round, at a random point: a periodic
    # one as fast makes perl croak from its own C signal handler when 120
    # signals come with no statement run between them (a slow run, under
    # a sanitizer), and that leaves SIGALRM blocked, perl's doing.
    # Nor is its SIGPIPE left ignored: perl runs a pending handler inside
    # its own %SIG assignment, before it installs the disposition, and the
    # service's local $SIG{PIPE} restored just as a handler died left the
    # program's SIGPIPE ignored for good (after 24 to 1,721 rounds).
    my $sigblk = sub { open my $f, '<', '/proc/self/status' or return ''; (map { /^SigBlk:\s*(\S+)/ ? $1 : () } <$f>)[0] };
    my $sigpipe = sub {
        my $act = POSIX::SigAction->new;
        POSIX::sigaction(POSIX::SIGPIPE(), undef, $act);
        return ($SIG{PIPE} // 'undef') . ', disposition ' . $act->handler;
    };
    my $mask0 = $sigblk->();
    my $pipe0 = $sigpipe->();
    our $ticking = 0;
    my ($dies, $left, $iter, $pipe_left) = (0, '', 0, '');
    {
        local $SIG{ALRM} = sub { die "tick\n" if $ticking };
        my $end = Time::HiRes::time() + 2;
        while (Time::HiRes::time() < $end) {
            $iter++;
            Time::HiRes::ualarm(1 + int rand 200);
            eval { local $ticking = 1; $w->submit($iter, sub {}); $w->step; 1 } or $dies++;
            Time::HiRes::ualarm(0);
            my ($now, $pipe) = ($sigblk->(), $sigpipe->());
            next if $now eq $mask0 && $pipe eq $pipe0;
            ($left, $pipe_left) = ($now eq $mask0 ? '' : $now, $pipe eq $pipe0 ? '' : $pipe);
            last;
        }
        Time::HiRes::ualarm(0);
    }
    is($left, '', "after $dies of $iter calls died in the alarm, the signal mask is the program's");
    is($pipe_left, '', '... and so is its SIGPIPE');
    bounded(20, sub { $w->wait });
    is_deeply([ bounded(10, sub { $w->map(1 .. 10) }) ], [ 1 .. 10 ], 'and the service answers after');
    $w->shutdown;
}

{
    # An alarm that dies while shutdown gives busy workers their time: they
    # were left behind for good (zombies, their descriptors open), and a
    # second shutdown or abort did nothing.
    my $before = fds();
    my $w = $W->new(workers => 2, handler => sub { sleep 3; $_[0] });
    $w->submit($_, sub {}) for 1 .. 2;
    select(undef, undef, undef, 0.3);
    my @pids = $w->pids;
    my $err = eval {
        local $SIG{ALRM} = sub { die "alarm\n" };
        Time::HiRes::alarm(0.3);
        $w->shutdown;
        1;
    } ? '' : $@;
    Time::HiRes::alarm(0);
    is($err, "alarm\n", 'shutdown dies with the alarm');
    ok(!grep({ kill 0, $_ } @pids), 'its workers are gone, reaped');
    is(fds(), $before, 'and its descriptors closed');

    # the parent's own handlers do not run in the workers: a SIGHUP to the
    # process group ran the parent's, and its END blocks, in each worker
    my $ran = tmpdir() . '/handler_ran';
    local $SIG{HUP} = sub { spew($ran, "$$\n") };
    $w = $W->new(workers => 2, handler => sub { $_[0] });
    $w->map(1, 2);    # past their start
    @pids = $w->pids;
    kill 'HUP', @pids;
    ok(poll_until(5, sub { !grep { kill 0, $_ } @pids }) || !grep({ !Brindlecove::ProcessPool::Workers::Slot::gone($_) } @pids),
       'a worker given SIGHUP ends by it');
    ok(!-e $ran, 'without the parent\'s handler');
    is_deeply([ bounded(10, sub { $w->map(1 .. 4) }) ], [ 1 .. 4 ], 'and is replaced');

    # a program that ignores SIGINT (a script's background job) has
    # workers that ignore it too: a ^C to the process group ended them
    {
        local $SIG{INT} = 'IGNORE';
        $w = $W->new(workers => 2, handler => sub { Time::HiRes::sleep(0.2); $$ });
        my @before = $w->pids;
        my @answered;
        $w->submit($_, sub { push @answered, $_[0] }) for 1 .. 2;
        Time::HiRes::sleep(0.1);    # both requests running
        kill 'INT', @before;
        bounded(10, sub { $w->wait });
        is_deeply([ sort @answered ], [ sort @before ], 'SIGINT ignored by the program: its workers answer through it');
        is_deeply([ sort { $a <=> $b } $w->pids ], [ sort { $a <=> $b } @before ], 'and are not replaced');
        $w->shutdown;
    }

    # stopped workers cost shutdown one second, not one each
    $w = $W->new(workers => 3, handler => sub { $_[0] });
    kill 'STOP', $w->pids;
    my $t0 = Time::HiRes::time();
    $w->shutdown(timeout => 0);
    cmp_ok(Time::HiRes::time() - $t0, '<', 2.5, 'shutdown of three stopped workers takes about a second');
}

{
    # A handler forks, and the child comes back from it (its exec failed
    # and it died, or it returned): the child ends with its error, as a
    # plain perl child would, and never answers in the worker's place.  It
    # caught its die as the worker would, went on answering the rest of
    # the batch, and its replies on the worker's pipe were taken for the
    # worker's: wrong results, or "reply N answers no request".  Through
    # the native loop (no time limit) and the Perl one (a time limit: there
    # a child that returns leaves at once, or it would send the worker's
    # progress and time-out frames), and in init.
    my $dir = tmpdir();
    open my $save, '>&', \*STDERR or die;
    my %child = (
        dies    => sub { $! = 0; die "child of $_[0]\n" },
        returns => sub { return "child of $_[0]" },
    );
    my (@results, %said);
    for my $name (sort keys %child) {
        for my $timeout (0, 30) {
            open STDERR, '>', "$dir/$name.$timeout" or die;
            my $w = $W->new(workers => 2, timeout => $timeout, handler => sub {
                my $pid = fork // die "fork: $!";
                return $child{$name}->($_[0]) unless $pid;
                waitpid($pid, 0);
                return "$_[0]:" . ($? >> 8);
            });
            push @results, [ "$name, time limit $timeout", [ $w->map(1 .. 20) ] ];
            $w->shutdown;
            open STDERR, '>&', $save or die;
            $said{"$name.$timeout"} = slurp("$dir/$name.$timeout");
        }
    }
    open STDERR, '>', "$dir/init" or die;
    my $w = $W->new(workers => 1, init => sub { fork // die; $$ }, handler => sub { "ok $_[0]" });
    push @results, [ 'init', [ $w->map(1 .. 3) ] ];
    $w->shutdown;
    open STDERR, '>&', $save or die;
    like(slurp("$dir/init"), qr/\A(?:a handler of the service returned in a child it forked .*\n)\z/,
         'a child of init that returned said what it did');
    for (@results) {
        my ($name, $got) = @$_;
        my $init = $name eq 'init';
        is_deeply($got, [ map { $init ? "ok $_" : "$_:255" } $init ? 1 .. 3 : 1 .. 20 ],
                  "a handler's child, back from it: the replies are the worker's ($name)");
    }
    my $returned = qr/^a handler of the service returned in a child it forked \(process \d+\): the child must exit or exec$/m;
    for my $t (0, 30) {
        is(scalar(() = $said{"dies.$t"} =~ /^child of \d+$/mg), 20,
           "time limit $t: each child that died said why, once");
        my $n = () = $said{"returns.$t"} =~ /$returned/g;
        # (without a time limit, a child that returns is told after its
        # batch, having answered the rest of it for nothing, and forked
        # again, as a plain perl's child would go on)
        ok($t ? $n == 20 : $n >= 20, "time limit $t: each child that returned said what it did"
           . ($t ? ', at once' : '')) or diag("$n times");
    }
}

{
    # The health check read /proc/PID/stat with the caller's $/: with \10
    # the line was cut before the state, every busy worker looked gone,
    # and was killed with its request.  And it took the state after the
    # first ")" of the line, which a $0 may hold too.
    for my $case ([ '$/ = \\10', sub { }, sub { $/ = \10 } ],
                  [ 'a worker named "x) Z (y"', sub { $0 = 'x) Z (y' }, sub { } ]) {
        my ($name, $init, $set) = @$case;
        my $w = $W->new(workers => 2, init => $init,
                        handler => sub { select(undef, undef, undef, $_[0]); "<$_[0]>" });
        my @got = do { local $/ = $/; $set->(); eval { $w->map(1.2, 1.2, 0.1) } };
        is("@got", '<1.2> <1.2> <0.1>', "$name: requests longer than a health check are answered")
            or diag($@);
        is($w->stats->{abnormal_exits}, 0, "$name: no worker was killed");
        $w->shutdown;
    }

    # map_lines onto a handle without a descriptor (print): the output
    # alone, without the caller's $\ after each piece (perl -l)
    my $w = $W->new(workers => 2, handler => sub { "<$_[0]>" });
    open my $in, '<', \"one\ntwo\nthree\n" or die;
    open my $out, '>', \(my $got = '') or die;
    { local $\ = "!\n"; $w->map_lines($in, $out) }
    close $out;
    is($got, "<one>\n<two>\n<three>\n", 'map_lines: the caller\'s $\\ is not printed with the output');
    $w->shutdown;
}

{
    # A signal whose handler returns, landing while a call waits for
    # replies: the wait goes on.  select, called in a list, gave the time
    # left too, which took errno's place: the interrupted wait died with
    # "select failed: ".
    my $w = $W->new(workers => 1, handler => sub { select(undef, undef, undef, $_[0]); $_[0] });
    my $signals = 0;
    local $SIG{USR1} = sub { $signals++ };
    my $parent = $$;
    my $pid = fork // die "fork: $!";
    unless ($pid) {
        for (1 .. 5) { select(undef, undef, undef, 0.1); kill 'USR1', $parent }
        POSIX::_exit(0);
    }
    my @got = eval { bounded(30, sub { $w->map(0.8) }) };
    waitpid($pid, 0);
    is("@got", '0.8', 'signals while map waits: it goes on waiting') or diag($@);
    cmp_ok($signals, '>=', 1, '... and the handler ran');
    $w->shutdown;
}

{
    # A slow first record, and outputs eight times their records: while it
    # runs, the others are mapped only until their outputs and the input
    # in flight reach the bound (32 MB), not until 32 MB of input (256 MB
    # of output) is held.  The slow record fails saying how many were
    # mapped meanwhile (a byte each in a file).
    my $count = tmpdir() . '/mapped';
    my $cfh;
    my $w = $W->new(workers => 2,
        init => sub { open($cfh, '>>', $count) or die "$count: $!" },
        handler => sub {
            if ($_[0] eq 'SLOW') { sleep 2; die "mapped meanwhile: " . (-s $count) . "\n" }
            syswrite($cfh, 'x');
            return $_[0] x 8;
        });
    my $input = "SLOW\n" . ('r' x 99 . "\n") x 80_000;    # 8 MB in, 64 MB out
    open my $in, '<', \$input or die;
    open my $out, '>', '/dev/null' or die;
    my @errors;
    $w->map_lines($in, $out, on_error => sub { push @errors, $_[1] });
    my ($meanwhile) = "@errors" =~ /mapped meanwhile: (\d+)/;
    ok(defined $meanwhile && $meanwhile < 60_000,
       'outputs waiting behind a slow record count in the bound: reading stopped')
        or diag("@errors");
    $w->shutdown;
}

SKIP: {
    # Buffers are kept for the next replies, but not one that held a
    # large reply: 100 MB read once stayed 100 MB of the parent's memory
    # after the reply was dropped, and four 60 MB replies 180 MB.
    skip 'VmRSS under ASan or valgrind, which hold freed blocks back', 2
        if $ENV{PROCPOOL_SANITIZED} || $ENV{PROCPOOL_VALGRIND};
    my $w = $W->new(workers => 2, handler => sub { 'x' x $_[0] });
    $w->map(1 .. 100);
    my $rss0 = TestUtil::status_kb('VmRSS');
    { my ($big) = $w->map(100_000_000); undef $big }    # (a lexical keeps its buffer)
    cmp_ok(TestUtil::status_kb('VmRSS') - $rss0, '<', 20_000, 'a 100 MB reply, dropped: its memory goes too');
    my $called = 0;
    $w->submit(60_000_000, sub { $called++ }) for 1 .. 4;
    $w->wait;
    $w->map(1 .. 200);
    cmp_ok(TestUtil::status_kb('VmRSS') - $rss0, '<', 20_000, 'four 60 MB replies through submit: the same');
    $w->shutdown;
}

# A submit from a callback that step runs: step returns with the
# descriptor readable, for the loop to hand the request out; it stayed
# quiet until next_check, 0.4 s a request chained this way.  Inside the
# only callback, nothing is pending.
{
    # (0 takes a while: its reply comes after submit has returned)
    my $w = $W->new(workers => 1, handler => sub { select(undef, undef, undef, 0.1) if !$_[0]; $_[0] + 1 });
    $w->map(1);
    my $rin = '';
    vec($rin, $w->fileno, 1) = 1;
    my ($inside, $chained);
    $w->submit(0, sub { $inside = $w->pending; $w->submit(1, sub { $chained = $_[0] }) });
    poll_until(10, sub { select(my $r = $rin, undef, undef, 0.05) });
    is($w->step, 1, 'step runs the callback, which submits');
    is($inside, 0, 'the callback running is not pending');
    ok(select(my $r = $rin, undef, undef, 1), 'the descriptor is readable for the new request');
    poll_until(10, sub { select(my $r = $rin, undef, undef, 0.05); !$w->step });
    is($chained, 2, 'which the loop then hands out');
    $w->shutdown;
}

# A fork in a callback that shutdown runs: the child leaves shutdown at
# once; it ran the other callbacks again first.
{
    my $log = tmpdir() . '/shutdown_fork';
    my $w = $W->new(workers => 1, handler => sub { sleep 5; $_[0] });
    my $parent = $$;
    my $child;
    for my $i (1 .. 3) {
        $w->submit($i, sub {
            open my $fh, '>>', $log or die; print {$fh} "$$ $i\n"; close $fh;
            $child = fork // die "fork: $!" if $i == 1;
        });
    }
    my $ok = eval { $w->shutdown(timeout => 0.5); 1 };
    if ($$ != $parent) {
        open my $fh, '>>', $log or die; print {$fh} "$$ left: " . ($ok ? 'ok' : 'died') . "\n"; close $fh;
        POSIX::_exit(0);
    }
    waitpid($child, 0);
    my @lines = split /\n/, slurp($log);
    is_deeply([ grep { /^$parent / } @lines ], [ map { "$parent $_" } 1 .. 3 ], 'the parent runs each callback once');
    is_deeply([ grep { !/^$parent / } @lines ], [ "$child left: died" ], 'the child, back in shutdown, leaves it');
}

# A reply's STORABLE_thaw runs in the parent, in map: one that forks, its
# exec failing, has the child back in map (its die is the reply's "can't
# be thawed").  The child leaves map at once; it read the parent's
# replies on, and the parent's map died with "answers no request".
{
    package ForksOnThaw {
        sub STORABLE_freeze { ('x') }
        sub STORABLE_thaw {
            return if $main::in_worker;
            my $pid = fork // die "fork: $!";
            return push @main::thaw_kids, $pid if $pid;
            { no warnings 'exec'; exec('/nonexistent/helper') }
            die "exec failed: $!\n";
        }
    }
    our ($in_worker, @thaw_kids);
    my $log = tmpdir() . '/thaw_fork';
    my $parent = $$;
    my $w = $W->new(workers => 1, init => sub { $in_worker = 1 },
        handler => sub { select(undef, undef, undef, 0.02); $_[0] eq 'obj' ? bless({}, 'ForksOnThaw') : "r$_[0]" });
    my @r = eval { $w->map('obj', 1 .. 20) };
    if ($$ != $parent) {
        open my $fh, '>>', $log or die; print {$fh} $@; close $fh;
        POSIX::_exit(0);
    }
    waitpid($_, 0) for @thaw_kids;
    is(scalar(@r), 21, 'a thaw hook forked: the parent gets every reply');
    is_deeply([ @r[1, 20] ], [ 'r1', 'r20' ], '... its own');
    like(slurp($log), qr/^Perl code the service ran for a request or a reply \(a tie, a Storable hook\) returned in a child it forked \(process \d+\): the child must exit or exec at /,
         'the child left map at once');
    is_deeply([ $w->map(1, 2) ], [ 'r1', 'r2' ], 'the service goes on');
    $w->shutdown;
}

# Two requests of one batch end workers: 'crash' every time, 'once' the
# first time it runs.  Which of a batch ended its worker is not known, so
# each is charged for the workers it ended alone: 'once', which ended
# one, is retried (retries 1) and answered.
{
    my $flag = tmpdir() . '/crashed_once';
    my $w = $W->new(workers => 1, retries => 1, handler => sub {
        POSIX::_exit(7) if $_[0] eq 'crash';
        if ($_[0] eq 'once' && !-e $flag) { spew($flag, ''); POSIX::_exit(7) }
        "ok:$_[0]";
    });
    $w->map(1 .. 5000);    # batches of many
    my %got;
    $w->submit($_, do { my $r = $_; sub { $got{$r} = defined $_[1] ? "error: $_[1]" : $_[0] } })
        for 1 .. 50, 'crash', 'once', 51 .. 100;
    $w->wait;
    is($got{once}, 'ok:once', 'a request that ended one worker is retried and answered');
    like($got{crash}, qr/^error: request ended its worker 2 times /, 'the one that ends every worker fails');
    is(scalar(grep { ($got{$_} // '') eq "ok:$_" } 1 .. 100), 100, 'the others are answered');
    $w->shutdown;
}

# max_requests: two workers end at once, each running a request that ends
# its worker the first time only, with a batch of several queued behind
# each.  The replacements take the retried requests first, so neither has
# room left for a whole batch: it is cut to fit.  It waited for ever.
{
    my $dir = tmpdir();
    my $w = $W->new(workers => 2, max_requests => 4, retries => 2, handler => sub {
        my ($r) = @_;
        if ($r =~ /^crash/) {
            Time::HiRes::sleep(0.001) until -e "$dir/go";
            if (!-e "$dir/$r") { spew("$dir/$r", ''); POSIX::_exit(7) }
        }
        return $r;
    });
    $w->map(1 .. 8);    # batches of several from now on
    Time::HiRes::sleep(0.5);
    $w->step;
    my %got;
    my $cb = sub { $got{ $_[0] // $_[1] }++ };
    $w->submit('crash1', $cb);
    $w->step;
    $w->submit('crash2', $cb);
    $w->step;
    $w->submit($_, $cb) for 'a' .. 'l';
    $w->step;
    spew("$dir/go", '');
    Time::HiRes::sleep(0.5);
    my $end = Time::HiRes::time() + 20;
    while ($w->pending && Time::HiRes::time() < $end) { $w->step; Time::HiRes::sleep(0.01) }
    is($w->pending, 0, 'max_requests, workers ended with batches queued: everything is answered');
    is(scalar(keys %got), 14, '... each request once');
    $w->shutdown;
}

# map copies its requests at the call when a submit callback may still
# run during it: plain strings were read from map's @_ (the caller's own
# variables) batch by batch, and a callback that changed them changed
# what the workers were sent.
{
    # (the trigger answered once map has begun)
    my $w = $W->new(workers => 1, handler => sub { Time::HiRes::sleep(0.2) if $_[0] eq 'trigger'; $_[0] });
    my @reqs = map { "m$_" } 1 .. 2000;
    $w->submit('trigger', sub { $_ = 'CHANGED' for @reqs });
    my @r = $w->map(@reqs);
    is_deeply(\@r, [ map { "m$_" } 1 .. 2000 ], 'map: requests as they were at the call');
    $w->shutdown;
}

# The caller's $@ is kept by every call that succeeds.
{
    my $w = $W->new(workers => 1, handler => sub { "r$_[0]" });
    open my $in, '<', \"x\n" or die;
    my $text = '';
    open my $out, '>', \$text or die;
    my @calls = (
        [ map       => sub { $w->map('a') } ],
        [ submit    => sub { $w->submit('a', sub {}) } ],
        [ wait      => sub { $w->wait } ],
        [ step      => sub { $w->step } ],
        [ map_lines => sub { $w->map_lines($in, $out) } ],
    );
    my @changed;
    for my $call (@calls) {
        eval { die "earlier\n" };
        $call->[1]->();
        push @changed, "$call->[0]: '$@'" unless $@ eq "earlier\n";
    }
    is_deeply(\@changed, [], 'each call leaves $@ as it was');
    ok(!eval { $w->map('x', 'y'); $w->submit(); 1 } && $@ =~ /^submit needs a request/, 'a croak is still in $@');
    $w->shutdown;
}

# A submit past the queue's bound: its request was queued, then the rounds
# that waited for room raised another callback's error from it, so a
# caller that retried a failed submit sent its request twice.  The error
# is the next call's, which then queues nothing.
{
    my $w = $W->new(workers => 2, handler => sub { sleep 1 if $_[0] eq 'slow'; $_[0] });
    my (%called, $died, $cb);
    $cb = sub {
        $called{ $_[0] // "error: $_[1]" }++;
        return unless ($_[0] // '') eq 'slow' && !$died++;
        # (queued from a callback: past the bound, for the rounds to go on)
        $w->submit("follow-up $_", $cb) for 1 .. 1000;
        die "callback of the slow one died\n";
    };
    $w->submit('slow', $cb) for 1 .. 2;
    my ($failed, $err);
    for my $i (1 .. 6 * 65536) {
        next if eval { $w->submit($i, $cb); 1 };
        ($failed, $err) = ($i, $@);
        last;
    }
    $w->wait;
    like($err // '', qr/^callback of the slow one died/, 'a submit past the bound raises the callback\'s error');
    ok(defined $failed && !$called{$failed}, '... and its own request was not queued');
    is_deeply([ grep { $called{$_} != ($_ eq 'slow' ? 2 : 1) } keys %called ], [], 'every request queued is answered once');
    $w->shutdown;
}

# A signal whose handler returns, during shutdown's wait: select ended
# early with its sets unchanged, and shutdown read a busy worker's pipe
# as if it were ready, waiting for its request to end (20 s here) past
# the timeout it was given.
{
    my $w = $W->new(workers => 1, handler => sub { sleep $_[0]; $_[0] });
    $w->submit(20, sub { });
    Time::HiRes::sleep(0.3);
    $w->step;
    my $parent = $$;
    my $kid = fork // die "fork: $!";
    if (!$kid) { Time::HiRes::sleep(0.3); kill 'USR1', $parent; POSIX::_exit(0) }
    local $SIG{USR1} = sub { };
    my $t0 = Time::HiRes::time();
    eval { $w->shutdown(timeout => 1) };
    my $took = Time::HiRes::time() - $t0;
    waitpid $kid, 0;
    cmp_ok($took, '<', 8, 'shutdown keeps its bound across a signal whose handler returns');
}

# A program that closed STDERR before new: the workers' STDOUT stayed on
# the reply pipe, and a handler's print went into the replies (map waited
# for ever).  Run in a child of its own, whose STDERR can go.
{
    pipe(my $r, my $wr) or die "pipe: $!";
    my $kid = fork // die "fork: $!";
    if (!$kid) {
        close $r;
        close STDERR;
        my $w = $W->new(workers => 1, handler => sub { print "debug $_[0]\n"; system('echo', 'also'); "r$_[0]" });
        local $SIG{ALRM} = sub { print {$wr} "map waited\n"; close $wr; POSIX::_exit(1) };
        alarm 20;
        my @r = $w->map(1 .. 3);
        alarm 0;
        print {$wr} "@r\n";
        close $wr;
        $w->shutdown;
        POSIX::_exit(0);
    }
    close $wr;
    my $got = <$r>;
    waitpid $kid, 0;
    is($got, "r1 r2 r3\n", 'STDERR closed before new: what a handler prints goes nowhere, not into the replies');
}

# An alarm that died while new made the service's descriptor left the
# epoll descriptor and the eventfd open.
{
    my $before = fds();
    my $cut = 0;
    for (1 .. 300) {
        my $w = eval {
            local $SIG{ALRM} = sub { die "timeout\n" };
            Time::HiRes::ualarm(1 + int rand 400);
            my $w = $W->new(workers => 1, handler => sub { $_[0] });
            Time::HiRes::ualarm(0);
            $w;
        };
        Time::HiRes::ualarm(0);
        $cut++ unless $w;
        $w->shutdown if $w;
    }
    is(fds(), $before, "new cut by an alarm that died ($cut times): no descriptor left");
}

# An alarm whose signal came just before a worker's launch held signals
# off, and whose handler died just after, left every signal blocked for
# good (4 in 1,500 dying alarms around new): the mask was restored only
# after the block.  The signal is made to come just then: the block is
# wrapped to raise it first.
{
    my $real = \&POSIX::sigprocmask;
    my $arm = 0;
    for my $how (qw(new map)) {
        my $w = $how eq 'map' ? $W->new(workers => 1, handler => sub { $_[0] }) : undef;
        if ($w) {
            $w->map(1);    # past its init
            # a worker to replace: the launch is in map's round
            kill 'KILL', $w->pids;
            poll_until(5, sub { slurp('/proc/' . ($w->pids)[0] . '/stat') !~ /^\d+ \(.*\) [^Z]/s });
        }
        my $e;
        {
            no warnings 'redefine';
            local *POSIX::sigprocmask = sub {
                return $real->(@_) unless $arm && $_[0] == POSIX::SIG_BLOCK() && (caller)[0] =~ /::Slot\z/;
                # the signal comes in a wait (kill would run the handler at
                # once), then the block, all in one statement: perl runs the
                # handler at the next statement (or test), after the block
                return (Time::HiRes::ualarm(100), select(undef, undef, undef, 0.05), $real->(@_))[2];
            };
            $arm = 1;
            eval {
                local $SIG{ALRM} = sub { $arm = 0; die "timeout\n" };
                $how eq 'new' ? $W->new(workers => 1, handler => sub { $_[0] }) : $w->map(1 .. 3);
            };
            $e = $@;
            $arm = 0;
        }
        my $now = POSIX::SigSet->new;
        $real->(POSIX::SIG_BLOCK(), POSIX::SigSet->new, $now);
        my @held = grep { $now->ismember($_) } 1 .. 64;
        is("@held", '', "an alarm that died as a worker was launched ($how, $e): no signal left blocked");
        # (for the tests after, whatever happened)
        $real->(POSIX::SIG_SETMASK(), POSIX::SigSet->new);
        $w->shutdown if $w;
    }
}

# An error thrown while map packed its requests (in Perl code packing ran:
# a signal handler, a tied request's FETCH) came out of map as a string with
# the call's location added: an exception object was stringified, and
# "timeout\n" compared unequal.  Packing's own refusal is still told at the
# caller's line.
{
    package Regression::Timeout { sub new { bless {}, shift } }
    package Regression::Fetching {
        sub TIESCALAR { bless { die => $_[1] }, $_[0] }
        sub FETCH { $_[0]{die}->(); 'v' }
    }
    my $w = $W->new(workers => 1, handler => sub { $_[0] });
    for my $case ([ 'a string', sub { die "timeout\n" }, sub { !ref $_[0] && $_[0] eq "timeout\n" } ],
                  [ 'an object', sub { die Regression::Timeout->new }, sub { ref $_[0] eq 'Regression::Timeout' } ],
                  [ 'from a signal handler', sub { kill 'ALRM', $$; my $statement_boundary = 1 },
                    sub { !ref $_[0] && $_[0] eq "alarm\n" } ]) {
        my ($name, $die, $same) = @$case;
        tie my $req, 'Regression::Fetching', $die;
        my $ok = eval { local $SIG{ALRM} = sub { die "alarm\n" }; $w->map('a', $req); 1 };
        my $e = $@;
        ok(!$ok && $same->($e), "map: an error thrown while packing ($name) comes out as it was thrown")
            or diag(ref $e ? ref $e : $e);
    }
    is(join(',', $w->map(1, 2)), '1,2', '... and the service goes on');
    eval { $w->map('a', [1], sub { 1 }) }; my $line = __LINE__;
    like($@, qr/^request 2 can't be copied to a worker: .* at \Q${\ __FILE__}\E line $line\.\n\z/,
         "packing's own refusal: at the caller's line");
    $w->shutdown;
}

# An alarm that died in the wake of a submit, after the eventfd was raised
# and before that was noted, left the descriptor readable for good: rounds
# lowered it only when noted, and a loop watching the idle service spun.
# The native wake is wrapped to raise the alarm just after it returns.
{
    my $w = $W->new(workers => 1, handler => sub { $_[0] });
    $w->map(1);
    my $fd = $w->fileno;
    my $real = \&Brindlecove::ProcessPool::Notify::wake;
    my $arm = 1;
    my %got;
    {
        no warnings 'redefine';
        local *Brindlecove::ProcessPool::Notify::wake = sub {
            my $r = $real->(@_);
            kill 'ALRM', $$ if $arm;
            $r;
        };
        eval {
            local $SIG{ALRM} = sub { $arm = 0; die "alarm\n" };
            $w->submit($_, sub { $got{ $_[0] } = 1 }) for 1 .. 100;
        };
        is($@, "alarm\n", 'the alarm died in the wake of a submit');
    }
    my $end = time + 10;
    while ($w->pending && time < $end) { readable($fd, 0.5); $w->step }
    my $quiet = 0;
    # a step or two to take in what is left; then nothing is to be done
    for (1 .. 3) { $w->step; $quiet = !readable($fd, 0.2) and last }
    ok($quiet, 'then, all answered, the descriptor goes quiet (a loop watching it sleeps)');
    $w->shutdown;
}

# A worker that died while idle, between two calls (killed, or gone by
# itself while nothing watched the service), was charged with the first
# request sent to it after, though none of it reached the worker: with
# retries => 0 that request failed, "ended its worker once".  It goes to
# the replacement instead.
for my $how (qw(map submit)) {
    my $w = $W->new(workers => 1, retries => 0, handler => sub { $_[0] * 2 });
    $w->map(1);
    my ($pid) = $w->pids;
    kill 'KILL', $pid;
    # (a zombie until the service reaps it)
    poll_until(5, sub { slurp("/proc/$pid/stat") !~ /^\d+ \(.*\) [^Z]/s });
    my ($reply, $err);
    if ($how eq 'map') {
        eval { ($reply) = $w->map(21); 1 } or $err = $@;
    } else {
        $w->submit(21, sub { ($reply, $err) = @_ });
        $w->wait;
    }
    is($reply, 42, "$how after the idle worker died: the request is answered, not charged with its end")
        or diag($err);
    is($w->stats->{restarts}, 1, '... by its replacement');
    $w->shutdown;
}

# A block split for a recycled worker's budget (max_requests) or to be
# retried record by record was never let go, with its parts and their
# replies: the program grew with every split (880 MB for 300,000 lines
# with one record in a hundred ending its worker).
SKIP: {
    skip 'VmRSS under ASan or valgrind', 1 if $ENV{PROCPOOL_SANITIZED} || $ENV{PROCPOOL_VALGRIND};
    # (in a perl of its own: this one's heap, grown by the tests before,
    # would blur a megabyte)
    my $code = <<'PERL';
use Brindlecove::ProcessPool::Workers;
my $data = join '', map { "record $_\n" } 1 .. 4000;
my $w = Brindlecove::ProcessPool::Workers->new(workers => 2, max_requests => 20, handler => sub { uc $_[0] });
my @rss;
for my $round (1 .. 8) {
    open my $in, '<', \$data or die;
    my $out = '';
    open my $oh, '>', \$out or die;
    $w->map_lines($in, $oh);
    open my $st, '<', "/proc/$$/status" or die;
    push @rss, map { /^VmRSS:\s+(\d+)/ ? $1 : () } <$st>;
}
$w->shutdown;
print "@rss\n";
PERL
    my $out = tmpdir() . "/rss";
    run_to_end([perl_cmd('-e', $code)], stdout => $out, limit => 120);
    my @rss = split ' ', slurp($out);
    # (before the fix, 1.1 to 1.4 MB a run)
    ok(@rss == 8 && $rss[-1] - $rss[2] <= 2048,
       "map_lines with max_requests, 6 runs of 4,000 lines: the program did not grow (@rss KiB)");
}

nothing_left($fds0);
done_testing;
