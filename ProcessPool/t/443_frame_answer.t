# Frame::answer, the workers' loop over a batch of requests (the handler
# on each, its reply or its error packed as it comes), and
# Frame::unpack_into, the parent's read of replies into map's results.
use strict;
use warnings;
use Test::More;
use Config;
use FindBin;
use lib "$FindBin::Bin/lib";
use Brindlecove::ProcessPool::Frame;

my $F = 'Brindlecove::ProcessPool::Frame';
sub payload { my @r = @_; pack('L', scalar @r) . Brindlecove::ProcessPool::Frame::pack_requests(\@r) }
sub answer { Brindlecove::ProcessPool::Frame::answer(shift, payload(@_)) }
sub replies { Brindlecove::ProcessPool::Frame::unpack_items($_[0]) }

# Replies and failures, in order, each failure its own.
{
    package Oops { use overload '""' => sub { "oops: $_[0]{why}" }, fallback => 1 }
    my ($v, $err) = replies(answer(sub {
        my ($r) = @_;
        die "boom\n"                            if $r eq 'die';
        die ''                                  if $r eq 'empty';
        die bless({ why => 'object' }, 'Oops') if $r eq 'object';
        return sub { 1 }                        if $r eq 'code';
        return { got => $r, underscore => $_ } if $r eq 'hash';
        return "\x{2603}$r"                     if $r eq 'wide';
        return undef                            if $r eq 'undef';
        return uc $r;
    }, qw(a die empty object code hash wide undef), "caf\xe9"));
    is_deeply($v, [ 'A', undef, undef, undef, undef, { got => 'hash', underscore => 'hash' },
                    "\x{2603}wide", undef, "CAF\xe9" ], 'replies in order: any value, $_ is the request');
    is($err->{1}, "boom\n", 'a handler that dies: its message');
    like($err->{2}, qr/^Died at /, 'an empty die: perl says it died');
    is($err->{3}, 'oops: object', 'an exception object: its text');
    like($err->{4}, qr/^its reply can't be copied to the parent: Can't store CODE items/,
        'a reply that cannot be copied fails its own request');
    is_deeply([ sort { $a <=> $b } keys %$err ], [ 1 .. 4 ], 'and no other');
}

# The request's scalar is reused for the next request only when the
# handler kept nothing of it: what a handler keeps stays what it was.
{
    my (@refs, @aliases, @matched);
    my $keep = sub {
        my ($r) = @_;
        push @refs, \$_[0] if $r =~ /^ref/;
        push @aliases, \@_ if $r =~ /^alias/;
        if ($r =~ /^pos/) { $_[0] =~ /o/g; push @matched, \$_[0] }
        $_[0] = [1] if $r =~ /^ref-made/;
        return length $r;
    };
    my @req = ('ref1', 'plain', 'ref2', 'alias1', 'x', 'alias2', 'pos1', 'y', 'pos2', 'ref-made', 'z', 'wide');
    $req[-1] = "w\x{263a}de";
    my ($v, $err) = replies(answer($keep, @req));
    is_deeply($v, [ map { length } @req ], 'every request seen whole');
    is_deeply($err, {}, 'and none failed');
    is_deeply([ map { $$_ } @refs ], [ 'ref1', 'ref2', [1] ], 'kept references keep their request');
    is_deeply([ map { $_->[0] } @aliases ], [ 'alias1', 'alias2' ], 'a kept @_ keeps its request');
    is_deeply([ map { $$_ } @matched ], [ 'pos1', 'pos2' ], 'a scalar with pos() is not reused');
    my ($w) = replies(answer(sub { utf8::is_utf8($_[0]) ? 'chars' : 'bytes' }, "a", "\x{263a}", "b", "\x{e9}"));
    is_deeply($w, [ qw(bytes chars bytes bytes) ], 'a reused scalar takes the next request\'s flag');
}

