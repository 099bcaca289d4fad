# The service driven by Mojo's loop, past what its recipe shows: a
# promise waited for inside a callback of the service made the loop call
# its watcher for ever (100% CPU), a plain submit made after submit_p was
# left with nothing driving it (start returned with its callback not
# run), a callback that dropped the service's last reference gave an
# internal error from its watcher, and a step of the program's own after a
# reset of the loop left the service unwatched (start returned, the
# promise pending).  Skipped without Mojolicious.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TestUtil qw(fds);
use ServiceTest qw(nothing_left);
use POSIX ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers;

plan skip_all => 'Mojolicious is not installed (Debian: libmojolicious-perl)'
    unless eval { require Mojo::IOLoop; require Mojo::Promise; 1 };
alarm 120;
my $W = 'Brindlecove::ProcessPool::Workers';
# the loop keeps descriptors of its own (EV's), made when it first runs
Mojo::IOLoop->timer(0 => sub { });
Mojo::IOLoop->start;
my $fds0 = fds();

my $w = $W->new(workers => 2, handler => sub { $_[0] * 2 });

# Mojo's wait inside a callback of the service: the promise can't be kept
# before the callback returns, so it is refused, and its request is
# answered all the same.
{
    my ($got, $why);
    local $SIG{ALRM} = sub { die "the loop spun\n" };
    alarm 20;
    $w->submit(1, sub { $w->submit_p(21)->then(sub { $got = shift }, sub { $why = shift })->wait });
    $w->wait;
    alarm 120;
    is($why, "a promise of the service can't be waited for inside one of its callbacks",
       'a promise waited for inside a callback is refused, not waited for ever');
    is($got, undef, '... not kept');
    is($w->pending, 0, '... and its request is answered');
}

# A plain submit after submit_p is driven by the loop as well: start
# returned with its callback not run when the promise was kept first.
{
    my $lost = 0;
    for (1 .. 50) {
        my ($p, $c);
        $w->submit_p(1)->then(sub { $p = 1 });
        $w->submit(2, sub { $c = 1 });
        Mojo::IOLoop->start;
        $lost++ unless $p && $c;
        $w->wait;
    }
    is($lost, 0, 'start returns once both callbacks have run');
}

# The service dropped by a callback that the loop's step runs.
{
    my @warned;
    local $SIG{__WARN__} = sub { push @warned, @_ };
    my $drop = $W->new(workers => 1, handler => sub { $_[0] });
    $drop->submit_p(1)->then(sub { });
    $drop->submit(2, sub { undef $drop });
    Mojo::IOLoop->start;
    ok(!$drop, 'a callback drops the last reference to the service');
    is("@warned", '', '... and its watcher has no error');
}

$w->shutdown;
# A promise made outside any callback, waited for inside one (the callback
# run by wait, outside the loop): the loop had nothing to run and Mojo's
# wait started it again for ever (100% CPU).  Every promise of the service
# is settled at once: one whose reply is in, with it; the others refused.
{
    # (7 goes first, alone, and is answered while 5 runs)
    my $w = $W->new(workers => 2, handler => sub { Time::HiRes::sleep($_[0] == 5 ? 0.5 : 0.1); $_[0] * 2 });
    my ($early, $why, $got);
    local $SIG{ALRM} = sub { die "the loop spun\n" };
    alarm 20;
    $w->submit(7, sub { $early->then(sub { $got = shift }, sub { $why = shift })->wait });
    $early = $w->submit_p(5);
    $w->wait;
    alarm 120;
    is($why, "a promise of the service can't be waited for inside one of its callbacks",
       'a promise made earlier, waited for inside a callback: refused, not waited for ever');
    is($got, undef, '... not kept');
    is($w->pending, 0, '... and every request is answered');
    $w->shutdown;
}

# A child forked while promises are outstanding, running the loop it
# inherited: the service's watcher there croaked on every event ("belongs
# to process ..."), 100% CPU and a flood of warnings.  It leaves the
# child's loop quietly; the parent's promises are kept.
{
    my $w = $W->new(workers => 2, handler => sub { $_[0] * 2 });
    my @p = map { $w->submit_p($_) } 1 .. 3;
    pipe(my $r, my $wr) or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        my $warned = 0;
        local $SIG{__WARN__} = sub { $warned++ };
        Mojo::IOLoop->timer(0.5 => sub { Mojo::IOLoop->stop });
        Mojo::IOLoop->start;
        my ($user, $sys) = times;
        print {$wr} "$warned ", $user + $sys, "\n";
        close $wr;
        POSIX::_exit(0);
    }
    close $wr;
    my $said = <$r>;
    waitpid $pid, 0;
    my ($warned, $cpu) = split ' ', $said // '';
    is($warned, 0, 'a forked child running its loop: no warning from the service');
    cmp_ok($cpu, '<', 0.3, '... and no spin (CPU in half a second)');
    my @got;
    Mojo::Promise->all(@p)->then(sub { @got = map { $_->[0] } @_ })->wait;
    is("@got", '2 4 6', 'the parent\'s promises are kept');
    $w->shutdown;
}

# A burst of promises made before the loop runs is queued for the loop to
# send: a submit_p took rounds of the service (its first batches sent,
# their replies read) between the caller's submit_p calls, which kept the
# loop from its timers about twice as long as the burst's own work.  The
# loop's first turn sends them all; a blocking wait does too.
{
    my $log = TestUtil::tmpdir() . '/handled';
    my $w = $W->new(workers => 2, handler => sub {
        open(my $f, '>>', $log) or die "$log: $!";
        print {$f} "$_[0]\n";
        close $f;
        $_[0] * 2;
    });
    $w->map(0);    # the workers started and idle
    unlink $log;
    my @p = map { $w->submit_p($_) } 1 .. 40;
    select(undef, undef, undef, 0.3);
    ok(!-e $log, 'a burst of submit_p before the loop runs: nothing sent yet');
    my @got;
    Mojo::Promise->all(@p)->then(sub { @got = map { $_->[0] } @_ })->wait;
    is("@got", join(' ', map { 2 * $_ } 1 .. 40), '... all sent and kept once the loop runs');
    my $p = $w->submit_p(5);
    my $kept;
    $p->then(sub { $kept = shift });
    $w->wait;
    Mojo::IOLoop->one_tick until defined $kept;
    is($kept, 10, '... and a blocking wait sends what submit_p queued');
    $w->shutdown;
}

# A reset of the loop drops the service's watcher; a step of the
# program's own has it watched again, and the loop keeps the promise.
{
    my $w = $W->new(workers => 1, handler => sub { select(undef, undef, undef, 0.3); $_[0] * 2 });
    my $got = 'pending';
    $w->submit_p(21)->then(sub { $got = "kept @_" }, sub { $got = "broken @_" });
    Mojo::IOLoop->one_tick;    # the loop sends it
    Mojo::IOLoop->reset;
    $w->step;
    Mojo::IOLoop->start;
    is($got, 'kept 42', 'after a reset, a step of the program\'s own: the loop keeps the promise');
    $w->shutdown;
}

nothing_left($fds0);
done_testing;
