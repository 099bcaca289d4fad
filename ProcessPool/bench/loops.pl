#!/usr/bin/env perl
# bench/loops.pl - the worker service inside event loops against what a
# program on a loop would otherwise run: IO::Async::Function and
# Mojo::IOLoop::Subprocess.  See the POD at the end; run from the
# distribution directory after make:
#
#     perl -Mblib bench/loops.pl [--jobs N] [--rounds N]
use strict;
use warnings;

use Brindlecove::ProcessPool::Workers;
use Getopt::Long;
use Time::HiRes qw(time);

my %opt = (jobs => 1000, rounds => 3, workers => 2);
GetOptions('jobs=i' => \$opt{jobs}, 'rounds=i' => \$opt{rounds}, 'help' => \$opt{help})
    or die "usage: perl -Mblib bench/loops.pl [--jobs N] [--rounds N]\n";
if ($opt{help}) { system('perldoc', $0); exit 0 }
$| = 1;
my ($N, $JOBS) = ($opt{workers}, $opt{jobs});

# About 5 ms of CPU per job, calibrated here.
my $spin = do {
    my $k = 10_000;
    my $t0 = time;
    for (1 .. 50) { my $x = 0; $x += $_ for 1 .. $k }
    int($k * 5e-3 / ((time - $t0) / 50)) || 1;
};
sub job { my $x = 0; $x += $_ for 1 .. $spin; "$_[0]:$x" }
my $want = join ',', map { job($_) } 1 .. 5;

my %have = map { $_ => scalar eval "require $_; 1" } qw(IO::Async::Loop IO::Async::Function Mojo::IOLoop);
require IO::Async::Timer::Periodic if $have{"IO::Async::Loop"};
require Future if $have{"IO::Async::Function"};

# In a loop the service runs its workers below the loop's process, as its
# POD's recipes do: the loop gets a processor first when it wakes.
use constant NICE => 5;

# Each run returns (replies, worst gap of a 10 ms timer in the same loop).
my %run;
my %burst;    # Mojo's way: seconds of its burst's two parts, per round
$run{'map (blocking)'} = sub {
    my $w = Brindlecove::ProcessPool::Workers->new(workers => $N, handler => \&job);
    my @r = $w->map(1 .. $JOBS);
    $w->shutdown;
    return (\@r, undef);
};
$run{'service, select loop'} = sub {
    my $w = Brindlecove::ProcessPool::Workers->new(workers => $N, nice => NICE, handler => \&job);
    my @r;
    # the timer is due from before the jobs are submitted, as in every
    # way here: a loop that submits is not ticking meanwhile
    my ($worst, $next) = (0, time + 0.01);
    my $last = time;
    $w->submit($_, do { my $i = $_; sub { $r[$i - 1] = $_[0] } }) for 1 .. $JOBS;
    my $rin = '';
    vec($rin, $w->fileno, 1) = 1;
    while ($w->pending) {
        my $now = time;
        if ($now >= $next) {    # the 10 ms timer
            $worst = $now - $last if $now - $last > $worst;
            $last = $now;
            $next = $now + 0.01;
        }
        my $wait = $next - $now;
        my $check = $w->next_check;
        $wait = $check if defined $check && $check < $wait;
        select(my $rout = $rin, undef, undef, $wait > 0 ? $wait : 0);
        $w->step;
    }
    $w->shutdown;
    return (\@r, $worst);
};
if ($have{'IO::Async::Loop'}) {
    $run{'service, IO::Async'} = sub {
        my $loop = IO::Async::Loop->new;
        my $w = Brindlecove::ProcessPool::Workers->new(workers => $N, nice => NICE, handler => \&job);
        open(my $fh, '<&', $w->fileno) or die "dup: $!";
        my @r;
        my $left = $JOBS;
        my ($worst, $last) = (0, time);
        my $timer = IO::Async::Timer::Periodic->new(interval => 0.01, on_tick => sub {
            my $now = time;
            $worst = $now - $last if $now - $last > $worst;
            $last = $now;
            $w->step;    # the health checks ride on the timer
        });
        $timer->start;
        $loop->add($timer);
        $w->submit($_, do { my $i = $_; sub { $r[$i - 1] = $_[0]; $loop->stop unless --$left } }) for 1 .. $JOBS;
        $loop->watch_io(handle => $fh, on_read_ready => sub { $w->step });
        $w->step;
        $loop->run if $left;
        $loop->unwatch_io(handle => $fh, on_read_ready => 1);
        $loop->remove($timer);
        $w->shutdown;
        return (\@r, $worst);
    };
}
if ($have{'IO::Async::Function'}) {
    $run{'IO::Async::Function'} = sub {
        my $loop = IO::Async::Loop->new;
        my $f = IO::Async::Function->new(code => \&job, min_workers => $N, max_workers => $N);
        $loop->add($f);
        my ($worst, $last) = (0, time);
        my $timer = IO::Async::Timer::Periodic->new(interval => 0.01, on_tick => sub {
            my $now = time;
            $worst = $now - $last if $now - $last > $worst;
            $last = $now;
        });
        $timer->start;
        $loop->add($timer);
        my @r = Future->needs_all(map { $f->call(args => [$_]) } 1 .. $JOBS)->get;
        $loop->remove($timer);
        $loop->remove($f);
        return (\@r, $worst);
    };
}
if ($have{'Mojo::IOLoop'}) {
    require Mojo::IOLoop::Subprocess;
    $run{'Mojo::IOLoop::Subprocess'} = sub {
        my $loop = Mojo::IOLoop->singleton;
        my ($worst, $last) = (0, time);
        my $tid = $loop->recurring(0.01 => sub {
            my $now = time;
            $worst = $now - $last if $now - $last > $worst;
            $last = $now;
        });
        # a fork per job, as many at once as there are workers elsewhere
        my (@r, $next, $done);
        my $start;
        $start = sub {
            my $i = ++$next;
            return if $i > $JOBS;
            Mojo::IOLoop::Subprocess->new->run(sub { job($i) }, sub {
                my ($sp, $err, $res) = @_;
                $r[$i - 1] = $res;
                if (++$done == $JOBS) { $loop->stop } else { $start->() }
            });
        };
        $start->() for 1 .. $N;
        $loop->start;
        $loop->remove($tid);
        return (\@r, $worst);
    };
    $run{'service, Mojo submit_p'} = sub {
        my $loop = Mojo::IOLoop->singleton;
        my $w = Brindlecove::ProcessPool::Workers->new(workers => $N, nice => NICE, handler => \&job);
        my ($worst, $last) = (0, time);
        my $tid = $loop->recurring(0.01 => sub {
            my $now = time;
            $worst = $now - $last if $now - $last > $worst;
            $last = $now;
        });
        my @r;
        # the burst before the loop runs, in two parts: the submit_p calls,
        # and Mojo's own Promise->all over them
        my $t0 = time;
        my @p = map { $w->submit_p($_) } 1 .. $JOBS;
        my $t1 = time;
        my $all = Mojo::Promise->all(@p);
        push @{ $burst{submit_p} }, $t1 - $t0;
        push @{ $burst{all} }, time - $t1;
        $all->then(sub { @r = map { $_->[0] } @_; $loop->stop })->wait;
        $loop->start if !@r;
        $loop->remove($tid);
        $w->shutdown;
        return (\@r, $worst);
    } if Brindlecove::ProcessPool::Workers->can('submit_p');
}