# A handler that replaces *_ itself (as it may in perl's own map): the
# request that $_ held was freed under the batch, perl warned "Attempt to
# free unreferenced scalar" and the next requests came out as other
# values or "panic: attempt to copy freed scalar".  $_ is the caller's
# again afterwards.
{
    our $other = 'other';
    my %replace = (
        'a reference' => sub { my ($r) = @_; *_ = \ "alias"; "r$r" },
        'undef *_'    => sub { my ($r) = @_; undef *_; "r$r" },
        'another glob' => sub { my ($r) = @_; *_ = *other; "r$r" },
    );
    my @req = map { "request $_ " . ('x' x ($_ % 7)) } 1 .. 300;
    for my $how (sort keys %replace) {
        my @warned;
        local $SIG{__WARN__} = sub { push @warned, @_ };
        local $_ = 'mine';
        my ($v, $err) = replies(answer($replace{$how}, @req));
        is_deeply([ $v, $err, \@warned ], [ [ map { "r$_" } @req ], {}, [] ],
            "*_ replaced by $how: every request answered, no warning");
        is($_, 'mine', "$how: \$_ restored");
    }
}

# unpack_into: at an index, failures by that index; not into a tied array.
{
    my $reply = Brindlecove::ProcessPool::Frame::pack_replies([ 'x', undef, [2] ], { 1 => 'bad' });
    my (@into, %err) = ('first');
    is(Brindlecove::ProcessPool::Frame::unpack_into($reply, 0, \@into, 3, \%err), 3, 'the count read');
    is_deeply(\@into, [ 'first', undef, undef, 'x', undef, [2] ], 'stored from the index given');
    is_deeply(\%err, { 4 => 'bad' }, 'the failure under the same index');
    package TiedArray { require Tie::Array; our @ISA = ('Tie::StdArray') }
    tie my @tied, 'TiedArray';
    ok(!eval { Brindlecove::ProcessPool::Frame::unpack_into($reply, 0, \@tied, 0, \%err); 1 }, 'a tied array is refused');
    like($@, qr/^internal error: unpack_into needs a plain array/, 'as an internal error');
    require Tie::Hash;
    tie my %tied_err, 'Tie::StdHash';
    ok(!eval { Brindlecove::ProcessPool::Frame::unpack_into($reply, 0, \@into, 0, \%tied_err); 1 },
       'a tied hash of failures is refused (its STORE would not be called)');
    like($@, qr/^internal error: unpack_into needs a plain hash/, 'as an internal error');
    # an index so large that the last item's would wrap: perl panicked
    # extending the array by a negative count
    for my $at (2**63, 9223372036854775806, 2**64) {
        my @big;
        ok(!eval { Brindlecove::ProcessPool::Frame::unpack_into($reply, 0, \@big, $at, \%err); 1 }
           && $@ =~ /^internal error: an index past the largest array/, "an index of $at: refused");
    }

    # what a value replaces is freed once the payload is read: its DESTROY
    # (here, one that frees the payload) runs after, not in the middle
    my $payload = Brindlecove::ProcessPool::Frame::pack_replies([ 'a' x 100, 'b' x 100 ], {});
    my $destroyed = '';
    { package Spoiler; sub DESTROY { $destroyed = length($payload) ? 'after' : 'twice'; undef $payload } }
    my @old = (bless({}, 'Spoiler'), 'kept');
    my %old_err = (0 => bless({}, 'Spoiler'));
    is(Brindlecove::ProcessPool::Frame::unpack_into($payload, 0, \@old, 0, \%old_err), 2,
       'values replacing objects whose DESTROY frees the payload: every item read');
    is_deeply([ \@old, $destroyed ], [ [ 'a' x 100, 'b' x 100 ], 'after' ], '... the objects freed after');

    # a thaw hook that ties the array or makes it read-only: refused (a
    # tied array stored nothing, the call said all was read), and what
    # was thawed is freed (a croak of av_store leaked it)
    our ($hook, $thawed, $freed) = (undef, 0, 0);
    { package Thawed; sub STORABLE_freeze { ('i') }
      sub STORABLE_thaw { $thawed++; $_[0]{t} = 1; $hook->() } sub DESTROY { $freed++ if $_[0]{t} } }
    my $objects = Brindlecove::ProcessPool::Frame::pack_replies([ bless({}, 'Thawed'), 'x' ], {});
    for my $case ([ 'tied', sub { tie @{ $_[0] }, 'TiedArray' } ],
                  [ 'made read-only', sub { Internals::SvREADONLY(@{ $_[0] }, 1) } ]) {
        my ($how, $spoil) = @$case;
        my (@target, %e);
        local $hook = sub { $spoil->(\@target) };
        ($thawed, $freed) = (0, 0);
        ok(!eval { Brindlecove::ProcessPool::Frame::unpack_into($objects, 0, \@target, 0, \%e); 1 },
           "an array $how by a thaw hook is refused");
        like($@, qr/^internal error: unpack_into needs a plain array/, '... as an internal error');
        is("$thawed/$freed", '1/1', '... what was thawed is freed');
        Internals::SvREADONLY(@target, 0);
    }
}

