# Brindlecove::ProcessPool::Frame's plain data: a reference to arrays,
# hashes and scalars (blessed or not) travels as a P item of nodes of its
# own; anything else anywhere in the value sends the whole item to
# Storable.  Round trips both ways over a table of values, compared to the
# flags; the exact nodes; what falls back, and that Storable then keeps
# what P cannot say; malformed bodies; taint; leaks.
use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use B ();
use Config;
use Hash::Util qw(lock_keys);
use Scalar::Util qw(blessed refaddr reftype weaken isweak);
use Storable ();
use TestUtil qw(rss_steady croaked_with);
use ChildPerl qw(run_perl);
use Brindlecove::ProcessPool::Frame;

BEGIN {
    no strict 'refs';
    *$_ = \&{"Brindlecove::ProcessPool::Frame::$_"} for qw(pack_requests pack_replies cut unpack_items);
}

my $IV64 = $Config{ivsize} >= 8;

# The payload of a whole item list, as the service builds one from cut.
sub payload_of {
    my ($items) = @_;
    my ($n, $end) = cut($items, 0, 2**32);
    return pack('L', $n) . substr($items, 0, $end);
}

# The values copied through requests and through replies: two arrays.
sub both_ways {
    my @v = @_;
    my ($req) = unpack_items(payload_of(pack_requests(\@v)));
    my ($rep, $err) = unpack_items(pack_replies(\@v, {}));
    die 'a reply failed: ' . join(' ', %$err) if %$err;
    return ($req, $rep);
}

# The item types pack_requests and pack_replies give the values: 'PS...'.
sub types_of {
    my ($items) = @_;
    my ($types, $off) = ('', 0);
    while ($off < length $items) {
        my $t = substr($items, $off, 1);
        $types .= $t;
        $off += $t eq 'U' ? 1 : 5 + unpack('L', substr($items, $off + 1, 4));
    }
    return $types;
}
sub types { types_of(pack_requests(\@_)) }
sub reply_types { types_of(substr(pack_replies(\@_, {}), 4)) }

# Nodes, written by hand from the format.
sub n_str { my ($tag, $s) = @_; $tag . pack('L', length $s) . $s }
sub n_b   { n_str(b => $_[0]) }
sub n_c   { my $s = $_[0]; utf8::encode($s); n_str(c => $s) }
sub n_d   { 'n' . pack('d', $_[0]) }
sub n_a   { 'a' . pack('L', scalar @_) . join('', @_) }
sub n_h   { 'h' . pack('L', @_ / 2) . join('', @_) }
sub n_o   { 'o' . n_b($_[0]) . $_[1] }
sub p_payload { pack('L', scalar @_) . join '', map { 'P' . pack('L', length $_) . $_ } @_ }

