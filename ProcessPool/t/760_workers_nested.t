# A service made inside a worker of another service: its workers close
# only pipes of pools, never a file of the worker that made them, even one
# that now has the number a pool's pipe had in the parent.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use lib 't/lib';
use TestUtil qw(children);
use Brindlecove::ProcessPool::Workers;

alarm 120;
my $W = 'Brindlecove::ProcessPool::Workers';
my $dir = tempdir(CLEANUP => 1);

# A service of the parent: its worker pipes' numbers are closed in the
# workers of every later service at their start.
my $first = $W->new(workers => 1, handler => sub { $_[0] });
my %pool_fd = map { $_ => 1 } map { $first->{pool}->$_(0) } qw(wfd rfd efd);

our ($log, @opened);
my $outer = $W->new(
    workers => 1,
    # opened after the start closed those numbers: one of the files gets
    # one of them
    init => sub {
        while (@opened < 10) {
            open(my $fh, '>>', "$dir/log") or die "log: $!";
            push @opened, $fh;
            $log = $fh;
            last if $pool_fd{ fileno $fh };
        }
    },
    handler => sub {
        my $inner = $W->new(workers => 2, handler => sub {
            my $n = syswrite($log, "inner $_[0]\n");
            return defined $n ? 'ok' : "failed: $!";
        });
        my @r = $inner->map(1 .. 4);
        $inner->shutdown;
        my $n = syswrite($log, "outer\n");
        return join ',', ($pool_fd{ fileno $log } ? 'on a pool number' : 'elsewhere'),
            @r, defined $n ? 'ok' : "failed: $!";
    },
);

my ($r) = $outer->map('go');
my ($where, @writes) = split /,/, $r;
is($where, 'on a pool number', "the outer worker's log took a number of the parent's pool");
is_deeply(\@writes, [ ('ok') x 5 ], 'the inner workers and the outer worker write to the log');

$outer->shutdown;
$first->shutdown;
open(my $fh, '<', "$dir/log") or die "log: $!";
my @lines = sort <$fh>;
is_deeply(\@lines, [ map("inner $_\n", 1 .. 4), "outer\n" ], 'every line is in the log');
is(join(',', children()), '', 'no child left');
done_testing;