my @order = sort keys %run;
my (%t, %gap);
for my $round (1 .. $opt{rounds}) {
    for my $name (@order[($round % @order) .. $#order], @order[0 .. ($round % @order) - 1]) {
        my $t0 = time;
        my ($r, $worst) = $run{$name}->();
        push @{ $t{$name} }, time - $t0;
        push @{ $gap{$name} }, $worst if defined $worst;
        die "$name: wrong replies\n" unless @$r == $JOBS && join(',', @$r[0 .. 4]) eq $want;
    }
}

my %m = map { $_ => median(@{ $t{$_} }) } keys %t;
printf "\n%d jobs of ~5 ms, %d workers, a 10 ms timer in the loop (median of %d rounds):\n",
    $JOBS, $N, $opt{rounds};
printf "  %-28s %7.3f s   worst timer gap %s\n", $_, $m{$_},
    $gap{$_} ? sprintf('%6.1f ms', 1e3 * max(@{ $gap{$_} })) : '   (no loop)'
    for @order;
my $map = $m{'map (blocking)'};
print "\nTargets: worst gap <= 20 ms; wall <= 1.05x the blocking map; >= 1.1x IO::Async::Function\n";
for my $name (grep { /^service/ } @order) {
    my $g = 1e3 * max(@{ $gap{$name} });
    printf "  %-28s gap %5.1f ms (%s)  wall %.2fx map (%s)%s\n", $name, $g, $g <= 20 ? 'met' : 'NOT met',
        $m{$name} / $map, $m{$name} <= 1.05 * $map ? 'met' : 'NOT met',
        $m{'IO::Async::Function'} ? sprintf('  %.2fx IO::Async::Function (%s)', $m{'IO::Async::Function'} / $m{$name},
            $m{'IO::Async::Function'} / $m{$name} >= 1.1 ? 'met' : 'NOT met') : '';
}

if ($burst{all}) {
    printf "\nMojo submit_p's burst before the loop first runs (median): %d submit_p %.1f ms,"
         . " then Mojo::Promise->all over them %.1f ms\n",
        $JOBS, 1e3 * median(@{ $burst{submit_p} }), 1e3 * median(@{ $burst{all} });
}

sub median { my @s = sort { $a <=> $b } @_; @s % 2 ? $s[$#s / 2] : ($s[@s / 2 - 1] + $s[@s / 2]) / 2 }
sub max { my $m = shift; for (@_) { $m = $_ if $_ > $m } $m }

__END__

=head1 NAME

bench/loops.pl - the worker service inside event loops

=head1 SYNOPSIS

    cd ProcessPool && make && perl -Mblib bench/loops.pl [--jobs N] [--rounds N]

=head1 DESCRIPTION

A program on an event loop offloads jobs of about 5 ms of CPU each (1000
by default) to 2 workers while a 10 ms timer must keep ticking in the
same loop.  Each way runs in turn, round by round, and the median wall
time and the worst gap between two ticks are reported:

=over 4

=item map (blocking)

The service's C<map>: no loop at all, the reference for wall time.

=item service, select loop / IO::Async / Mojo submit_p

The service driven through C<fileno>, C<step> and C<next_check> by a
hand-written C<select> loop, an IO::Async loop (C<watch_io> and a
periodic timer), and Mojo (C<submit_p>, when this version has it), its
workers at C<< nice => 5 >> as the POD's recipes advise (the blocking
C<map> runs them at the parent's priority).

=item IO::Async::Function, Mojo::IOLoop::Subprocess

What such a program would otherwise use: IO::Async's persistent worker
pool, and Mojo's fork per job (as many at once as there are workers).

=back

Targets: the worst gap at most 20 ms, the wall time at most 1.05 times
the blocking C<map>'s, and at least 1.1 times as fast as
IO::Async::Function.  For Mojo, the program's burst before its loop first
runs (the C<submit_p> calls, then C<< Mojo::Promise->all >> over them) is
printed apart: the first tick waits for all of it.

=cut
