# Requests and replies as Perl data: each value arrives as it was given
# (undef, numbers, bytes, characters, nested structures, objects of their
# class), both ways; a request that can't travel is refused, named by its
# index, before any request of the call is sent.
use strict;
use warnings;
use lib 't/lib';
use Test::More;
use File::Temp ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers;
use TestUtil qw(fds slurp);
use ServiceTest qw(nothing_left);

alarm 120;
my $W = 'Brindlecove::ProcessPool::Workers';
my $fds0 = fds();

package Point { sub new { my ($c, %a) = @_; bless {%a}, $c } sub norm1 { abs($_[0]{x}) + abs($_[0]{y}) } }

my @values = (
    [ 'undef',             undef ],
    [ 'empty string',      '' ],
    [ 'zero',              0 ],
    [ 'a float',           1.5 ],
    [ 'a negative',        -3 ],
    [ 'every byte',        join('', map { chr } 0 .. 255) ],
    [ 'latin-1 bytes',     "caf\xe9" ],
    [ 'latin-1 characters', do { my $s = "caf\xe9"; utf8::upgrade($s); $s } ],
    [ 'wide characters',   "caf\x{e9} \x{2603}" ],
    # perl's own forms past Unicode: refused as "not well-formed UTF-8"
    [ 'characters past Unicode', "a\x{200000}\x{7FFFFFFF}" ],
    [ 'a long string',     'x' x 300_000 ],
    [ 'an array',          [ 1, [ 2, undef ], "\x{2603}" ] ],
    [ 'a hash',            { a => { b => [ 1, 2 ] }, "k\x{e9}" => undef } ],
    [ 'a scalar ref',      \"inside" ],
    [ 'an object',         Point->new(x => 3, y => -4) ],
);

# What the handler saw of its request: the value, its class or kind, and
# whether it was a character string.
my $w = $W->new(workers => 2, handler => sub {
    my ($v) = @_;
    return [ $v, ref($v) || (defined $v ? 'plain' : 'undef'), defined $v && !ref $v && utf8::is_utf8($v) ? 1 : 0,
             Scalar::Util::blessed($v) ? $v->norm1 : undef ];
});
{
    my @got = $w->map(map { $_->[1] } @values);
    for my $i (0 .. $#values) {
        my ($name, $v) = @{ $values[$i] };
        my ($back, $kind, $chars, $method) = @{ $got[$i] };
        is_deeply($back, $v, "$name: the handler's copy comes back equal");
        is($kind, ref($v) || (defined $v ? 'plain' : 'undef'), "$name: of the same kind in the worker");
        is($chars, defined $v && !ref $v && utf8::is_utf8($v) ? 1 : 0, "$name: characters stay characters, bytes bytes")
            unless ref $v;
        is($method, 7, "$name: its class's methods work in the worker") if ref $v eq 'Point';
    }
    is(ref $got[-1][0], 'Point', 'a reply that is an object comes back blessed');
    my @by_submit;
    for my $i (0 .. $#values) {
        $w->submit($values[$i][1], sub { $by_submit[$i] = $_[0][0] });
    }
    $w->wait;
    is_deeply(\@by_submit, [ map { $_->[1] } @values ], 'submit carries the same values');
}

