# Time limits: the limit is a request's own (not init's, not its batch's),
# the parent ends a worker that cannot take its alarm about the limit
# after the request started, a timeout is recognised when a $SIG{CHLD}
# reaper of the program's own took the worker's status, and the option
# takes numbers as Perl does.
use strict;
use warnings;
use Test::More;
use File::Temp ();
use POSIX ();
use Time::HiRes qw(time sleep);
use lib 't/lib';
use TestUtil qw(file_guard bounded);
use Brindlecove::ProcessPool::Workers;

# Calls that could hang are bounded (a fault here would otherwise hold
# the test for minutes), and the file as a whole.
file_guard(240);
my $W = 'Brindlecove::ProcessPool::Workers';

# A slow init is not a slow request: the clock starts when it is done.
{
    my $w = $W->new(workers => 2, timeout => 0.2,
        init => sub { sleep 3 }, handler => sub { "got $_[0]" });
    my @r = eval { bounded(20, sub { $w->map(1 .. 4) }) };
    is("@r", 'got 1 got 2 got 3 got 4', 'a 3 s init with a 0.2 s limit: every request is answered')
        or diag $@;
    is($w->stats->{abnormal_exits}, 0, 'and no worker was ended');
    $w->shutdown;
}

# A handler that ignores SIGALRM, in a batch of thousands of light
# requests: the parent's own bound is the request's limit plus a grace,
# not the limit times the batch's size.
{
    my $w = $W->new(workers => 1, timeout => 0.2, retries => 0,
        handler => sub {
            $SIG{ALRM} = 'IGNORE';
            sleep 60 if $_[0] eq 'slow';
            return $_[0];
        });
    $w->map(1 .. 20_000);    # the cost is known: batches are large
    my $t0 = time;
    my @r = eval { bounded(30, sub { $w->map(1 .. 3000, 'slow', 1 .. 3000) }) };
    my $took = time - $t0;
    like($@, qr/^request 3000 failed: timed out after 0\.2 seconds/,
        'a request whose worker cannot take its alarm times out');
    # the parent can't tell which request of the batch hung: the batch is
    # retried one by one, and that request hangs once more, alone
    cmp_ok($took, '<', 10, sprintf('within twice its limit plus the grace (%.1f s)', $took));
    is_deeply([ $w->map(1, 2) ], [ 1, 2 ], 'the service goes on');
    $w->shutdown;
}

# A $SIG{CHLD} reaper takes the worker's exit status: the timeout is still
# recognised, at its first run, alone or in a batch, and the request is not
# run again.
for my $batch (0, 1) {
    my $log = File::Temp::tempdir(CLEANUP => 1) . '/ran';
    my $w = $W->new(workers => 1, timeout => 0.3,
        handler => sub {
            return $_[0] unless $_[0] eq 'slow';
            open(my $fh, '>>', $log) or die "$log: $!";
            print {$fh} "$_[0]\n";
            close $fh;
            sleep 5;
        });
    local $SIG{CHLD} = sub { local ($!, $?); 1 while waitpid(-1, POSIX::WNOHANG()) > 0 };
    my @reqs = $batch ? (1 .. 500, 'slow', 1 .. 500) : ('slow');
    $w->map(1 .. 5000) if $batch;    # measured: batches hold hundreds
    my $t0 = time;
    eval { bounded(30, sub { $w->map(@reqs) }) };
    my $took = time - $t0;
    my $name = $batch ? 'in a batch' : 'alone';
    like($@, qr/^request ${\($batch ? 500 : 0)} failed: timed out after 0\.3 seconds/,
        "with a SIGCHLD reaper, $name: timed out");
    unlike($@, qr/and \d+ more|could not be read.*could not be read/s, "$name: the only failure, at its first run");
    open(my $fh, '<', $log);
    my @ran = $fh ? <$fh> : ();
    is(scalar @ran, 1, "$name: the request ran once");
    cmp_ok($took, '<', 3, sprintf('%s: failed within its limit and the grace (%.1f s)', $name, $took));
    is_deeply([ $w->map('a') ], ['a'], "$name: the replaced worker answers");
    $w->shutdown;
}

# Numeric options are numbers as Perl reads them; a limit shorter than the
# clock counts is rounded up to what it counts, not down to no limit.
{
    my @accepted = (
        [ timeout => 1e-5 ], [ timeout => 1e20 ], [ timeout => '0.5' ],
        [ timeout => '.5' ], [ timeout => 2 ], [ retries => 1e20 ],
        [ max_requests => '1e3' ], [ workers => 2.0 ],
    );
    for my $o (@accepted) {
        my $w = eval { $W->new(workers => 1, @$o, handler => sub { $_[0] }) };
        ok($w, "$o->[0] => $o->[1] is accepted") or diag $@;
        # (a limit of microseconds is too short for any request)
        is_deeply([ $w->map('x') ], ['x'], "$o->[0] => $o->[1]: the service answers")
            if $w && !($o->[0] eq 'timeout' && $o->[1] < 0.01);
        $w->shutdown if $w;
    }
    my @refused = (
        [ timeout => -1, qr/timeout must be a non-negative number/ ],
        [ timeout => 'abc', qr/timeout must be a non-negative number/ ],
        [ timeout => 'nan', qr/timeout must be a non-negative number/ ],
        [ timeout => 'inf', qr/timeout must be a non-negative number/ ],
        [ retries => 1.5, qr/retries must be an integer/ ],
        [ max_requests => [], qr/max_requests must be a non-negative number/ ],
        [ workers => 0, qr/workers must be a positive integer/ ],
    );
    for my $o (@refused) {
        my $w = eval { $W->new(@$o[0, 1], handler => sub { 1 }) };
        like($@, $o->[2], "$o->[0] => '$o->[1]' is refused");
        $w->shutdown if $w;
    }
    my $w = $W->new(workers => 1, timeout => '0.0000001', retries => 0,
        handler => sub { sleep 0.2; 'ran to its end' });
    my @r = eval { bounded(20, sub { $w->map(1) }) };
    like($@, qr/timed out/, 'a limit of 1e-7 s is a limit, not none');
    $w->shutdown;
}

done_testing;
