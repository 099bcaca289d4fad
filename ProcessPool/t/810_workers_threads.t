# A service belongs to the thread that made it: other threads (whose
# clones of the service share its workers' process ids) cannot use it, and
# their ending leaves its workers and their state alone; threads loaded
# change nothing for signals.
use strict;
use warnings;
use Config;
BEGIN {
    unless ($Config{useithreads}) { print "1..0 # SKIP perl without ithreads\n"; exit 0 }
}
use threads;
use Test::More;
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers;

alarm 120;
my $state = 'fresh';
my $w = Brindlecove::ProcessPool::Workers->new(workers => 2,
    init => sub { $state = "set by init in $$" }, handler => sub { $state });
my @pids = sort $w->pids;
my @before = $w->map(1, 2);

threads->create(sub { 1 })->join;
is_deeply([ sort $w->pids ], \@pids, 'a thread that ends leaves the workers running');
is_deeply([ $w->map(1, 2) ], \@before, 'with the state init gave them');
is(scalar(grep { kill 0, $_ } @pids), 2, 'both processes are alive');

my $err = threads->create(sub {
    my $e = eval { $w->map(1); 1 } ? 'no error' : $@;
    $w->shutdown;    # does nothing here
    return $e;
})->join;
like($err, qr/^map: the service belongs to thread 0/, 'another thread cannot use the service');
is_deeply([ $w->map(1, 2) ], \@before, 'nor shut it down');

$w->shutdown;
is(scalar(grep { kill 0, $_ } @pids), 0, 'the thread that made it shuts it down');

# With threads loaded and no other thread started, signals are held off
# during a round as without threads: an alarm that died around map, the
# usual time limit, left the service corrupt ("reply N answers no
# request", or a later map that never returned).
{
    my $w = Brindlecove::ProcessPool::Workers->new(workers => 2, handler => sub { $_[0] });
    my ($cut, @odd) = (0);
    for my $try (1 .. 300) {
        my $ok = eval {
            local $SIG{ALRM} = sub { die "timeout\n" };
            Time::HiRes::ualarm(1 + int rand 3000);
            $w->map(1 .. 50);
            Time::HiRes::ualarm(0);
            1;
        };
        Time::HiRes::ualarm(0);
        next if $ok;
        $cut++;
        push @odd, $@ unless $@ eq "timeout\n";
    }
    local $SIG{ALRM} = sub { die "map waited\n" };
    alarm 30;
    my @r = eval { $w->map(1 .. 100) };
    alarm 0;
    is_deeply([ scalar @r, @odd[0 .. ($#odd < 1 ? $#odd : 1)] ], [100],
        "after $cut maps cut by an alarm that died, map works, and each died of the alarm") or diag $@;
    $w->shutdown;
    alarm 120;
}

done_testing;