# answer keeps the caller's $@ and $_, what the handlers die with passing
# through $@ meanwhile, each request in $_; also when it croaks
{
    for my $h ([ 'a handler that dies', sub { die "handler error\n" } ], [ 'one that returns', sub { 1 } ]) {
        local $@ = "caller's error";
        local $_ = "caller's topic";
        answer($h->[1], 'a', 'b');
        is($@, "caller's error", "answer with $h->[0] keeps \$@");
        is($_, "caller's topic", "answer with $h->[0] keeps \$_");
    }
    local $_ = "caller's topic";
    ok(!eval { Brindlecove::ProcessPool::Frame::answer(sub { 1 }, substr(payload('abc', 'def'), 0, -2)); 1 },
       'a malformed payload croaks');
    is($_, "caller's topic", 'and $_ is the caller\'s again');
}

# A handler that redefines Storable's thaw or freeze (the old one freed)
# while the batch still has requests to thaw or replies to freeze: the
# batch goes on with the one it looked up, which it holds.  (Each case
# in a child of its own: the redefinition is for good there.)
{
    package Hooked {
        sub new { bless { n => $_[1] }, $_[0] }
        sub STORABLE_freeze { ($_[0]{n}) }
        sub STORABLE_thaw { $_[0]{n} = $_[2] }
    }
    for my $fn (qw(thaw freeze)) {
        my $pid = open(my $from, '-|') // die "fork: $!";
        if (!$pid) {
            my $h = sub {
                no strict 'refs';
                no warnings 'redefine';
                *{"Storable::$fn"} = sub { die "redefined\n" } if $_[0]{n} == 1;
                return Hooked->new("reply $_[0]{n}");
            };
            print unpack('H*', answer($h, map { Hooked->new($_) } 0 .. 5));
            exit 0;
        }
        my $answer = pack('H*', scalar <$from>);
        close $from;
        my ($v, $err) = replies($answer);
        is_deeply([ map { ref $_ ? $_->{n} : $_ } @$v ], [ map { "reply $_" } 0 .. 5 ],
                  "Storable::$fn redefined by a handler: the batch goes on with the one it found")
            or diag explain $err;
    }
}

# Malformed requests and bad arguments never crash.
{
    for my $bad ([ 'truncated', substr(payload('abc', 'def'), 0, -2) ],
                 [ 'an error item among requests', pack('L', 1) . "E" . pack('L', 1) . 'x' ]) {
        ok(!eval { Brindlecove::ProcessPool::Frame::answer(sub { 1 }, $bad->[1]); 1 }, "$bad->[0]: refused");
        like($@, qr/^internal error: a malformed payload/, "$bad->[0]: as an internal error");
    }
    ok(!eval { Brindlecove::ProcessPool::Frame::answer('main::x', payload('a')); 1 }, 'a handler that is not code');
}

