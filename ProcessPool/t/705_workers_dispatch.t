# How requests reach the workers: idle workers get work first, so a few
# slow requests spread over the workers from the first on; submit in a
# loop sends batches, as map does, without waiting for replies.
use strict;
use warnings;
use Test::More;
use Time::HiRes qw(time sleep);
use Brindlecove::ProcessPool::Workers;
use File::Temp ();
use POSIX ();

alarm 120;
my $W = 'Brindlecove::ProcessPool::Workers';

# Two slow requests on two idle workers: one each, whether or not the
# service has measured its requests yet.
for my $warm (0, 1) {
    my $w = $W->new(workers => 2, handler => sub { sleep 0.1 if $_[0] eq 'slow'; $$ });
    $w->map(1 .. 1000) if $warm;
    my @pids = $w->map('slow', 'slow');
    isnt($pids[0], $pids[1], ($warm ? 'measured' : 'fresh') . ' service: two slow requests go to two workers');
    my %by;
    $by{$_}++ for $w->map(('slow') x 6);
    is_deeply([ sort values %by ], [ 3, 3 ], '... and six go three to each');
    $w->shutdown;
}

# submit in a loop: requests go in batches, and the parent's time per
# request stays near map's.
{
    my $w = $W->new(workers => 2, handler => sub { uc $_[0] });
    $w->map(1 .. 20_000);    # measured: the batch size is known
    my $n = 50_000;
    my $sent0 = $w->{next_id};
    my @t0 = times;
    my ($got, $bad) = (0, 0);
    # one callback for all: a closure made and freed per request would
    # cost the loop more than the service does
    my $cb = sub { $got++; $bad++ if defined $_[1] };
    $w->submit("r$_", $cb) for 1 .. $n;
    my @t1 = times;
    $w->wait;
    my $batches = $w->{next_id} - $sent0;
    is($got, $n, 'every submitted request is answered');
    is($bad, 0, 'without an error');
    cmp_ok($batches, '<', $n / 50, "$n submits went in $batches batches");
    my $cpu = ($t1[0] + $t1[1] - $t0[0] - $t0[1]) / $n;
    @t0 = times;
    $w->map(map { "r$_" } 1 .. $n);
    @t1 = times;
    my $cpu_map = ($t1[0] + $t1[1] - $t0[0] - $t0[1]) / $n;
    # a submit does more than its share of map (a queue entry, a call, a
    # callback): several times map's cost (5-15 times, by machine and
    # load), where a pump a request cost forty to sixty times as much
    cmp_ok($cpu, '<', 10 * $cpu_map + 10e-6,
        sprintf('the submit loop costs the parent %.1f us a request, map %.1f us',
                $cpu * 1e6, $cpu_map * 1e6));
    $w->shutdown;
}

# A burst of submits shares runs of the queue (one per batch's worth, not
# one per request): each callback still gets its own request's answer,
# once, across failures, a worker's crash (the request retried) and the
# runs that a reference (packed at the call) begins.
{
    my $once = File::Temp::tempdir(CLEANUP => 1) . '/crashed';
    my $w = $W->new(workers => 2, retries => 1, handler => sub {
        my ($r) = @_;
        return "ref $r->[0]" if ref $r;
        die "no $r\n" if $r =~ /7$/;
        if ($r eq '500' && !-e $once) { open my $f, '>', $once or die; close $f; POSIX::_exit(3) }
        return "r$r";
    });
    my @got;
    for my $i (0 .. 2999) {
        $w->submit($i % 400 == 0 ? [$i] : $i, sub { push @got, [ $i, @_ ] });
    }
    $w->wait;
    my $want = sub {
        my ($i) = @_;
        return [ $i, "ref $i", undef ] if $i % 400 == 0;
        return [ $i, undef, "no $i\n" ] if $i =~ /7$/;
        return [ $i, "r$i", undef ];
    };
    is(scalar @got, 3000, 'a burst of 3000 submits: 3000 callbacks');
    my @wrong = grep { !eq_array($_, $want->($_->[0])) } @got;
    is_deeply([ @wrong[0 .. ($#wrong < 2 ? $#wrong : 2)] ], [], '... each with its own reply or error');
    is_deeply([ sort { $a <=> $b } map { $_->[0] } @got ], [ 0 .. 2999 ], '... each called once');
    ok(-e $once, '... one of them crashed its worker once');
    $w->shutdown;
}

done_testing;
