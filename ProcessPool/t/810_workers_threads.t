# A service belongs to the thread that made it: other threads (whose
# clones of the service share its workers' process ids) cannot use it, and
# their ending leaves its workers and their state alone.
use strict;
use warnings;
use Config;
BEGIN {
    unless ($Config{useithreads}) { print "1..0 # SKIP perl without ithreads\n"; exit 0 }
}
use threads;
use Test::More;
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
done_testing;
