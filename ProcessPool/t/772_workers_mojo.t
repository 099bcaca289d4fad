# The service driven by Mojo's loop, past what its recipe shows: a
# promise waited for inside a callback of the service made the loop call
# its watcher for ever (100% CPU), a plain submit made after submit_p was
# left with nothing driving it (start returned with its callback not
# run), and a callback that dropped the service's last reference gave an
# internal error from its watcher.  Skipped without Mojolicious.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TestUtil qw(fds);
use ServiceTest qw(nothing_left);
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
nothing_left($fds0);
done_testing;