# A value written out with everything a copy must keep: what each
# scalar's public flags say it holds (a string, bytes or characters; an
# integer, signed or not; a number), keys with their UTF-8 flag, classes.
# A scalar is looked at through B and stringified only as a copy: the
# original keeps its flags for the next pack.
sub shape {
    no warnings 'recursion';
    my $v = \$_[0];
    return 'undef' unless defined $$v;
    if (ref $$v) {
        my $r = $$v;
        my $class = blessed $r;
        my $t = reftype $r;
        my $s = $t eq 'ARRAY' ? '[' . join(',', map { exists $r->[$_] ? shape($r->[$_]) : 'undef' } 0 .. $#$r) . ']'
              : $t eq 'HASH'  ? '{' . join(',', map { key_shape($_) . '=>' . shape($r->{$_}) } sort keys %$r) . '}'
              : $t eq 'SCALAR' || $t eq 'REF' ? '\\' . shape($$r)
              : "<$t>";
        return defined $class ? 'bless(' . key_shape($class) . ")$s" : $s;
    }
    my $f = B::svref_2object($v)->FLAGS;
    my $c = $$v;
    return key_shape($c) if $f & B::SVf_POK;
    return ($f & B::SVf_IVisUV ? 'uv:' : 'iv:') . $c if $f & B::SVf_IOK;
    return 'nv:' . sprintf('%.17g', $c) if $f & B::SVf_NOK;
    return 'other';
}
sub key_shape { my $k = $_[0]; utf8::is_utf8($k) ? 'chars:' . do { utf8::encode($k); unpack 'H*', $k } : 'bytes:' . unpack 'H*', $k }

# References nested $n deep: arrays and hashes in turn, 'end' at the bottom.
sub nested { my ($n) = @_; my $v = 'end'; $v = $_ % 2 ? [$v] : { in => $v } for 1 .. $n; $v }

# --------------------------------------------------------------- classes

package Point { sub new { my ($c, %a) = @_; bless {%a}, $c } sub norm { abs($_[0]{x}) + abs($_[0]{y}) } }
package Pair { sub sum { $_[0][0] + $_[0][1] } }
package Boxed { sub get { ${ $_[0] } } }

package Loud {
    our $CALLED = 0;
    use overload '""' => sub { $CALLED++; 'loud' }, 'bool' => sub { $CALLED++; 1 },
                 '0+' => sub { $CALLED++; 42 }, 'eq' => sub { $CALLED++; "$_[0]" eq "$_[1]" };
    sub new { bless { v => $_[1] }, $_[0] }
}

package Hooked {
    our ($FROZE, $THAWED) = (0, 0);
    sub new { bless { n => $_[1] }, $_[0] }
    sub STORABLE_freeze { $FROZE++; return "n=$_[0]{n}" }
    sub STORABLE_thaw { my ($self, undef, $s) = @_; $THAWED++; ($self->{n}) = $s =~ /n=(\d+)/ }
}
package HookedChild { our @ISA = ('Hooked') }

package TiedHash {
    sub TIEHASH { my ($c, %h) = @_; bless {%h}, $c }
    sub FETCH { $_[0]{ $_[1] } }
    sub STORE { $_[0]{ $_[1] } = $_[2] }
    sub FIRSTKEY { my @k = sort keys %{ $_[0] }; $k[0] }
    sub NEXTKEY { my @k = sort grep { $_ gt $_[1] } keys %{ $_[0] }; $k[0] }
    sub EXISTS { exists $_[0]{ $_[1] } }
}

package Counted {
    our $FETCHES = 0;
    sub TIESCALAR { my ($c, $v) = @_; bless \$v, $c }
    sub FETCH { $FETCHES++; ${ $_[0] } }
    sub STORE { ${ $_[0] } = $_[1] }
}

package Noisy {
    our ($DESTROYED, $DO) = (0, undef);
    sub DESTROY { $DESTROYED++; $DO->() if $DO }
}

package main;

# ------------------------------------------------------------- the bytes

# The nodes themselves, one of each: what the other end must read.
SKIP: {
    skip 'integer nodes are 64-bit: pack q needs a 64-bit perl', 2 unless $IV64;
    my $items = pack_requests([{ k => [undef, "\x{263a}", -2, 1.5, \'s', 18446744073709551615] },
                               bless([], 'Point')]);
    my @want = (n_h(n_b('k'), n_a('u', n_c("\x{263a}"), 'i' . pack('q', -2), n_d(1.5), 'r' . n_b('s'),
                                  'v' . pack('Q', 18446744073709551615))),
                n_o(Point => n_a()));
    is(unpack('H*', $items), unpack('H*', join '', map { 'P' . pack('L', length) . $_ } @want),
       'a P item of each value: u, c, i, n, r, v nodes in an array in a hash; a blessed empty array');
    is(unpack('H*', substr(pack_replies([{ k => [1] }], {}), 4)),
       unpack('H*', 'P' . pack('L', 25) . n_h(n_b('k'), n_a('i' . pack('q', 1)))), 'pack_replies: the same nodes');
}

# ------------------------------------------------------------ round trips

{
    my %outer = (held => 'from outside too');
    my @len_taken = ("\x{263a}\x{e9}x" x 3);
    my $n = length $len_taken[0];           # leaves the UTF-8 length cache
    my @arylen = (1, 2);
    my $arylen_ref = \$#arylen;              # leaves $#array's proxy
    my $weak_target = [7];
    my $weak_elsewhere = $weak_target;
    weaken($weak_elsewhere);                 # a weak reference outside the value
    my $wasutf8 = "caf\x{e9}";
    utf8::upgrade($wasutf8);                 # stored downgraded, remembered as characters
    my @numbers = (42, -7, 1.25);
    my $read_as_strings = "@numbers";        # private string flags only
    my @sparse;
    $sparse[3] = 'x';
    $sparse[1] = undef;
    my $abc = join '', 'a' .. 'z';
    my ($iv_max, $iv_min, $uv_max) = $IV64 ? (9223372036854775807, -9223372036854775807 - 1, 18446744073709551615)
                                           : (2147483647, -2147483648, 4294967295);
    # [ name, value ]
    my @plain = (
        [ 'an empty hash',                   {} ],
        [ 'an empty array',                  [] ],
        [ 'nested 50 deep',                  nested(50) ],
        [ 'nested 512 deep, the most P takes', nested(512) ],
        [ 'UTF-8 keys and values',           { "caf\x{e9}\x{263a}" => "\x{263a}", "\x{1F600}" => "\x{e9}",
                                               edges => "\x{80}\x{7FF}\x{800}\x{FFFF}\x{10000}\x{10FFFF}\x{D800}\x{1FFFFF}\x{200000}\x{7FFFFFFF}" } ],
        [ 'a key stored as bytes, given as characters', { $wasutf8 => 1 } ],
        [ 'byte keys and values, high bytes', { "\xff\x00\xfe" => "\x80\x00\xff", '' => '', "caf\xe9" => "caf\xe9" } ],
        [ 'integers at their limits',        [0, 1, -1, $iv_max, $iv_min, $iv_max + 1, $uv_max] ],
        [ 'doubles',                         [1.5, -0.0, 9**9**9, -9**9**9, 1e300, 5e-324, 0.1] ],
        [ 'strings that look like numbers',  ['0', '', '007', '1e3', ' 1', "1\n", '-0'] ],
        [ 'numbers once read as strings',    \@numbers ],
        [ 'undef and nonexistent elements',  \@sparse ],
        [ 'scalar references',               [\'s', \\1, \undef, \[1], \{ a => \'b' }] ],
        [ 'blessed hash, array and scalar',  [Point->new(x => 3, y => -4), bless([1, 2], 'Pair'),
                                              bless(\(my $s = 'text'), 'Boxed')] ],
        [ 'a class with a UTF-8 name',       bless({}, "Caf\x{e9}::\x{263a}") ],
        [ 'booleans',                        [!!1, !!0] ],
        [ 'strings and keys of every length to 40', [ [map { substr($abc x 2, 0, $_) } 0 .. 40],
                                                      { map { (substr($abc x 2, 0, $_) => $_) } 0 .. 40 } ] ],
        [ 'a large array and hash',          [[1 .. 10_000], { map { ("k$_" => "v$_") } 1 .. 2000 }] ],
        [ 'a hash held from outside too',    \%outer ],
        [ 'perl\'s caches: UTF-8 lengths, $#array', [\@len_taken, \@arylen] ],
        [ 'a value weakly referred to from outside', $weak_target ],
    );
    for my $case (@plain) {
        my ($name, $v) = @$case;
        my $want = shape($v);
        is(types($v) . reply_types($v), 'PP', "$name: plain data, P both ways");
        my ($req, $rep) = both_ways($v);
        is(shape($req->[0]), $want, "$name: a request comes back the same");
        is(shape($rep->[0]), $want, "$name: a reply comes back the same");
        is(shape($v), $want, "$name: the original untouched");
        isnt(refaddr($req->[0]), refaddr($v), "$name: a copy");
    }
    my ($copy) = both_ways($plain[13][1]);
    is_deeply([$copy->[0][0]->norm, $copy->[0][1]->sum, $copy->[0][2]->get], [7, 3, 'text'],
              'objects: their methods work on the copies');
    ($copy) = both_ways(my $nan = [9**9**9 / 9**9**9]);
    ok($copy->[0][0] != $copy->[0][0], 'NaN: still not a number');

    # a hash's iterator is the caller's: packing leaves it where it was
    my %h = map { $_ => 1 } 'a' .. 'e';
    my @seen = scalar each %h;
    pack_requests([\%h]);
    while (my $k = each %h) { push @seen, $k }
    is(join('', sort @seen), 'abcde', "a hash packed in the middle of each: its iteration goes on");
}

# Overloading is not called: the object goes as its hash, and works after.
{
    local $Loud::CALLED = 0;
    my $v = { obj => Loud->new(5), list => [Loud->new(6)] };
    is(types($v), 'P', 'overloaded objects: plain data');
    my ($req, $rep) = both_ways($v);
    is($Loud::CALLED, 0, '... no overloaded operator was called');
    is_deeply([ref $req->[0]{obj}, $req->[0]{obj}{v}, $rep->[0]{list}[0]{v}], ['Loud', 5, 6], '... the objects arrive');
    is("$req->[0]{obj}", 'loud', '... and overload again');
}

# ---------------------------------------------------- what Storable takes

# Anything else anywhere in a value: the whole item goes to Storable,
# which keeps what P cannot say.
{
    my $shared = [1];
    my $cycle = { n => 1 };
    $cycle->{self} = $cycle;
    my $s = 'one scalar';
    my $weak_pair = do { my $x = [1]; my $v = [$x, $x]; weaken($v->[1]); $v };
    tie my %tied, 'TiedHash', a => 1, b => 2;
    my @fetched = (1);
    tie $fetched[0], 'Counted', 'fetched';
    my %locked = (a => 1);
    lock_keys(%locked);
    # [ name, value, what the copy keeps ]
    my @fallback = (
        [ 'an object whose class has STORABLE_freeze', Hooked->new(5),
          sub { ref $_[0] eq 'Hooked' && $_[0]{n} == 5 } ],
        [ 'an object that inherits STORABLE_freeze', { in => HookedChild->new(6) },
          sub { ref $_[0]{in} eq 'HookedChild' && $_[0]{in}{n} == 6 } ],
        [ 'an array shared',        [$shared, { again => $shared }],
          sub { refaddr($_[0][0]) == refaddr($_[0][1]{again}) } ],
        [ 'a scalar shared',        [\$s, \$s],           sub { refaddr($_[0][0]) == refaddr($_[0][1]) } ],
        [ 'a cycle',                $cycle,               sub { refaddr($_[0]{self}) == refaddr($_[0]) } ],
        [ 'a weak reference inside', $weak_pair,           sub { isweak($_[0][1]) && refaddr($_[0][0]) == refaddr($_[0][1]) } ],
        [ 'a tied hash inside',     { t => \%tied },      sub { ref tied(%{ $_[0]{t} }) eq 'TiedHash' && $_[0]{t}{b} == 2 } ],
        [ 'a tied element inside',  [\@fetched],          sub { $_[0][0][0] eq 'fetched' } ],
        [ 'a restricted hash',      \%locked,             sub { !eval { $_[0]{new} = 1; 1 } && $_[0]{a} == 1 } ],
        [ 'a vstring inside',       [v1.22.333],          sub { ref \$_[0][0] eq 'VSTRING' && $_[0][0] eq v1.22.333 } ],
        [ 'a regexp inside',        { re => qr/^a+$/ },   sub { 'aaa' =~ $_[0]{re} && 'ab' !~ $_[0]{re} } ],
        [ 'an argument twice in @_', sub { \@_ }->($s, $s), sub { refaddr(\$_[0][0]) == refaddr(\$_[0][1]) } ],
        # (perl with 32-bit integers has no such character)
        ($IV64 ? [ 'a character beyond 0x7FFFFFFF', ["a" . chr(2**31)], sub { $_[0][0] eq "a" . chr(2**31) } ] : ()),
    );
    for my $case (@fallback) {
        my ($name, $v, $kept) = @$case;
        local ($Hooked::FROZE, $Hooked::THAWED) = (0, 0);
        is(types($v) . reply_types($v), 'SS', "$name: Storable, both ways");
        my ($req, $rep) = both_ways($v);
        ok($kept->($req->[0]) && $kept->($rep->[0]), "$name: the copies keep what it is");
        # packed twice for the types, twice for the copies
        is("$Hooked::FROZE/$Hooked::THAWED", '4/2', "$name: its hooks ran, each time") if $name =~ /STORABLE/;
    }
    delete $cycle->{self};

    # past P's depth, Storable copies the value or refuses it as it always
    # did (its own limit depends on its build)
    my $deep = nested(513);
    my $frozen = eval { Storable::freeze($deep) };
    if (defined $frozen) {
        is(types($deep), 'S', 'nested 513 deep: Storable');
        my ($req) = both_ways($deep);
        is(shape($req->[0]), shape($deep), '... the copy is the same');
    } else {
        (my $why = $@) =~ s/ at .*//s;
        eval { pack_requests([$deep]) };
        like($@, croaked_with("request 0 can't be copied to a worker: $why"), "nested 513 deep: Storable's refusal, $why");
    }

    # what Storable refuses, it refuses as it always did, from deep inside
    my $r = eval { pack_requests([{ a => [1, { code => sub { 1 } }] }]) };
    like($@, croaked_with("request 0 can't be copied to a worker: Can't store CODE items"),
         'code deep in plain data: Storable\'s refusal');
}

# ----------------------------------------------------- malformed bodies

{
    my $good = n_h(n_b('k'), n_a(n_c("\x{263a}"), n_d(7), 'r' . 'u'), n_b('o'), n_o(Point => n_h()));
    my ($v) = unpack_items(p_payload($good));
    is_deeply($v, [{ k => ["\x{263a}", 7, \undef], o => Point->new }], 'a body written by hand reads back');
    my @bad;
    for my $cut (0 .. length($good) - 1) {
        push @bad, $cut unless !eval { unpack_items(p_payload(substr $good, 0, $cut)); 1 }
            && $@ =~ /^internal error: a malformed payload \(item 0, plain data: /;
    }
    is("@bad", '', 'a body cut short at every byte: an internal error');

    my $deep = ('r' x 513) . 'u';
    # [ name, body, reason ]
    my @malformed = (
        [ 'an empty body',              '',                                     'it ends inside a node' ],
        [ 'an unknown node',            n_a('z'),                               'an unknown node' ],
        [ 'a top node no reference',    n_b('x'),                               'a value that is not a reference' ],
        [ 'bytes after the value',      n_a() . 'u',                            'bytes after its value' ],
        [ 'an array count too large',   'a' . pack('L', 3) . 'uu',              'a count larger than its bytes' ],
        [ 'a count of 2**32 - 1',       'a' . pack('L', 2**32 - 1) . 'u',       'a count larger than its bytes' ],
        [ 'a hash count too large',     'h' . pack('L', 2) . n_b('k') . 'u',    'a count larger than its bytes' ],
        [ 'a string past the end',      n_a('b' . pack('L', 100) . 'ab'),       'it ends inside a node' ],
        [ 'a number cut short',         n_a('nabc'),                            'it ends inside a node' ],
        [ 'a key that is no string',    'h' . pack('L', 1) . n_d(1) . 'u',      'a hash key that is not a string' ],
        [ 'characters not UTF-8',       n_a(n_str(c => "ok\xff")),              'a character string that is not UTF-8' ],
        [ 'a key not UTF-8',            n_h(n_str(c => "\xc3"), 'u'),           'a character string that is not UTF-8' ],
        [ 'an overlong form',           n_a(n_str(c => "\xc0\xaf")),            'a character string that is not UTF-8' ],
        [ 'a class name no string',     'o' . 'u' . n_a(),                      'a class name that is not a string' ],
        [ 'blessed, no reference',      n_o(X => n_b('y')),                     'a blessed node that is not a reference' ],
        [ 'references 513 deep',        $deep,                                  'references nested deeper than 512' ],
        [ 'arrays 513 deep',            ('a' . pack('L', 1)) x 513 . 'u',       'references nested deeper than 512' ],
        [ 'a key twice',                n_h(n_b('k'), n_b(1), n_b('k'), n_b(2)), 'a key twice in a hash' ],
        [ 'a key twice, once as characters', n_h(n_b("\xe9"), 'u', n_c("\x{e9}"), 'u'), 'a key twice in a hash' ],
    );
    for my $case (@malformed) {
        my ($name, $body, $why) = @$case;
        eval { unpack_items(p_payload($body)) };
        like($@, croaked_with("internal error: a malformed payload (item 0, plain data: $why)"), "$name: $why");
    }
    my $p = pack('L', 3) . 'U' . 'B' . pack('L', 1) . 'x' . substr(p_payload(n_a('z')), 4);
    eval { unpack_items($p) };
    like($@, croaked_with('internal error: a malformed payload (item 2, plain data: an unknown node)'),
         'the bad item is named by its index');

    # a key given twice after an object was built: the croak frees it, and
    # its DESTROY changing the payload meanwhile harms nothing
    my $payload = p_payload(n_h(n_b('k'), n_o(Noisy => n_h(n_b('x'), n_b('y'))), n_b('k'), 'u'));
    local $Noisy::DESTROYED = 0;
    local $Noisy::DO = sub { $payload = 'gone' };
    eval { unpack_items($payload) };
    like($@, qr/^internal error: a malformed payload \(item 0, plain data: a key twice in a hash\)/,
         'a key twice after an object: the internal error');
    is($Noisy::DESTROYED, 1, '... the object made was freed');
}

# ------------------------------------------------------------------ taint

{
    my $code = <<'PERL';
use strict;
use warnings;
use Brindlecove::ProcessPool::Frame;
use Scalar::Util qw(tainted);
my $t = substr($ENV{PATH} // '', 0, 0);    # empty and tainted
sub show { print "$_[0] ", join(',', map { tainted($_) ? 1 : 0 } @_[1 .. $#_]), "\n" }
my $value = { a => ['x', "y$t"], o => bless({ k => 'v' }, 'Obj') };
my $items = Brindlecove::ProcessPool::Frame::pack_requests([$value]);
print 'type ', substr($items, 0, 1), "\n";
show('packed', $items);
show('packed clean', Brindlecove::ProcessPool::Frame::pack_requests([{ a => ['x', 'y'] }]));
my $reply = Brindlecove::ProcessPool::Frame::pack_replies([$value], {});
show('replied', $reply);
my ($v) = Brindlecove::ProcessPool::Frame::unpack_items($reply);
show('read', $v->[0], $v->[0]{a}, $v->[0]{a}[0], $v->[0]{o}, $v->[0]{o}{k});
(my $clean = $reply) =~ /\A(.*)\z/s;
($v) = Brindlecove::ProcessPool::Frame::unpack_items($1);
show('read clean', $v->[0], $v->[0]{a}, $v->[0]{a}[0], $v->[0]{o}, $v->[0]{o}{k});
PERL
    my $run = run_perl(code => $code, switches => ['-T']);
    is($run->{status}, 0, 'the taint-mode child ran') or diag($run->{err});
    my %got = map { /^(.+) (\S+)$/ ? ($1 => $2) : () } split /\n/, $run->{out};
    is($got{type}, 'P', 'a tainted string inside: still plain data');
    is($got{packed}, '1', '... the packed requests are tainted');
    is($got{'packed clean'}, '0', 'clean values: clean bytes');
    is($got{replied}, '1', 'replies: tainted too');
    is($got{read}, '1,1,1,1,1', 'a tainted payload: every reference and scalar read from it is tainted');
    is($got{'read clean'}, '0,0,0,0,0', 'a clean payload: none');
}

# ------------------------------------------------------------------ leaks

# Every path, its failures included, many times over: a scalar or a buffer
# left behind per call grows VmRSS by megabytes.
{
    my $value = { k => [1, 2.5, "\x{263a}", \'s', Point->new(x => 1, y => 2)], n => nested(20) };
    my $shared = do { my $x = [1 .. 20]; [$x, $x] };
    my $payload = payload_of(pack_requests([$value, $value]));
    my $dup = p_payload(n_h(n_b('k'), n_a(n_b('x' x 100), n_o(Point => n_h())), n_b('k'), 'u'));
    my $cut = substr($payload, 0, -3);
    my $cycle = sub {
        my ($v) = unpack_items($payload);
        pack_replies($v, {});
        pack_requests([$value, $shared]);
        eval { pack_requests([{ a => [1, sub {}] }]) };
        eval { unpack_items($dup) };
        eval { unpack_items($cut) };
    };
    rss_steady(5_000, $cycle);
}

done_testing;
