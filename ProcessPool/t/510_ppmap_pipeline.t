use strict;
use warnings;
use Test::More;
use lib 't/lib';
use PpmapRun;
use TestUtil qw(tmpdir spew children_of wait_gone poll_until killed_by status_kb);
use Time::HiRes qw(time sleep);

# script/ppmap in a pipeline: a reader that goes away, output errors,
# signals, input that comes slowly, memory, and no worker left behind.
skip_without_ppmap();

# Waits until ppmap has its workers up; returns their pids.
sub workers_of {
    my ($pid, $n) = @_;
    my @kids;
    poll_until(20, sub { (@kids = children_of($pid)) >= $n });
    return @kids;
}

my $lines = join '', map { "line $_\n" } 1 .. 6000;
my $input = spew('lines', $lines);

subtest 'the reader goes away: ppmap ends by SIGPIPE, quietly, at once' => sub {
    # about ten seconds of work in all, the reader wants one line
    my $child = ppmap_spawn(['-j', 2, '-t', 'spin:3000'], stdin_file => $input);
    my @workers = workers_of($child->pid, 2);
    ok($child->read_until(qr/\n/, 30), 'a first line');
    $child->close_out;
    my $t0 = time;
    my $status = $child->wait(20);
    ok(killed_by($status, 'PIPE'), 'ended by SIGPIPE')
        or diag('status ' . ($status // 'undef'));
    # the job takes ten seconds here, many times that under a CPU emulator
    my $prompt = $ENV{PROCPOOL_EMULATED} || $ENV{PROCPOOL_SANITIZED} ? 20 : 5;
    cmp_ok(time - $t0, '<', $prompt, 'promptly, not after the whole job');
    is($child->err, '', 'no message');
    ok(@workers == 2 && wait_gone(5, @workers), 'no worker left');
};

# Started with SIGPIPE ignored (trap '' PIPE), ppmap died by SIGPIPE all
# the same, without a word; cat then reports the error.
subtest 'the reader goes away, SIGPIPE ignored: a message and status 2' => sub {
    my $child = ppmap_spawn(['-j', 2, '-t', 'spin:3000'], stdin_file => $input, shell => "trap '' PIPE");
    my @workers = workers_of($child->pid, 2);
    ok($child->read_until(qr/\n/, 30), 'a first line');
    $child->close_out;
    my $status = $child->wait(20);
    is($status, 2 << 8, 'status 2') or diag('status ' . ($status // 'undef'));
    is($child->err, "ppmap: standard output: Broken pipe\n", 'the error said');
    ok(@workers == 2 && wait_gone(5, @workers), 'no worker left');
};

subtest 'other errors on standard output: a message and status 2' => sub {
    my @cases = (
        [ 'a full device', { stdout => '/dev/full' }, qr/^ppmap: standard output: No space left on device$/ ],
        [ 'a closed descriptor', { shell => 'exec >&-' }, qr/^ppmap: standard output: Bad file descriptor$/ ],
    );
    for my $c (@cases) {
        my ($name, $o, $re) = @$c;
        my $r = ppmap_run(['-j', 2, '-t', 'upper'], stdin_file => $input, %$o);
        my @msgs = split /\n/, $r->{err};
        ok($r->{rc} == 2 && @msgs == 1 && $msgs[0] =~ $re, $name) or diag_run($r);
    }
};

# With descriptor 0 closed, perl opens the script itself on it: ppmap must
# not take its own text for standard input.
subtest 'a closed standard input: a message and status 2' => sub {
    my $r = ppmap_run(['-j', 2, '-e', 'uc'], shell => 'exec <&-');
    ok($r->{rc} == 2 && $r->{out} eq '' && $r->{err} =~ /^ppmap: standard input: Bad file descriptor$/m,
       'reported, nothing read') or diag_run($r);
};

subtest 'signals: ppmap stops its workers, then ends by the signal' => sub {
    for my $sig (qw(INT TERM HUP)) {
        my $child = ppmap_spawn(['-j', 2, '-e', 'uc']);
        $child->write("a\n");
        ok($child->read_until(qr/^A\n/, 20), "$sig: running");
        my @workers = workers_of($child->pid, 2);
        kill $sig, $child->pid;
        my $status = $child->wait(20);
        ok(killed_by($status, $sig), "$sig: ended by SIG$sig")
            or diag('status ' . ($status // 'undef') . ', stderr ' . $child->err);
        ok(@workers == 2 && wait_gone(5, @workers), "$sig: no worker left");
    }
};

subtest 'the built-in workload ended by a signal leaves no temporary file' => sub {
    # its input and output files were left behind: the signal ends ppmap
    # without their destructors
    my $tmp = tmpdir() . '/demo_tmp';
    mkdir $tmp or die "$tmp: $!";
    my $child = do { local $ENV{TMPDIR} = $tmp; ppmap_spawn([]) };
    my @workers = workers_of($child->pid, 2);
    kill 'INT', $child->pid;
    my $status = $child->wait(20);
    ok(@workers == 2 && killed_by($status, 'INT'), 'ended by SIGINT while its workers ran')
        or diag('status ' . ($status // 'undef') . ', stderr ' . $child->err);
    opendir(my $d, $tmp) or die "$tmp: $!";
    is_deeply([ grep { !/^\.\.?\z/ } readdir $d ], [], 'nothing left in TMPDIR');
};

subtest 'started with SIGINT ignored (a background job of a script)' => sub {
    # the workers must still stop at the end, and ppmap keeps ignoring SIGINT
    my $child = ppmap_spawn(['-j', 2, '-e', 'uc'], shell => "trap '' INT");
    $child->write("a\n");
    ok($child->read_until(qr/^A\n/, 20), 'running');
    my @workers = workers_of($child->pid, 2);
    kill 'INT', $child->pid;
    $child->write("b\n");
    ok($child->read_until(qr/^B\n/m, 20), 'SIGINT ignored, as it was inherited');
    my $status = $child->wait(20);
    is($status, 0, 'ends normally at the end of input, without hanging');
    ok(wait_gone(5, @workers), 'no worker left');
};

subtest 'slow input: each result as soon as it can be' => sub {
    my $child = ppmap_spawn(['-j', 2, '-e', '$_ * 10']);
    for my $n (1 .. 3) {
        $child->write("$n\n");
        ok($child->read_until(qr/^${\ ($n * 10) }\n\z/m, 3), "result $n before the next input");
    }
    # a record without its separator yet is not a record: it waits
    $child->write("4");
    ok(!$child->read_until(qr/40/, 1), 'a partial record is held');
    $child->close_in;
    ok($child->read_all(10), 'end of input');
    is($child->got, "10\n20\n30\n40", 'the last one comes out at the end, without newline');
    is($child->wait(10), 0, 'exit status 0');
};

subtest 'a worker killed from outside: replaced, the run goes on, status 1' => sub {
    for my $c ([ 'while input goes on', 1.5, "b\nc\n" ], [ 'just before the end', 0, '' ]) {
        my ($when, $pause, $more) = @$c;
        my $child = ppmap_spawn(['-j', 2, '-e', 'uc']);
        # two records, one to each idle worker: both are past their
        # set-up once both are answered (a worker killed before that is
        # one that failed during init, which ends the run)
        $child->write("a\nz\n");
        ok($child->read_until(qr/^A\nZ\n/, 20), "$when: running");
        my @workers = workers_of($child->pid, 2);
        kill 'KILL', $workers[0];
        ok(wait_gone(10, $workers[0]), "$when: the worker is dead");
        sleep $pause;
        $child->write($more);
        $child->close_in;
        ok($child->read_all(20), "$when: output to its end");
        is($child->got, uc "a\nz\n$more", "$when: every record answered");
        my $status = $child->wait(20);
        is($status, 1 << 8, "$when: exit status 1, a worker ended abnormally");
        like($child->err, qr/^ppmap: 1 worker ended abnormally$/m, "$when: said so");
    }
};

subtest 'memory stays bounded when the first record is slow' => sub {
    # 150 MB of records behind one that takes 3 seconds: without a bound the
    # whole input would wait in memory for it
    my $rec = ('x' x 999) . "\n";
    my $path = tmpdir() . '/big';
    open my $fh, '>:raw', $path or die "$path: $!";
    print $fh "slow\n";
    print $fh $rec for 1 .. 150_000;
    close $fh or die "$path: $!";
    my $child = ppmap_spawn(['-j', 2, '-e', 'sleep 3 if $_ eq "slow"; $_'], stdin_file => $path);
    my ($peak, $bytes, $head) = (0, 0, '');
    my $end = time + 120;
    my $out = $child->{out};
    my $rin = '';
    vec($rin, fileno($out), 1) = 1;
    while (time < $end) {
        my $rss = status_kb('VmRSS', $child->pid);
        $peak = $rss if $rss && $rss > $peak;
        next unless select(my $r = $rin, undef, undef, 0.05);
        my $n = sysread($out, my $buf, 1 << 20);
        last unless $n;
        $head .= substr($buf, 0, 10 - length $head) if length $head < 10;
        $bytes += $n;
    }
    unlink $path;
    is($child->wait(20), 0, 'exit status 0');
    is($bytes, 5 + 150_000 * 1000, 'every byte written');
    is($head, "slow\nxxxxx", 'in order');
  SKIP: {
        # the sanitizer's allocator holds freed blocks back for a while
        skip 'resident size is not measured under the sanitizer', 1 if $ENV{PROCPOOL_SANITIZED};
        cmp_ok($peak, '<', 100_000, "peak resident size of ppmap ${peak} kB, under 100 MB");
    }
};

done_testing;
