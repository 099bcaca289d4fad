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

# What a handler dies with fails its own request only, and is its message:
# an object's overloading may die too, or make it false.  In the workers'
# native loop and in their Perl one (with a time limit).  A dying string
# form failed the rest of the batch, and a false object was an answer of
# undef.
package BoolDies { use overload 'bool' => sub { die "bool died\n" }, '""' => sub { 'a BoolDies error' }, fallback => 1 }
package StrDies  { use overload '""' => sub { die "str died\n" }, fallback => 1 }
package FalseErr { use overload 'bool' => sub { 0 }, '""' => sub { 'refused' }, fallback => 1 }
package EmptyErr { use overload '""' => sub { '' }, fallback => 1 }
for my $case (
    [ BoolDies => qr/^a BoolDies error\z/ ],
    [ StrDies  => qr/^died with a StrDies object whose string form died: str died\z/ ],
    [ FalseErr => qr/^refused\z/ ],
    [ EmptyErr => qr/^died\z/ ],
) {
    my ($class, $want) = @$case;
    for my $timeout (0, 60) {
        my $name = "a $class error" . ($timeout ? ', with a time limit' : '');
        my $w = $W->new(workers => 1, timeout => $timeout,
            handler => sub { die bless({}, $class) if $_[0] == 500; "r$_[0]" });
        $w->map(1000 .. 3000);    # batches of hundreds
        my %got;
        $w->submit($_, do { my $i = $_; sub { $got{$i} = defined $_[1] ? "E:$_[1]" : $_[0] } }) for 0 .. 999;
        $w->wait;
        my @failed = grep { $got{$_} =~ /^E:/ } 0 .. 999;
        is("@failed", '500', "$name: only its request fails");
        like($got{500} =~ s/^E://r, $want, "$name: with the object's text");
        $w->shutdown;
    }
}

# The same for a record of map_lines whose output is an object whose
# string form dies: the rest of its block was failed with it.
{
    my $w = $W->new(workers => 1, handler => sub { $_[0] == 500 ? bless({}, 'StrDies') : "o$_[0]" });
    my $in = join '', map { "$_\n" } 1 .. 1000;
    open my $ih, '<', \$in or die;
    my $out = '';
    open my $oh, '>', \$out or die;
    my @failed;
    my $st = $w->map_lines($ih, $oh, on_error => sub { push @failed, "@_" });
    is_deeply(\@failed, ["500 its output can't be made a string: str died"], 'map_lines: that record alone fails');
    is($out, join('', map { "o$_\n" } grep { $_ != 500 } 1 .. 1000), 'map_lines: the others are written');
    $w->shutdown;
}

done_testing;
