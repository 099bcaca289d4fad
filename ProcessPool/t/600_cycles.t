# 1000 launch and stop cycles in one pool: the parent ends with the
# descriptors and children it started with, and its memory did not grow.
# PROCPOOL_CYCLES scales the count (the sanitizer run may lower it).
use strict;
use warnings;
use Test::More;
use POSIX ();
use lib 't/lib';
use TestUtil qw(fd_count status_kb);
use WorkerTest qw(echo_bytes);
use Brindlecove::ProcessPool;

my $cycles = $ENV{PROCPOOL_CYCLES} || 1000;

sub rss_kib { status_kb('VmRSS') // die "no VmRSS" }

my $pool = Brindlecove::ProcessPool->new(4);
local $SIG{ALRM} = sub { die "timed out\n" };
alarm 120;

my ($fails, $bad_stop, $bad_reply) = (0, 0, 0);
my $cycle = sub {
    my ($k) = @_;
    my $i = $k % 4;
    eval { $pool->start_long($i, \&echo_bytes); 1 } or do { $fails++; return };
    if ($k % 10 == 0) {           # every tenth worker answers a request
        my $wfd = $pool->wfd($i);
        Brindlecove::ProcessPool::writefd($wfd, "ping $k\n");
        my $got = '';
        Brindlecove::ProcessPool::readfd($pool->rfd($i), $got, 100, length $got)
            while length($got) < length("ping $k\n") && $got !~ /\n/;
        $bad_reply++ unless $got eq "ping $k\n";
    }
    my @st = $pool->stop($i);
    # SIGINT ends a worker blocked in read; one that saw end of input first
    # exits 0 by itself
    $bad_stop++ unless @st == 2 && $st[0] == 0 && ($st[1] == 2 || $st[1] == 0);
};

# warm-up: the allocator and perl's own caches reach their working size
$cycle->($_) for 1 .. 20;
my $fds0 = fd_count();
my $rss0 = rss_kib();

$cycle->($_) for 1 .. $cycles;

my $fds1 = fd_count();
my $rss1 = rss_kib();
alarm 0;

is($fails, 0, "$cycles launches, none failed");
is($bad_stop, 0, 'every stop gave (0, 2) or (0, 0)');
is($bad_reply, 0, 'every tenth worker echoed its request');
is($fds1, $fds0, "open descriptors unchanged ($fds0)");
is(scalar $pool->slots, 0, 'no slot left occupied');
is(waitpid(-1, POSIX::WNOHANG()), -1, 'no child left, reaped or zombie');
# A leak of even the 32 bytes of a slot record per cycle is 32 KiB over
# 1000 cycles; a leaked pipe buffer or perl interpreter much more.  The
# margin leaves room for the allocator's own rounding.
my $margin = $ENV{PROCPOOL_SANITIZED} ? 8192 : 1024;
cmp_ok($rss1 - $rss0, '<=', $margin, "VmRSS grew by at most $margin KiB ($rss0 -> $rss1 KiB)");
diag("cycles=$cycles fds=$fds0->$fds1 rss=${rss0}->${rss1} KiB") if $ENV{PROCPOOL_FIGURES};

$pool->_free;
done_testing;
