# The size of a service's pipes: grown for throughput, but within the
# per-user pipe quota (pipe-user-pages-soft), so that a service of many
# workers leaves the user's other programs their ordinary pipes; a small
# service still gets large pipes, and writes in pieces of its pipes' size.
use strict;
use warnings;
use Test::More;
use POSIX ();
use Brindlecove::ProcessPool::Workers;

alarm 120;
use constant F_GETPIPE_SZ => 1032;

my $page = POSIX::sysconf(POSIX::_SC_PAGESIZE()) || 4096;
my $soft = 16384;
if (open my $fh, '<', '/proc/sys/fs/pipe-user-pages-soft') {
    my $l = <$fh>;
    $soft = $1 if defined $l && $l =~ /^(\d+)/;
}
my $quota = $soft * $page;    # 0: no limit

# The sizes of the service's pipes, input then output per worker, read
# through duplicates so that no handle owns the pool's descriptors.
sub pipe_sizes {
    my ($w) = @_;
    my $pool = $w->{pool};
    my @sizes;
    for my $slot ($pool->slots) {
        for my $fd ($pool->wfd($slot), $pool->rfd($slot)) {
            open(my $h, '<&', $fd) or die "dup $fd: $!";
            push @sizes, fcntl($h, F_GETPIPE_SZ, 0) + 0;
            close $h;
        }
    }
    return @sizes;
}

my %largest;
for my $workers (2, 40) {
    my $w = Brindlecove::ProcessPool::Workers->new(workers => $workers, handler => sub { $_[0] });
    my @sizes = pipe_sizes($w);
    my @psz = map { $_->{psz} } @{ $w->{w} };
    my ($total, $max, $min) = (0, 0, 1e12);
    for (@sizes) { $total += $_; $max = $_ if $_ > $max; $min = $_ if $_ < $min }
    $largest{$workers} = $max;
    is(scalar @sizes, 2 * $workers, "$workers workers: two pipes each");
    cmp_ok($min, '>=', 65536, "$workers workers: no pipe below the ordinary 64 KB");
    SKIP: {
        skip 'no per-user pipe quota', 1 unless $quota;
        cmp_ok($total, '<=', $quota / 4, "$workers workers: $total bytes of pipes, well under the quota of $quota");
    }
    is_deeply(\@psz, [ @sizes[ grep { $_ % 2 == 0 } 0 .. $#sizes ] ],
              "$workers workers: writes are cut to the input pipe's size");
    is_deeply([ $w->map(1 .. 3 * $workers) ], [ 1 .. 3 * $workers ], "$workers workers: the service works");
    $w->shutdown;
}

SKIP: {
    skip 'a pipe quota under 8 MB', 1 if $quota && $quota < 8 << 20;
    cmp_ok($largest{2}, '>=', 256 << 10, 'a service of 2 workers still gets large pipes');
}
SKIP: {
    skip 'no per-user pipe quota', 1 unless $quota;
    cmp_ok($largest{40}, '<', $largest{2}, 'a service of 40 workers grows its pipes less');
}

done_testing;
