# The service driven by a hand-written select loop on its one descriptor:
# fileno, step and next_check are all the loop uses.  Replies wake it up,
# a quiet service leaves it asleep, a dying worker is replaced behind the
# same descriptor, and a stuck worker is ended by steps that next_check
# schedules.
use strict;
use warnings;
use lib 't/lib';
use Test::More;
use POSIX ();
use Time::HiRes qw(time sleep);
use TestUtil qw(bounded file_guard fds);
use ServiceTest qw(nothing_left);
use Brindlecove::ProcessPool::Workers;

file_guard(120);
my $W = 'Brindlecove::ProcessPool::Workers';
my $fds0 = fds();

# Whether $fd is readable within $secs seconds.
sub readable {
    my ($fd, $secs) = @_;
    my $rin = '';
    vec($rin, $fd, 1) = 1;
    my $n = select(my $rout = $rin, undef, undef, $secs);
    die "select: $!" if $n < 0;
    return $n;
}

# The loop of the POD, counting its steps.  $timer: the select timeout,
# next_check's by default; a fixed one shows what the descriptor alone
# drives.
sub drive {
    my ($w, %o) = @_;
    my $steps = 0;
    while ($w->pending) {
        my $wait = $o{timer} // $w->next_check;
        die 'next_check is undef with requests pending' unless defined $wait;
        readable($w->fileno, $wait);
        $w->step;
        $steps++;
    }
    return $steps;
}

