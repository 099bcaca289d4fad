# A reply that can't be copied to the parent (Storable refuses code
# references and globs) fails its own request only, named by its index.
use strict;
use warnings;
use Test::More;
use Brindlecove::ProcessPool::Workers;

alarm 120;
my $W = 'Brindlecove::ProcessPool::Workers';

for my $bad (
    [ 'a code reference', sub { sub { 1 } } ],
    [ 'a glob',           sub { \*STDOUT } ],
    [ 'a nested one',     sub { { list => [ 1, sub { 2 } ] } } ],
) {
    my ($name, $make) = @$bad;
    my $w = $W->new(workers => 2,
        handler => sub { $_[0] == 500 ? $make->() : "r$_[0]" });
    $w->map(1000 .. 3000);    # measured: batches hold hundreds of requests
    my @r = eval { $w->map(0 .. 999) };
    like($@, qr/^request 500 failed: its reply can't be copied to the parent: Can't store \w+ items/,
        "$name: map names the request whose reply it is");
    unlike($@, qr/and \d+ more/, "$name: and no other");

    my (%err, $ok);
    my $cb = sub { defined $_[1] ? $err{ $_[1] }++ : $ok++ };
    my @ids;
    for my $i (0 .. 999) {
        $w->submit($i, sub { push @ids, $i if defined $_[1]; $cb->(@_) });
    }
    $w->wait;
    is_deeply(\@ids, [500], "$name: with submit, only its request fails");
    is($ok, 999, "$name: the other 999 are answered");
    is_deeply([ $w->map(1, 2) ], [ 'r1', 'r2' ], "$name: the workers go on");
    $w->shutdown;
}

done_testing;
