#!/usr/bin/env perl
# bench/frame.pl - the native batch frames (Brindlecove::ProcessPool::Frame)
# against what Perl code does without them: pack/unpack of length-prefixed
# strings, and Storable over the whole array.  Each figure is the CPU time
# per item, the median of a few rounds, of one batch built and read back:
#
#   requests  pack_requests + cut + unpack_items   vs  pack('(N/a*)*') + unpack,
#                                                      Storable freeze + thaw
#   replies   pack_replies + unpack_items           vs  the same two
#
# over 100,000 short byte strings and, to show what a reference costs when
# each is frozen alone, over 20,000 small hashes; with, for scale, a loop
# of Storable freeze and thaw on each value alone (a reference to it).
#
# Then each way alone over 20,000 hashes of 10 short strings, what a
# worker service's requests often are: plain data, packed as P items.
# Encoding and decoding are timed apart (what decoding made is freed
# outside the timing), for a whole batch in one call and for one hash per
# call, against Storable's freeze and thaw of each hash and of the whole
# array.  Run from the distribution directory after make:
#
#     perl -Mblib bench/frame.pl [--quick]
use strict;
use warnings;

use Brindlecove::ProcessPool::Frame;
use POSIX ();
use Storable ();
use Time::HiRes qw(clock_gettime CLOCK_PROCESS_CPUTIME_ID);

my $quick = grep { $_ eq '--quick' } @ARGV;
my %N = ('short strings' => 100_000, 'small hashes' => 20_000);
my $ROUNDS = $quick ? 3 : 7;

BEGIN {
    no strict 'refs';
    *$_ = \&{"Brindlecove::ProcessPool::Frame::$_"} for qw(pack_requests pack_replies cut unpack_items);
}

sub median { my @s = sort { $a <=> $b } @_; $s[$#s / 2] }

# CPU nanoseconds per item of $code, which handles $n items; $after, when
# given, runs after each round outside the timing.
sub ns_per_item {
    my ($n, $code, $after) = @_;
    $after ||= sub {};
    $code->();    # warm-up
    $after->();
    my @t;
    for (1 .. $ROUNDS) {
        my $t0 = clock_gettime(CLOCK_PROCESS_CPUTIME_ID);
        $code->();
        push @t, clock_gettime(CLOCK_PROCESS_CPUTIME_ID) - $t0;
        $after->();
    }
    return median(@t) / $n * 1e9;
}

my %data = (
    'short strings' => sub { [ map { "request $_" } 1 .. $N{'short strings'} ] },
    'small hashes'  => sub { [ map { { id => $_, name => "n$_" } } 1 .. $N{'small hashes'} ] },
);

# Each measurement in a process of its own, with only its own values made:
# what the allocator was left with by the others (100,000 freed buffers
# make the next large allocation consolidate them) stays out of it.
sub in_child {
    my ($code) = @_;
    pipe(my $r, my $w) or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        print {$w} $code->();
        close $w;
        POSIX::_exit(0);
    }
    close $w;
    my $out = do { local $/; <$r> };
    waitpid $pid, 0;
    die "measurement failed\n" if $? || !length $out;
    return $out;
}

my %ways = (
    'frame requests' => sub {
        my ($v) = @_;
        my $items = pack_requests($v);
        my ($n, $end) = cut($items, 0, 2**32);
        my ($back) = unpack_items(pack('L', $n) . substr($items, 0, $end), 0);
        @$back == @$v or die 'frame requests: wrong count';
    },
    'frame replies' => sub {
        my ($v) = @_;
        my ($back) = unpack_items(pack_replies($v, {}), 0);
        @$back == @$v or die 'frame replies: wrong count';
    },
    'pack/unpack N/a*' => sub {
        my ($v) = @_;
        my @back = unpack('(N/a*)*', pack('(N/a*)*', @$v));
        @back == @$v or die 'pack: wrong count';
    },
    'Storable each alone' => sub {
        my ($v) = @_;
        my @back = map { Storable::thaw(Storable::freeze(\$_)) } @$v;
        @back == @$v or die 'Storable each: wrong count';
    },
    'Storable freeze/thaw' => sub {
        my ($v) = @_;
        my $back = Storable::thaw(Storable::freeze($v));
        @$back == @$v or die 'Storable: wrong count';
    },
);

printf "%-14s %-22s %10s\n", 'values', 'way', 'ns/item';
for my $what ('short strings', 'small hashes') {
    for my $way ('frame requests', 'frame replies', 'pack/unpack N/a*', 'Storable freeze/thaw',
                 'Storable each alone') {
        # pack only stringifies references: no round trip to compare
        next if $way =~ /^pack/ && $what eq 'small hashes';
        my $ns = in_child(sub { my $v = $data{$what}->(); ns_per_item(scalar @$v, sub { $ways{$way}->($v) }) });
        printf "%-14s %-22s %10.0f\n", $what, $way, $ns;
    }
}

# ------------------------------------------------- 10-key hashes, each way

my $HASHES = 20_000;
my $hashes = sub { [ map { my $i = $_; +{ map { ("key$_" => "value $i.$_") } 1 .. 10 } } 1 .. $HASHES ] };

# [ way, batch or one a call, what it times (given the hashes, what the
# encode steps made, and an array to keep results in) ]
my @one_way = (
    [ 'P encode', 'batch', sub { my ($v) = @_; sub { pack_requests($v) } } ],
    [ 'P decode', 'batch', sub { my ($v, $keep) = @_;
                                 my $pl = pack('L', scalar @$v) . pack_requests($v);
                                 sub { @$keep = unpack_items($pl, 0) } } ],
    [ 'P encode', 'one',   sub { my ($v) = @_; sub { pack_requests([$_]) for @$v } } ],
    [ 'P decode', 'one',   sub { my ($v, $keep) = @_;
                                 my @pl = map { pack('L', 1) . pack_requests([$_]) } @$v;
                                 sub { push @$keep, (unpack_items($_, 0))[0] for @pl } } ],
    [ 'Storable freeze', 'batch', sub { my ($v) = @_; sub { Storable::freeze($v) } } ],
    [ 'Storable thaw', 'batch', sub { my ($v, $keep) = @_;
                                      my $img = Storable::freeze($v);
                                      sub { @$keep = Storable::thaw($img) } } ],
    [ 'Storable freeze', 'one', sub { my ($v) = @_; sub { Storable::freeze($_) for @$v } } ],
    [ 'Storable thaw', 'one', sub { my ($v, $keep) = @_;
                                    my @img = map { Storable::freeze($_) } @$v;
                                    sub { push @$keep, Storable::thaw($_) for @img } } ],
);

printf "\n%-16s %-6s %10s   (%d hashes of 10 short strings)\n", 'way', 'calls', 'ns/hash', $HASHES;
for my $w (@one_way) {
    my ($way, $calls, $make) = @$w;
    my $ns = in_child(sub {
        my $v = $hashes->();
        my @keep;
        my $code = $make->($v, \@keep);
        ns_per_item(scalar @$v, $code, sub { @keep = () });
    });
    printf "%-16s %-6s %10.0f\n", $way, $calls eq 'one' ? '1/hash' : 'batch', $ns;
}