# A request that can't travel: refused at once, named by its index, and
# nothing of the call is sent.
{
    my $log = File::Temp->new;
    my $logged = $W->new(workers => 2, handler => sub {
        open my $fh, '>>', $log->filename or die; print {$fh} "$_[0]\n"; close $fh; $_[0] });
    my @bad = (
        [ 'a code reference', sub { 1 },   qr/Can't store CODE items/ ],
        [ 'a glob',           *STDOUT,     qr/glob/ ],
        [ 'a glob reference', \*STDOUT,    qr/Can't store GLOB items/ ],
        [ 'a nested code ref', { f => [ sub { 2 } ] }, qr/Can't store CODE items/ ],
        # the workers' reader refused it, and with it the whole batch;
        # Carp died on it while it formatted map's arguments
        [ 'characters that are not UTF-8', not_utf8(), qr/a character string that is not well-formed UTF-8/ ],
    );
    for my $b (@bad) {
        my ($name, $v, $why) = @$b;
        my $line = __LINE__ + 1;
        ok(!eval { $logged->map('one', 'two', $v, 'four'); 1 }, "$name: map refuses it");
        like($@, qr/^request 2 can't be copied to a worker: /, "$name: named by its index");
        like($@, $why, "$name: saying why");
        like($@, qr/ at \Q$0\E line $line\.$/, "$name: as the caller's error");
        ok(!eval { $logged->submit($v, sub { }); 1 }, "$name: submit refuses it");
        like($@, qr/^request 0 can't be copied to a worker: /, "$name: submit's is request 0");
    }
    is_deeply([ $logged->map('after') ], ['after'], 'the service goes on');
    is(slurp($log->filename), "after\n", 'no request of a refused call was sent');
    $logged->shutdown;
}

# A string flagged as characters whose bytes are not UTF-8 (perl trusts
# the flag; Encode::_utf8_on, XS code or a bad :utf8 layer make such
# strings).  As a reply it fails its own request only: it used to make the
# parent's reader refuse the whole batch, with the callbacks of the others
# never called.
sub not_utf8 { my $s = "\xff\xfe"; require Encode; Encode::_utf8_on($s); $s }
{
    my $w = $W->new(workers => 1, handler => sub { $_[0] == 5 ? not_utf8() : "ok $_[0]" });
    my %got;
    $w->submit($_, do { my $i = $_; sub { $got{$i} = defined $_[1] ? "error: $_[1]" : $_[0] } }) for 1 .. 10;
    $w->wait;
    is(scalar(keys %got), 10, 'bad characters in a reply: every callback of the batch is called');
    like($got{5}, qr/^error: its reply can't be copied to the parent: a character string that is not well-formed UTF-8/,
         '... the one with them fails');
    is(scalar(grep { $got{$_} eq "ok $_" } 1 .. 10), 9, '... the others are answered');
    ok(!eval { $w->map(1 .. 10); 1 }, 'map with such a reply croaks');
    like($@, qr/^request 4 failed: its reply can't be copied/, '... naming it');
    $w->shutdown;
}

# A tied request is read once, also when map croaks: Carp read map's
# arguments again to make its message.
{
    package Counted { sub TIESCALAR { bless [0], $_[0] } sub FETCH { $_[0][0]++; 'value' } }
    my $w = $W->new(workers => 1, handler => sub { die "no\n" if $_[0] eq 'value'; 'ok' });
    for my $case ([ 'the handler dies', [] ], [ 'another request is refused', [ sub { 1 } ] ]) {
        my $counter = tie my $t, 'Counted';
        ok(!eval { $w->map('a', $t, @{ $case->[1] }); 1 }, "$case->[0]: map croaks");
        is($counter->[0], 1, "... and read the tied request once");
    }
    $w->shutdown;
}
# A computed number on its own, both ways: its 15-digit string form would
# arrive as another number (0.1 + 0.2 as "0.3", which is not == to it).
{
    my $check = $W->new(workers => 1, handler => sub {
        my ($x) = @_;
        return $x == 1 / 3 ? 0.1 + 0.2 : "the worker got $x";
    });
    my ($r) = $check->map(1 / 3);
    ok($r == 0.1 + 0.2 && "$r" eq '' . (0.1 + 0.2), 'a float request and a float reply keep every bit')
        or diag($r);
    my @numbers = (0.1 + 0.2, 1 / 3, 2 / 3 * 1e-300, -1e308 * 1.5);
    my @echo = $w->map(@numbers);
    is(scalar(grep { $echo[$_][0] == $numbers[$_] } 0 .. $#numbers), scalar @numbers,
       "... and the handler's copies of such numbers come back equal");
    # an integer perl flags as a float too, once compared with a fraction
    my $id = 1234567890123456;
    my $flagged = $id > 0.5;
    my ($back) = $check->map($id);
    is($back, 'the worker got 1234567890123456', 'an integer also flagged as a float arrives as its digits');
    $check->shutdown;
}
$w->shutdown;

# A few slow requests on idle workers run at once, one per worker, also
# after light requests have taught the service that requests are cheap.
{
    my $slow = $W->new(workers => 2, handler => sub { select(undef, undef, undef, $_[0]) if $_[0]; $$ });
    my @pids = $slow->map(0.3, 0.3);
    isnt($pids[0], $pids[1], 'two slow requests on two idle workers: one each');
    $slow->map((0) x 20_000);
    @pids = $slow->map(0.3, 0.3);
    isnt($pids[0], $pids[1], 'and after many light ones');
    my %seen;
    $seen{$_}++ for $slow->map((0.1) x 8);
    is_deeply([ map { $_ >= 3 ? 'spread' : $_ } values %seen ], [ 'spread', 'spread' ],
        'eight slow requests: spread over both');
    $slow->shutdown;
}

# What map's requests refer to is what they were when map was called,
# even when a submit callback that runs during map changes it: map packs
# references as it goes only while no such callback can run.
{
    my $w = $W->new(workers => 2, handler => sub {
        Time::HiRes::sleep($_[0] eq 'slow' ? 0.05 : 0.001) unless ref $_[0];
        ref $_[0] ? join(',', sort keys %{ $_[0] }) : $_[0];
    });
    $w->map(1);
    my %h = (a => 1);
    $w->submit('slow', sub { $h{added_by_callback} = 1 });
    my @r = $w->map((map { "r$_" } 1 .. 400), \%h);
    ok($h{added_by_callback}, 'the callback ran meanwhile');
    is($r[-1], 'a', 'map saw the request as it was called');
    %h = (a => 1);
    @r = $w->map((map { "r$_" } 1 .. 10), \%h, { b => [1, 2] });
    is_deeply([ @r[-2, -1] ], [ 'a', 'b' ], 'with no callback to run, references packed late arrive whole');
    $w->shutdown;
}

nothing_left($fds0);
done_testing;