# Requests packed a batch at a time from the caller's array: a range of
# it, and the check that lets plain values be packed late.
{
    my @a = ('a', undef, "\x{263a}", 3);
    is(Brindlecove::ProcessPool::Frame::pack_requests(\@a, 1, 2),
       Brindlecove::ProcessPool::Frame::pack_requests([ @a[1, 2] ]), 'a range of the array');
    is(Brindlecove::ProcessPool::Frame::pack_requests(\@a, 3, 10),
       Brindlecove::ProcessPool::Frame::pack_requests([ $a[3] ]), 'a range past the end stops at the end');
    is(Brindlecove::ProcessPool::Frame::pack_requests(\@a, 4, 1), '', 'and one starting there is empty');
    is(Brindlecove::ProcessPool::Frame::pack_requests(\@a, 3, 9.2e18),
       Brindlecove::ProcessPool::Frame::pack_requests([ $a[3] ]), 'a count near the largest integer stops at the end');
    tie my @tied_a, 'Tie::StdArray';
    @tied_a = ('x');
    is(Brindlecove::ProcessPool::Frame::pack_requests(\@tied_a, 5, 1), '', 'a range past the end of a tied array is empty');
    require Tie::Scalar;
    require Tie::Hash;
    require Tie::Array;
    require Scalar::Util;
    tie my $tied, 'Tie::StdScalar';
    for my $case ([ 'strings, numbers, undef', [ 'x', 1.5, undef, "\x{263a}" ], 1 ],
                  [ 'a reference', [ 'x', [] ], '' ], [ 'a glob', [ *STDOUT ], '' ],
                  [ 'a copy of a tied scalar', [ $tied ], 1 ], [ 'a tied value', do { my @t; tie $t[0], 'Tie::StdScalar'; \@t }, '' ]) {
        is(Brindlecove::ProcessPool::Frame::all_plain($case->[1]), $case->[2], "all_plain: $case->[0]");
    }

    # references to plain data may be packed late too: unblessed arrays,
    # hashes and scalars, with nothing in them tied, blessed, shared or
    # weak, no code or glob, not too deep
    my %shared = (k => 1);
    my $inner = [1];
    my @cycle;
    push @cycle, \@cycle;
    my ($deep, $deepest) = (1, 1);
    $deep = [$deep] for 1 .. 60;
    $deepest = [$deepest] for 1 .. 70;
    my $target = {};
    my $weak = { w => $target };
    Scalar::Util::weaken($weak->{w});
    tie my %tied_hash, 'Tie::StdHash';
    my @built = ({ id => 1, list => [1, 2, { c => undef }], s => \join('', 'x') }, {}, []);
    for my $case (
        [ 'strings, numbers, undef',         [ 'x', 1.5, undef ],             1 ],
        [ 'nested arrays, hashes, scalars',  \@built,                         1 ],
        [ 'one hash given twice',            [ \%shared, \%shared ],          1 ],
        [ 'an array shared inside',          [ [ $inner, $inner ] ],          '' ],
        [ 'a cycle',                         [ \@cycle ],                     '' ],
        [ '60 deep',                         [ $deep ],                       1 ],
        [ '70 deep',                         [ $deepest ],                    '' ],
        [ 'an object',                       [ bless({}, 'Plain::Obj') ],     '' ],
        [ 'an object inside',                [ { o => bless([], 'Plain::Obj') } ], '' ],
        [ 'code inside',                     [ { c => sub { 1 } } ],          '' ],
        [ 'a glob inside',                   [ [ \*STDOUT ] ],                '' ],
        [ 'a weak reference inside',         [ $weak ],                       '' ],
        [ 'a tied hash',                     [ \%tied_hash ],                 '' ],
        [ 'one scalar in two slots',         [ do { my $x = 1; sub { push @_, 0; pop @_; \@_ }->($x, $x) } ], '' ],
        [ 'characters past Unicode',        [ { "\x{200000}" => "\x{7FFFFFFF}" } ], 1 ],
        # (perl with 32-bit integers has no such character)
        ($Config{ivsize} >= 8 ? ([ 'a character P can\'t say', [ { s => chr(2**31) } ], '' ],
                                 [ 'a key P can\'t say',       [ { chr(2**31) => 1 } ], '' ]) : ()),
    ) {
        is(Brindlecove::ProcessPool::Frame::plain_data($case->[1]), $case->[2], "plain_data: $case->[0]");
    }
}

# The loop holds the handler: one that drops the caller's last reference
# to itself is not freed while it runs.
{
    my $h;
    $h = sub { undef $h; "ok $_[0]" };
    my ($v) = replies(Brindlecove::ProcessPool::Frame::answer($h, payload(1, 2)));
    is_deeply($v, [ 'ok 1', 'ok 2' ], 'a handler dropping itself runs to the end');
}

done_testing;