# Workers that could be handing out the service's descriptor: none holds
# an epoll descriptor or an eventfd.
sub inherited {
    my ($w) = @_;
    my @held;
    for my $pid ($w->pids) {
        opendir(my $d, "/proc/$pid/fd") or next;
        push @held, map { "$pid:$_" } grep { /eventpoll|eventfd/ }
            map { readlink("/proc/$pid/fd/$_") // '' } grep { /^\d+\z/ } readdir $d;
    }
    return join ' ', @held;
}

# Many submits, answered as they complete; the descriptor alone wakes the
# loop (a select without a timeout would otherwise never return), and
# once all is answered it stays quiet.
{
    my $w = $W->new(workers => 3, handler => sub {
        my ($r) = @_;
        sleep $1 if $r =~ /^sleep (\S+)/;
        return "got $r";
    });
    my $fd = $w->fileno;
    # the workers' greetings are in first
    bounded(10, sub { $w->step while readable($fd, 0.1) });
    ok(!readable($fd, 0.2), 'a fresh service, greeted: its descriptor is quiet');
    my (@order, %reply, @err);
    for my $r ('sleep 0.6', 'sleep 0.3', 'sleep 0') {
        $w->submit($r, sub { push @order, $r; push @err, $_[1] if defined $_[1] });
    }
    for my $i (1 .. 3000) {
        $w->submit($i, sub { $reply{$i} = $_[0]; push @err, $_[1] if defined $_[1] });
    }
    my $steps = bounded(20, sub { drive($w, timer => 30) });
    is(scalar(grep { ($reply{$_} // '') eq "got $_" } 1 .. 3000), 3000,
        "3000 submits answered, each with its reply ($steps steps)");
    is_deeply(\@err, [], 'and no error');
    is_deeply(\@order, [ 'sleep 0', 'sleep 0.3', 'sleep 0.6' ],
        'callbacks run in the order the replies come in');
    is($w->step, 0, 'step: nothing pending');
    ok(!readable($fd, 0.2), 'all answered: the descriptor is quiet');
    is(inherited($w), '', 'no worker holds the descriptor or its eventfd');

    # workers busy, the rest queued behind them: nothing to do, no wakeup
    my $n = 0;
    $w->submit('sleep 1', sub { $n++ }) for 1 .. 12;
    $w->step while readable($fd, 0.05);
    is($w->pending, 12, 'pending counts requests, in flight and queued alike');
    ok(!readable($fd, 0.2), 'while every worker is busy the descriptor is quiet');
    my @off;
    bounded(20, sub {
        while ($w->pending) {
            readable($fd, $w->next_check);
            my $left = $w->step;
            push @off, "$left+$n" if $left + $n != 12;
        }
    });
    is($n, 12, 'then they are all answered');
    is("@off", '', 'step returns the requests not answered yet, at every step');

    # measured, the service sends full batches: a request submitted just
    # after another is held back, and the descriptor says it is to go out
    # now to the idle worker, not after the slow one's reply
    $w->map(1 .. 20_000);
    my $quick;
    $w->submit('sleep 2', sub { });
    $w->submit('quick', sub { $quick = time });
    my $t0 = time;
    bounded(20, sub { drive($w, timer => 30) });
    cmp_ok($quick - $t0, '<', 1, 'a request held back goes to an idle worker at the next step');
    $w->shutdown;
    eval { $w->fileno };
    like($@, qr/^fileno: the service is shut down/, 'fileno after shutdown croaks');
}

# A worker that dies is replaced while the loop drives the service: the
# descriptor keeps its number and tells of the new worker's replies.
{
    my $w = $W->new(workers => 2, retries => 0, handler => sub {
        POSIX::_exit(3) if $_[0] eq 'die';
        return $_[0] * 2;
    });
    my $fd = $w->fileno;
    my %pid0 = map { $_ => 1 } $w->pids;
    my (%reply, $died);
    $w->submit($_, sub { $reply{$_[0] // 'undef'}++ }) for 1 .. 50;
    $w->submit('die', sub { $died = $_[1] });
    $w->submit($_, sub { $reply{$_[0] // 'undef'}++ }) for 51 .. 100;
    my $steps = bounded(30, sub { drive($w) });
    # (its batch's worker first, uncharged, then its own, alone)
    like($died, qr/^request ended its worker once \(pid \d+ exited with status 3\)/,
        'the request that ended its worker fails');
    is_deeply([ sort { $a <=> $b } keys %reply ], [ map { $_ * 2 } 1 .. 100 ], 'the others are answered');
    is($w->stats->{restarts}, 2, 'the workers it ended were replaced');
    cmp_ok(scalar(grep { !$pid0{$_} } $w->pids), '>=', 1, 'by new processes');
    is($w->fileno, $fd, 'behind the same descriptor');
    cmp_ok($steps, '<', 2000, "without spinning ($steps steps)");
    # the replacement's greeting may still come in after the last reply:
    # a wakeup or two, then quiet
    my $wakes = 0;
    $wakes++, $w->step while $wakes < 10 && readable($fd, 0.5);
    cmp_ok($wakes, '<', 10, "quiet once all is answered and the new worker greeted ($wakes wakeups)");
    is(inherited($w), '', 'the new worker does not hold the descriptor');
    # the new worker's pipes are in the descriptor: a lone request wakes it
    my $got;
    $w->submit(21, sub { $got = $_[0] });
    bounded(10, sub { drive($w, timer => 30) });
    is($got, 42, 'the new worker answers through it');
    undef $w;    # DESTROY closes it
}

# A worker stuck past its time limit (its alarm ignored) sends nothing:
# only next_check brings the step that ends it.
{
    my $w = $W->new(workers => 1, timeout => 0.3, retries => 0, handler => sub {
        $SIG{ALRM} = 'IGNORE';
        sleep 60 if $_[0] eq 'stuck';
        return $_[0];
    });
    my ($err, $after);
    $w->submit('stuck', sub { $err = $_[1] });
    $w->submit('after', sub { $after = $_[0] });
    my $t0 = time;
    bounded(30, sub { drive($w) });
    my $took = time - $t0;
    like($err, qr/^timed out after 0\.3 seconds/, 'the stuck request times out');
    cmp_ok($took, '<', 10, sprintf('within its limit and the grace (%.1f s)', $took));
    is($after, 'after', 'the request behind it is answered by the new worker');
    is($w->next_check, undef, 'next_check: undef with nothing outstanding');
    $w->shutdown;
}

nothing_left($fds0);
done_testing;
