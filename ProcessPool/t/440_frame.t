# Brindlecove::ProcessPool::Frame: values to items and back, the exact
# bytes, what cannot be copied, malformed payloads, Perl code that changes
# the array or the payload while they are worked on, taint, and leaks.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use Scalar::Util qw(blessed refaddr);
use Storable ();
use TestUtil qw(rss_steady croaked_with);
use ChildPerl qw(run_perl);
use Brindlecove::ProcessPool::Frame;

BEGIN {
    no strict 'refs';
    *$_ = \&{"Brindlecove::ProcessPool::Frame::$_"}
        for qw(pack_requests pack_payload pack_replies cut count unpack_items split_items);
}

# The payload of a whole item list, as the service builds one from cut.
sub payload_of {
    my ($items) = @_;
    my ($n, $end) = cut($items, 0, 2**32);
    return pack('L', $n) . substr($items, 0, $end);
}

sub round_trip { my ($vals, $errs) = unpack_items(payload_of(pack_requests(\@_)), 0); return @$vals }

sub item { my ($type, $bytes) = @_; $type eq 'U' ? 'U' : $type . pack('L', length $bytes) . $bytes }
sub hexs { join ' ', map { sprintf '%02x', ord } split //, $_[0] }

# --------------------------------------------------------------- classes

package Point { sub new { my ($c, %a) = @_; bless {%a}, $c } sub norm { abs($_[0]{x}) + abs($_[0]{y}) } }

package Loud {
    our $STRINGIFIED = 0;
    use overload '""' => sub { $STRINGIFIED++; 'loud' }, 'eq' => sub { "$_[0]" eq "$_[1]" };
    sub new { bless { v => $_[1] }, $_[0] }
}

package Counted {
    our $FETCHES = 0;
    sub TIESCALAR { my ($c, $v) = @_; bless \$v, $c }
    sub FETCH { $FETCHES++; ${ $_[0] } }
    sub STORE { ${ $_[0] } = $_[1] }
}

package CountedArray {
    our $FETCHES = 0;
    sub TIEARRAY { my ($c, @v) = @_; bless [@v], $c }
    sub FETCH { $FETCHES++; $_[0][$_[1]] }
    sub FETCHSIZE { scalar @{ $_[0] } }
    sub STORE { $_[0][$_[1]] = $_[2] }
}

# A tied scalar whose FETCH runs $do first; an object whose string form
# runs $do first.
package Acting {
    sub TIESCALAR { my ($c, $v, $do) = @_; bless [$v, $do], $c }
    sub FETCH { $_[0][1]->(); $_[0][0] }
    sub STORE { }
    use overload '""' => sub { $_[0][1]->(); $_[0][0] };
    sub new { my ($c, $v, $do) = @_; bless [$v, $do], $c }
}

package main;

# ------------------------------------------------------------- the bytes

# The wire format itself, each type once: what the other end must read.
{
    my $one = [1];
    my $shared = [$one, $one];
    my $img = Storable::freeze($shared);
    my $items = pack_requests([undef, 'ab', "\x{263a}", [1], $shared, 7]);
    is(hexs($items), hexs(join '', item(U => ''), item(B => 'ab'), item(C => "\xe2\x98\xba"),
                                   item(P => 'a' . pack('L', 1) . 'i' . pack('q', 1)), item(S => $img),
                                   item(B => '7')),
       'pack_requests: U, B (a number too), C as UTF-8 bytes, P for plain data (an array of 1), '
       . 'S as the Storable image of what is not (an array shared)');
    ok(!utf8::is_utf8($items), '... a byte string');
    is(hexs(pack_requests([])), '', 'no values: no bytes');
    is(hexs(pack_replies([1, 2], { 1 => "\x{e9}t\x{263a}" })),
       hexs(pack('L', 2) . item(B => '1') . item(E => "\xc3\xa9t\xe2\x98\xba")),
       'pack_replies: the count, then the items; an error as its UTF-8 bytes');
}

# ------------------------------------------------------------ round trips

{
    my $bytes = join '', map { chr } 0 .. 255;
    my $big = substr($bytes x 4097, 0, 2**20);
    my $up = "caf\xe9";
    utf8::upgrade($up);
    my $point = Point->new(x => 3, y => -4);
    my $regex = qr/^a(b+)c$/i;
    # [ name, value, flagged as characters ]
    my @cases = (
        [ 'undef',                  undef ],
        [ 'empty string',           '' ],
        [ '"0"',                    '0' ],
        [ 'the number 0',           0 ],
        [ 'a float',                1.5 ],
        [ 'a negative integer',     -3 ],
        [ 'every byte, NULs',       $bytes ],
        [ 'high bytes, no flag',    "caf\xe9" ],
        [ 'wide characters',        "caf\x{e9} \x{2603}", 1 ],
        [ 'upgraded, same chars',   $up,                  1 ],
        [ 'a 1 MB string',          $big ],
        [ 'nested hash and array',  { a => [1, { b => [undef, 'x'] }], c => {} } ],
        [ 'a scalar reference',     \'scalar' ],
        [ 'a reference to a reference', \\42 ],
        [ 'a blessed object',       $point ],
        [ 'a regexp',               $regex ],
    );
    my @back = round_trip(map { $_->[1] } @cases);
    is(scalar @back, scalar @cases, 'as many values back as went');
    for my $k (0 .. $#cases) {
        my ($name, $want, $chars) = @{ $cases[$k] };
        my $got = $back[$k];
        if (ref $want eq 'Regexp') {
            ok(ref $got eq 'Regexp' && 'xABBC' !~ $got && 'ABbC' =~ $got, "$name: a working Regexp");
        } elsif (ref $want) {
            is_deeply($got, $want, "$name: the same structure");
            isnt(refaddr($got), refaddr($want), "$name: a copy");
        } else {
            ok(defined $got == defined $want && (!defined $want || $got eq $want), "$name: the same value")
                or diag(defined $got ? hexs(substr($got, 0, 40)) : 'undef');
            is(!!utf8::is_utf8($got // ''), !!$chars, "$name: flagged " . ($chars ? 'on' : 'off'));
        }
    }
    my $p = $back[14];
    is(blessed($p), 'Point', 'the object: its class');
    is($p->norm, 7, '... and its methods');
}

# A number that was never made a string goes as the double itself (an N
# item): its string form keeps 15 digits, so 0.1 + 0.2 would arrive as
# "0.3", a different number.  A string goes as that string, also when it
# was used as a number.
{
    my $sum = 0.1 + 0.2;
    is(hexs(pack_requests([$sum])), hexs(item(N => pack('d', 0.1 + 0.2))),
       'a number with no string form: an N item holding the double');
    # an integer that perl also flags as a float (compared with a
    # fraction) goes as its digits: as a double it came back as
    # 1.23456789012346e+15
    my $id = 1234567890123456;
    my $flagged = $id > 0.5;
    is(hexs(pack_requests([$id])), hexs(item(B => '1234567890123456')),
       '... an integer flagged as a float too: its digits');
    my $text = '0.30';
    my $used = $text + 0;
    is(hexs(pack_requests([$text])), hexs(item(B => '0.30')), '... a string used as a number: the string');
    my @numbers = (0.1 + 0.2, 1 / 3, 1e300, 5e-324, -1.5, 9**9**9, -9**9**9, 2**53 + 1.0, 4.0);
    my @back = round_trip(@numbers, 9**9**9 / 9**9**9);
    my @wrong = grep { !($back[$_] == $numbers[$_] && "$back[$_]" eq "$numbers[$_]") } 0 .. $#numbers;
    is("@wrong", '', 'numbers arrive equal under == and eq: ' . join(', ', @numbers));
    ok($back[-1] != $back[-1], '... NaN as NaN');
}

# Read once: a tied element's FETCH runs once, an overloaded object goes
# whole, never stringified.
{
    my @v = (1, undef, Loud->new(5));
    tie $v[1], 'Counted', 'tied value';
    local $Counted::FETCHES = 0;
    local $Loud::STRINGIFIED = 0;
    my @back = round_trip(@v);
    is($Counted::FETCHES, 1, 'a tied element: FETCH once');
    is($back[1], 'tied value', '... its value');
    is($Loud::STRINGIFIED, 0, 'an overloaded object: not stringified');
    is(ref $back[2], 'Loud', '... it arrives as the object');
    is($back[2]{v}, 5, '... with its contents');

    tie my @t, 'CountedArray', 'a', [2], undef;
    local $CountedArray::FETCHES = 0;
    is_deeply([round_trip(@t)], ['a', [2], undef], 'a tied array: its values');
    is($CountedArray::FETCHES, 3, '... FETCH once per element');

    # FETCH or an error object's overloading may drop the very scalar
    # being read
    my @gone = (1, 2, 3);
    tie $gone[1], 'Acting', 'fetched', sub { @gone = () };
    is_deeply((unpack_items(payload_of(pack_requests(\@gone))))[0], [1, 'fetched', undef],
              'a FETCH that empties the array: its value, then undef');
    my %errs;
    %errs = (0 => Acting->new('deleted', sub { %errs = () }), 1 => 'second');
    is_deeply((unpack_items(pack_replies([1, 2], \%errs)))[1], { 0 => 'deleted' },
              'an error object that empties %errors while stringified: its text; the next index finds none');

    my @sparse = (1);
    $sparse[3] = 4;
    is_deeply([unpack_items(payload_of(pack_requests(\@sparse)))]->[0], [1, undef, undef, 4],
              'nonexistent elements are undef');

    local $@ = 'kept';
    pack_requests([[1]]);
    is($@, 'kept', "freezing leaves the caller's \$@ alone");
}

# ---------------------------------------------------- what can't be copied

{
    # [ name, value, reason ]
    my @refused = (
        [ 'a code reference',          sub { 1 },        "Can't store CODE items" ],
        [ 'a glob reference',          \*STDOUT,         "Can't store GLOB items" ],
        [ 'a glob',                    *STDOUT,          'it is a glob' ],
        [ 'an I/O handle',             *STDOUT{IO},      "Can't store IO items" ],
        [ 'code inside a structure',   { k => [sub {}] }, "Can't store CODE items" ],
    );
    for my $case (@refused) {
        my ($name, $bad, $why) = @$case;
        my @v = ('a', [1], $bad, 'd');
        my $r = eval { pack_requests(\@v) };
        like($@, croaked_with("request 2 can't be copied to a worker: $why"), "pack_requests, $name: its index and why");
        ok(!defined $r && @v == 4, '... nothing returned, the array as it was');
    }

    # a batch's whole payload: the same items after their count, from any
    # index, of any count; a request refused by its index in the array
    my @v = (undef, 'ab', "\x{263a}", [1, { k => 'v' }], 7, Point->new(x => 1, y => 2));
    my @bad;
    for my $from (0 .. @v) {
        for my $count (0 .. @v - $from, -1) {
            my @args = $count < 0 ? (\@v, $from) : (\@v, $from, $count);
            my $n = $count < 0 ? @v - $from : $count;
            my $want = pack('L', $n) . pack_requests(@args);
            push @bad, "from $from, count $count" unless pack_payload(@args) eq $want;
        }
    }
    push @bad, 'all' unless pack_payload(\@v) eq payload_of(pack_requests(\@v));
    is("@bad", '', 'pack_payload: the count, then what pack_requests packs, for every slice');
    my @with_bad = ('a', 'b', sub { 1 });
    eval { pack_payload(\@with_bad, 1) };
    like($@, croaked_with("request 2 can't be copied to a worker: Can't store CODE items"),
         'pack_payload: a request refused by its index in the array');

    my %err = (0 => "handler died\n", 3 => "caf\x{e9} \x{2603}", 9 => 'beyond the values');
    my $payload = pack_replies([1, 'x', sub {}, 2, \*STDOUT, *STDERR, "\x{263a}"], \%err);
    my ($vals, $errs) = unpack_items($payload, 0);
    is_deeply($vals, [undef, 'x', undef, undef, undef, undef, "\x{263a}"],
              'pack_replies: values, undef in place of each failure');
    my $why = "its reply can't be copied to the parent:";
    is_deeply($errs, { 0 => "handler died\n", 2 => "$why Can't store CODE items", 3 => "caf\x{e9} \x{2603}",
                       4 => "$why Can't store GLOB items", 5 => "$why it is a glob" },
              '... the messages by index: given, or why the value could not go');
    ok(utf8::is_utf8($errs->{3}), '... characters come back as characters');

    # E items read back: characters only where the bytes are valid UTF-8
    # [ message given, read back, flagged ]
    for my $case (["plain ASCII", 'plain ASCII', 0], ["caf\xe9", "caf\xe9", 0],
                  ["caf\xc3\xa9", "caf\x{e9}", 1], ["\x{263a}", "\x{263a}", 1], ['', '', 0]) {
        my ($msg, $want, $flag) = @$case;
        my (undef, $e) = unpack_items(pack_replies([1], { 0 => $msg }));
        ok($e->{0} eq $want && !!utf8::is_utf8($e->{0}) == !!$flag, 'an error of ' . hexs($msg) . ' read back');
    }
    local $Loud::STRINGIFIED = 0;
    my (undef, $e) = unpack_items(pack_replies([1], { 0 => Loud->new(1) }));
    is_deeply([$e->{0}, $Loud::STRINGIFIED], ['loud', 1], 'an error object: stringified once');
}

# An item holds at most 4 GiB - 1 bytes: a longer value is refused, never
# written with its length cut to 32 bits.  It takes some 13 GB of memory
# and a minute: only when asked for.
SKIP: {
    skip 'set PROCPOOL_FRAME_4G=1 for values over 4 GiB (some 13 GB of memory)', 3
        unless $ENV{PROCPOOL_FRAME_4G};
    skip 'a 32-bit perl has no string that long', 3 if length(pack 'j', 0) < 8;
    my $big = 'x' x 2**32;
    my $why = 'it is 4294967296 bytes long, more than the 4294967295 an item can hold';
    eval { pack_requests([1, $big]) };
    like($@, croaked_with("request 1 can't be copied to a worker: $why"), 'a 4 GiB request: refused');
    my (undef, $e) = unpack_items(pack_replies(['a', $big], {}));
    is($e->{1}, "its reply can't be copied to the parent: $why", 'a 4 GiB reply: its error');
    chop $big;
    my $items = pack_requests([$big]);
    is(length $items, 5 + 2**32 - 1, 'one byte less: it fits');
}

# ------------------------------------------------------------ cut, split

{
    my @v = (undef, '', 'abc', "\x{263a}", [1], 'x' x 300, undef);
    my @sizes = (1, 5, 8, 8, length item(P => 'a' . pack('L', 1) . 'i' . pack('q', 1)), 305, 1);
    my @ends = (0);
    push @ends, $ends[-1] + $_ for @sizes;
    my $items = pack_requests(\@v);
    is(length $items, $ends[-1], 'the list: as long as its items');
    my @bad;
    for my $from (0 .. $#v + 1) {
        for my $max (0 .. @v + 1) {
            my $n = $max < @v - $from ? $max : @v - $from;
            my @got = cut($items, $ends[$from], $max);
            push @bad, "from item $from, max $max: @got" unless "@got" eq "$n $ends[$from + $n]";
        }
    }
    is("@bad", '', 'cut from every item at every max: how many and where they end');
    is_deeply([cut($items, 0, 1e20)], [scalar @v, length $items], 'cut: a huge max takes them all');
    for my $case ([length($items) + 1, 1, 'a malformed item list (the offset lies past the end)'],
                  [-1, 1, 'a negative offset into an item list'],
                  [0, -1, 'a negative item count'],
                  [2, 9, 'a malformed item list (an unknown item type)']) {
        my ($off, $max, $msg) = @$case;
        eval { cut($items, $off, $max) };
        like($@, croaked_with("internal error: $msg"), "cut($off, $max): internal error");
    }
    eval { cut(substr($items, 0, -2), 0, 99) };
    like($@, qr/^internal error: a malformed item list \(an item's length runs past the end\)/,
         'cut: a list cut short');

    my $payload = 'prefix' . payload_of($items);
    my @one = split_items($payload, 6);
    is(scalar @one, scalar @v, 'split_items: one payload per item');
    is(join('', map { substr($_, 4) } @one), $items, '... each with its item, in order');
    is_deeply([map { unpack('L', $_) } @one], [(1) x @v], '... and a count of 1');
    is_deeply([map { @{ (unpack_items($_))[0] } } @one], [@v[0 .. 3], [1], @v[5, 6]], '... each readable');
    is(count($payload, 6), scalar @v, 'count: the count of a whole payload');
    is_deeply([split_items(pack('L', 0))], [], 'split_items: an empty payload, no payloads');
}

# ----------------------------------------------------- malformed payloads

{
    my $good = pack_replies(['a', [1, 2], undef, "\x{263a}"], { 2 => 'e' });
    my $clean = 1;
    for my $len (0 .. length($good) - 1) {
        for my $fn (\&unpack_items, \&split_items, \&count) {
            $clean &&= !eval { $fn->(substr($good, 0, $len)); 1 } && $@ =~ /^internal error: a malformed payload/;
        }
    }
    ok($clean, 'a payload cut short at every byte: an internal error from every reader');

    # [ name, payload, reason ]
    my @malformed = (
        [ 'unknown type',     pack('L', 2) . 'U' . 'X',                    'an unknown item type' ],
        [ 'count too high',   pack('L', 3) . 'UU',                         'fewer items than its count' ],
        [ 'count too low',    pack('L', 1) . 'UU',                         'bytes after its last item' ],
        [ 'trailing byte',    $good . 'U',                                 'bytes after its last item' ],
        [ 'length past end',  pack('L', 1) . 'B' . pack('L', 2**32 - 1) . 'ab', "an item's length runs past the end" ],
        [ 'no count',         'UU',                                        'it ends inside the count' ],
        [ 'C item not UTF-8', pack('L', 2) . 'U' . item(C => "ab\xff"),    'item 1 is not UTF-8' ],
        [ 'N item of 7 bytes', pack('L', 1) . item(N => 'abcdefg'),        'a number item whose length is not 8' ],
        [ 'N item of 9 bytes', pack('L', 1) . item(N => 'abcdefghi'),      'a number item whose length is not 8' ],
        [ 'characters',       "\x{263a}" . $good,                          'it holds characters above 0xFF' ],
        [ 'offset past end',  [$good, length($good) + 1],                  'the offset lies past the end' ],
    );
    for my $case (@malformed) {
        my ($name, $p, $why) = @$case;
        my @args = ref $p ? @$p : ($p, 0);
        my $r = eval { unpack_items(@args); 1 };
        like($@, croaked_with("internal error: a malformed payload ($why)"), "unpack_items, $name: $why");
    }
    eval { unpack_items($good, -1) };
    like($@, croaked_with('internal error: a negative offset into a payload'), 'a negative offset');

    my $junk = pack('L', 3) . 'U' . item(S => 'not an image') . item(B => 'after');
    my ($v, $e) = unpack_items($junk);
    is_deeply([ $v->[1], $v->[2], [ keys %$e ] ], [ undef, 'after', [1] ],
              'an S item Storable refuses: undef, an error of its own, the next item read');
    like($e->{1}, qr/^can't be thawed: \S/, '... saying why');
}

# A loop control in a Storable hook (freeze or thaw) can't leave through
# the native code into a loop of the caller's: it fails its own value.
{
    package LoopHook;
    our $IN = 'none';
    sub new { bless { v => 1 }, shift }
    sub STORABLE_freeze { no warnings 'exiting'; next if $IN eq 'freeze'; ('x') }
    sub STORABLE_thaw   { no warnings 'exiting'; next if $IN eq 'thaw'; $_[0]{v} = 1 }
    package main;
    my @seen;
    for my $round (1 .. 2) {
        local $LoopHook::IN = 'thaw';
        my $p = pack_replies([ 'a', LoopHook->new, 'b' ], {});
        my ($v, $e) = unpack_items($p);
        push @seen, $round;
        is_deeply([ $v->[0], $v->[2] ], [ 'a', 'b' ], "a thaw hook doing next, round $round: the others read");
        like($e->{1}, qr/^can't be thawed: Can't "next" outside a loop block/, '... it fails alone');
    }
    is("@seen", '1 2', 'the caller\'s loop was not resumed by the hook');
    for my $round (1 .. 2) {
        local $LoopHook::IN = 'freeze';
        my ($v, $e) = unpack_items(pack_replies([ 'a', LoopHook->new, 'b' ], {}));
        like($e->{1}, qr/^its reply can't be copied to the parent: .*"next" outside a loop block/,
             "a freeze hook doing next, round $round: it fails alone");
    }
}

# A payload given as something other than a plain byte string is read once.
{
    my $payload = pack_replies([1, 'two'], {});
    tie my $tied, 'Counted', $payload;
    local $Counted::FETCHES = 0;
    is_deeply((unpack_items($tied))[0], [1, 'two'], 'a tied payload');
    is($Counted::FETCHES, 1, '... FETCH once');
    my $up = $payload;
    utf8::upgrade($up);
    is_deeply((unpack_items($up))[0], [1, 'two'], 'an upgraded payload: read as its bytes');
}

# ------------------------------------------- Perl code changing what is read

# STORABLE_freeze hooks that change or drop the array being packed.
package Meddler {
    our $DO;
    sub new { bless { n => $_[1] }, $_[0] }
    sub STORABLE_freeze { my ($self) = @_; $DO->(); return "n=$self->{n}" }
    sub STORABLE_thaw { my ($self, undef, $s) = @_; ($self->{n}) = $s =~ /n=(\d+)/; $DO->() }
}
package main;

{
    my @v;
    my $ref;
    # [ name, what the hook does, what arrives ]
    my @cases = (
        [ 'clears the array',   sub { @v = () },                [ 'n=1', undef, undef ] ],
        [ 'shifts the array',   sub { shift @v },               [ 'n=1', 'c', undef ] ],
        [ 'grows the array',    sub { push @v, ('z') x 1000 },  [ 'n=1', 'b', 'c' ] ],
        [ 'drops its last reference', sub { undef $ref },      [ 'n=1', 'b', 'c' ] ],
        [ 'replaces elements',  sub { $_ = 'new' for @v[1, 2] }, [ 'n=1', 'new', 'new' ] ],
    );
    for my $case (@cases) {
        my ($name, $do, $want) = @$case;
        @v = (Meddler->new(1), 'b', 'c');
        $ref = [@v];
        my $target = $name =~ /last reference/ ? $ref : \@v;
        local $Meddler::DO = $do;
        my $items = eval { pack_requests($target) };
        is($@, '', "a freeze hook that $name: no error");
        local $Meddler::DO = sub {};
        my @back = round_trip_items($items);
        is_deeply([ "n=$back[0]{n}", @back[1 .. $#back] ], $want, "... the elements as they were at their turn");
    }
    sub round_trip_items { return @{ (unpack_items(payload_of($_[0])))[0] } }
}

# STORABLE_thaw hooks that change the payload string being read.
{
    my $payload;
    my $fresh = do { local $Meddler::DO = sub {}; pack_replies([Meddler->new(7), 'after', [3]], {}) };
    my $next = 9 + unpack('x5 L', $fresh);    # where item 1 starts
    # [ name, what the hook does, dies with ]
    my @cases = (
        [ 'copies it anew',       sub { $payload = "$payload" },                      undef ],
        [ 'makes it longer',      sub { $payload .= 'x' x 100_000 },                  undef ],
        [ 'breaks the next item', sub { substr($payload, $next, 1) = 'X' },        'internal error: a malformed payload (an unknown item type)' ],
        [ 'shortens it',          sub { substr($payload, 20) = '' },                'internal error: the payload changed while it was read' ],
        [ 'empties it',           sub { $payload = '' },                            'internal error: the payload changed while it was read' ],
        [ 'makes it a number',    sub { $payload = 42 },                            'internal error: the payload changed while it was read' ],
        [ 'upgrades it',          sub { utf8::upgrade($payload) },                  'internal error: the payload changed while it was read' ],
        [ 'dies',                 sub { die "no thaw\n" },                           undef, "can't be thawed: no thaw" ],
    );
    for my $case (@cases) {
        my ($name, $do, $dies, $fails) = @$case;
        $payload = $fresh;
        local $Meddler::DO = $do;
        my ($vals, $errs) = eval { unpack_items($payload, 0) };
        if (defined $dies) {
            like($@, qr/^\Q$dies\E/, "a thaw hook that $name: $dies");
        } elsif (defined $fails) {
            is($@, '', "a thaw hook that $name: read on");
            is_deeply([$vals->[0], @$vals[1, 2], $errs], [undef, 'after', [3], { 0 => $fails }],
                      '... its value alone fails, saying why');
        } else {
            is($@, '', "a thaw hook that $name: read on");
            is_deeply([$vals->[0]{n}, @$vals[1, 2]], [7, 'after', [3]], '... every value right');
        }
    }
}

# ------------------------------------------------------------------ usage

for my $case ([\&pack_requests, [], 'pack_requests(\@values, from=0, count=all)'], [\&pack_requests, [{}], 'pack_requests(\@values, from=0, count=all)'],
              [\&pack_payload, [], 'pack_payload(\@values, from=0, count=all)'], [\&pack_payload, [[], 0, 1, 2], 'pack_payload(\@values, from=0, count=all)'],
              [\&pack_replies, [[]], 'pack_replies(\@values, \%errors)'],
              [\&pack_replies, [[], []], 'pack_replies(\@values, \%errors)'],
              [\&cut, ['U', 0], 'cut(items, offset, max)'],
              [\&unpack_items, [], 'unpack_items(payload, offset=0)']) {
    my ($fn, $args, $usage) = @$case;
    eval { $fn->(@$args) };
    like($@, croaked_with("Usage: Brindlecove::ProcessPool::Frame::$usage"), "usage: $usage with " . @$args . ' arguments');
}

# ------------------------------------------------------------------ taint

{
    my $s_payload = unpack 'H*', pack_replies([[1, 'in']], {});
    my $code = <<'PERL';
use strict;
use warnings;
use Brindlecove::ProcessPool::Frame;
use Scalar::Util qw(tainted);
my $F = 'Brindlecove::ProcessPool::Frame';
my $t = substr($ENV{PATH} // '', 0, 0);    # empty and tainted
sub show { print "$_[0] ", join(',', map { tainted($_) ? 1 : 0 } @_[1 .. $#_]), "\n" }
print 'storable ', ($INC{'Storable.pm'} ? 1 : 0), "\n";
# Storable is loaded by this first thaw, in a statement already tainted
my ($v) = Brindlecove::ProcessPool::Frame::unpack_items(pack('H*', shift) . $t);
show('thawed', $v->[0], $v->[0][0], $v->[0][1]);
my $payload = Brindlecove::ProcessPool::Frame::pack_replies(['b', "\x{263a}", [2], undef], { 3 => 'e' });
show('packed clean', $payload);
my ($vals, $errs) = Brindlecove::ProcessPool::Frame::unpack_items($payload . $t);
show('tainted', @$vals[0 .. 2], $vals->[2][0], $errs->{3});
($vals, $errs) = Brindlecove::ProcessPool::Frame::unpack_items($payload);
show('clean', @$vals[0 .. 2], $vals->[2][0], $errs->{3});
show('split', Brindlecove::ProcessPool::Frame::split_items($payload . $t));
show('requests', Brindlecove::ProcessPool::Frame::pack_requests(['a', "b$t"]));
show('replies', Brindlecove::ProcessPool::Frame::pack_replies(['a'], { 0 => "e$t" }));
PERL
    my $run = run_perl(code => $code, switches => ['-T'], args => [$s_payload]);
    is($run->{status}, 0, 'the taint-mode child ran') or diag($run->{err});
    my %got = map { /^(.+) (\S+)$/ ? ($1 => $2) : () } split /\n/, $run->{out};
    is($got{storable}, 0, 'Storable not loaded before the first thaw');
    is($got{thawed}, '1,1,1', 'a thaw from a tainted payload: the reference and what it holds, tainted');
    is($got{'packed clean'}, '0', 'packed from clean values: clean');
    is($got{tainted}, '1,1,1,1,1', 'a tainted payload: every value and message tainted');
    is($got{clean}, '0,0,0,0,0', 'a clean payload: none');
    is($got{split}, '1,1,1,1', 'split_items of a tainted payload: tainted');
    is($got{requests}, '1', 'pack_requests of a tainted value: tainted');
    is($got{replies}, '1', 'pack_replies of a tainted message: tainted');
}

# ------------------------------------------------------------------ leaks

# Every function, its failures included, many times over: a scalar or a
# buffer left behind per call grows VmRSS by megabytes.  Hooks that die
# are left out: Storable itself leaks kilobytes each time one does (so
# does a plain eval { Storable::freeze(...) }), which would hide ours.
{
    my $items = pack_requests(['a', [1, { b => 2 }], "\x{263a}", undef, Point->new(x => 1, y => 2)]);
    my $payload = payload_of($items);
    my $cycle = sub {
        my ($v, $e) = unpack_items($payload);
        pack_replies($v, { 1 => 'failed' });
        split_items($payload);
        cut($items, 0, 2);
        eval { pack_requests(['x', sub {}]) };
        eval { unpack_items(substr($payload, 0, -1)) };
        eval { unpack_items(pack('L', 1) . item(S => 'junk')) };
        local $Meddler::DO = sub { @_ = () };
        unpack_items(pack_requests([Meddler->new(1), 'x']) =~ s/^/pack('L', 2)/er);
    };
    rss_steady(10_000, $cycle);
}

done_testing;
