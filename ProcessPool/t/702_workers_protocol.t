# The worker service's wire format: every frame type built and taken back,
# whole, several in one buffer, and arriving a byte at a time; and each
# payload packed and read back, edges included.
use strict;
use warnings;
use Test::More;
use Brindlecove::ProcessPool::Workers::Protocol qw(:all);

my @frames = (
    [ REQUESTS,  7,          requests_payload(3, pack_requests(['a', undef, "\0\n\xff"])) ],
    [ BLOCK,     0xFFFFFFFF, block_prefix("\n") . "one\ntwo\n" ],
    [ QUIT,      0,          '' ],
    [ HELLO,     0,          pack('N', 1234) ],
    [ INIT_DIED, 0,          "no database\n" ],
    [ PROGRESS,  0,          progress_payload(0.25) ],
    [ TIMED_OUT, 0,          timed_out_payload(41) ],
    [ TIMED_OUT, 0,          timed_out_payload(undef) ],
    [ REQUESTS,  9,          'x' x 200_000 ],    # larger than one read
);

# Takes every whole frame off the buffer, as both sides do.
sub take_all {
    my ($in) = @_;
    my @got;
    while (my ($type, $id, $p, $whole) = take_frame($in)) {
        push @got, [ $type, $id, $$p ];
        $in = \(my $fresh = '') if $whole;
    }
    return (\@got, $in);
}

for my $f (@frames) {
    my ($type, $id, $payload) = @$f;
    my $bytes = frame($type, $id, $payload);
    is(length $bytes, HEADER + length $payload, "frame $type: header and payload");
    my ($got, $rest) = take_all(\(my $b = $bytes));
    is_deeply($got, [ [ $type, $id, $payload ] ], "frame $type (" . length($payload) . ' bytes) reads back');
    is($$rest, '', "frame $type: nothing is left");
}

# All of them in one stream, cut at every byte and fed in two pieces: the
# same frames come out, in order, none before it is whole.
{
    my @small = @frames[0 .. 7];
    my $stream = join '', map { frame(@$_) } @small;
    my $bad;
    for my $cut (0 .. length $stream) {
        my ($first, $after) = take_all(\(my $b = substr($stream, 0, $cut)));
        $$after .= substr($stream, $cut);
        my ($second, $rest) = take_all($after);
        next if $$rest eq '' && Test::More::eq_array([ @$first, @$second ], \@small);
        $bad = $cut;
        last;
    }
    is($bad, undef, 'a stream cut at any byte gives every frame once, in order');
}

# read_size: small frames may share a read; a large one is read to its end
# and no further.
{
    is(read_size(''), 1 << 16, 'nothing yet: a plain read');
    my $big = header(REQUESTS, 1, 300_000) . ('y' x 1000);
    is(read_size($big), 9 + 300_000 - length $big, 'a large frame: up to its end');
    is(read_size(header(REQUESTS, 1, 10)), 1 << 16, 'a small one: a plain read');
    # a reply of more than 2 GiB asked readfd for more than its length
    # takes ("Negative length"), and the service was broken for good
    is(read_size(header(REQUESTS, 1, 0xFFFFFFFF)), 1 << 30, 'a 4 GiB frame: 1 GiB a read');
}

# A frame's length field holds 32 bits: a length past it wrapped, and the
# frame was cut short with every frame after it shifted.
{
    is(length header(REQUESTS, 1, FRAME_MAX), 9, 'the longest frame has a header');
    ok(!eval { header(REQUESTS, 1, FRAME_MAX + 1); 1 }, 'one byte more is refused');
    like($@, qr/more than a frame can carry/, '... saying why');
}

# Payloads both ways.
{
    # a batch taken from packed requests in pieces, as the queue does
    my $upgraded = "caf\xe9";
    utf8::upgrade($upgraded);
    my @req = ('', undef, 'plain', "caf\xe9", $upgraded, "snow \x{2603}", "\0" x 3, { a => [1] });
    my $items = pack_requests(\@req);
    my ($n1, $end1) = take_requests($items, 0, 3);
    my ($n2, $end2) = take_requests($items, $end1, 100);
    is_deeply([ $n1, $n2, $end2 ], [ 3, 5, length $items ], 'requests taken three, then the rest');
    my ($back) = unpack_requests(requests_payload($n1 + $n2, substr($items, 0, $end1), substr($items, $end1)));
    is_deeply($back, \@req, 'requests: each arrives as it was given');
    is_deeply([ map { utf8::is_utf8($_) ? 1 : 0 } @$back[3 .. 5] ], [ 0, 1, 1 ],
        'requests: bytes stay bytes, characters stay characters');
    is_deeply([ unpack_requests(requests_payload(0)) ], [ [], {} ], 'an empty batch');
    is_deeply([ map { (unpack_requests($_))[0] } split_requests(requests_payload(scalar @req, $items)) ],
        [ map { [$_] } @req ], 'a batch split into batches of one');

    my $r = requests_reply(0.5, [ 'x', 'y', undef, \'z' ], { 2 => "boom\n", 1 => '' });
    my $elapsed = read_reply_time($r);
    my ($v, $err) = read_replies($r);
    is($elapsed, 0.5, 'requests reply: the time');
    is_deeply($v, [ 'x', undef, undef, \'z' ], 'requests reply: the replies, undef for a failed one');
    is_deeply($err, { 2 => "boom\n", 1 => '' }, 'requests reply: the failures, an empty message too');
    my (@into, %into_err) = ('keep');
    is(read_replies_into($r, \@into, 1, \%into_err), 4, 'requests reply read into an array: its count');
    is_deeply([ \@into, \%into_err ], [ [ 'keep', 'x', undef, undef, \'z' ], { 3 => "boom\n", 2 => '' } ],
        'at the index given, the failures by the same index');

    my $b = join '', block_reply(0.25, 3, [ 1, 4, 'bad' ], "a\n", "b\n");
    my ($e2, $nrec, $fails) = read_block_reply(\$b);
    is_deeply([ $e2, $nrec, $fails ], [ 0.25, 3, [ [ 1, 4, 'bad' ] ] ], 'block reply: time, records, failures');
    is($b, "a\nb\n", 'block reply: the output is left alone');

    my $l = block_prefix("\r\n", SKIP_UNDEF) . "x\r\n";
    is_deeply([ read_block_prefix(\$l) ], [ "\r\n", SKIP_UNDEF ], 'block: its separator and flags');
    is($l, "x\r\n", 'block: its bytes');
    my $big = 3 * 2**40 + 5;    # past 32 bits, as a file offset may be
    is_deeply([ read_range(range_payload('/proc/1/fd/3', 2049, 2**33 + 1, $big, 262144)) ],
        [ '/proc/1/fd/3', 2049, 2**33 + 1, $big, 262144 ], 'range: file, identity, offset, length');

    is(read_progress(\progress_payload(1.5)), 1.5, 'progress: the seconds allowed');
    is(read_timed_out(\timed_out_payload(0)), 0, 'timed out: index 0');
    is(read_timed_out(\timed_out_payload(undef)), undef, 'timed out: no index');
}

ok(!eval { frame(REQUESTS, 1, "\x{100}"); 1 }, 'a payload of characters is refused');
like($@, qr/internal error: a frame payload holds characters/, 'with the internal error');

done_testing;
