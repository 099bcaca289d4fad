package Brindlecove::ProcessPool::Workers::Batch;

# A batch of requests and the calls it answers: built from the queued runs
# of map and submit, answered into their sinks (map's record of results,
# or submit's callbacks), failed, or cut into single requests to retry.
# No I/O and no service state: the service decides when and where.
#
# A run is one call's queued requests, as an array (RUN_*): the call's
# sink, the index there of its next request to batch, and how many are
# left; then either the requests themselves (RUN_VALUES: plain values,
# packed a batch at a time), or all of them packed already (RUN_ITEMS,
# with RUN_POS the byte where the next batch starts).
#
# A batch is a hash: kind (REQUESTS), id (once sent), n (requests), pref
# (a reference to its payload), segs (its shares, SHARE_*), slot (the
# worker that answered it).  A share is a batch's part of one call: its
# sink, the index there of its first request, how many, and for a request
# retried alone the workers it has ended alone.
#
# A map sink is a hash: out (the replies, by request index), err (index =>
# message), left (requests not answered yet), cancelled (map has
# returned: answers go nowhere).  Submit's sink is an array of callbacks,
# one a request, by request index: a burst of submits makes one run (see
# open_calls), batched with one pack, not a run and a pack a request.

use strict;
use warnings;
use Exporter 'import';
use Brindlecove::ProcessPool::Workers::Protocol
    qw(REQUESTS pack_requests pack_payload all_plain plain_data take_requests requests_payload split_requests
       read_replies read_replies_into);

our $VERSION = '1.00';

use constant { RUN_SINK => 0, RUN_BASE => 1, RUN_LEFT => 2, RUN_VALUES => 3, RUN_ITEMS => 4, RUN_POS => 5 };
use constant { SHARE_SINK => 0, SHARE_BASE => 1, SHARE_COUNT => 2, SHARE_CHARGES => 3 };

# The most submits one run takes: the callbacks of a run stay held until
# its last request is answered.
use constant CALLS_RUN_MAX => 256;

our @EXPORT_OK = qw(RUN_SINK RUN_BASE RUN_LEFT RUN_VALUES RUN_ITEMS RUN_POS
                    SHARE_SINK SHARE_BASE SHARE_COUNT SHARE_CHARGES
                    map_sink calls_sink open_calls queued_run plain_run packed_run unbatched unbatched_calls
                    take_batch single_batches deliver_replies fail_requests callbacks_owed only_for);
our %EXPORT_TAGS = (all => \@EXPORT_OK);

# A run of one call's requests @$reqs, for its sink.  Plain values
# (strings, numbers, undef) can't be refused and are packed a batch at a
# time, so that the first batch goes out at once (copied first when $now
# asks for a copy now).  So are references to
# plain data (unblessed arrays, hashes and scalars; see plain_data), unless
# $now asks for a copy now: submit's caller may change what it refers to
# once submit returns, map's can't while map runs.  Any others are all
# packed now, so that a request that can't travel is refused before any
# of the call's requests is sent.
sub queued_run {
    my ($sink, $reqs, $now) = @_;
    return plain_run($sink, $reqs, $now) || packed_run($sink, $reqs);
}

# The run of @$reqs when they can be packed later, as queued_run says; else
# undef.  It can't fail.
sub plain_run {
    my ($sink, $reqs, $now) = @_;
    # copied now, with $now: map's @_ are its caller's own variables
    return [$sink, 0, scalar @$reqs, $now ? [@$reqs] : $reqs] if all_plain($reqs);
    return !$now && plain_data($reqs) ? [$sink, 0, scalar @$reqs, $reqs] : undef;
}

# The run of @$reqs all packed now.  Croaks "request N can't be copied to
# a worker: ..." for one that can't travel.
sub packed_run {
    my ($sink, $reqs) = @_;
    return [$sink, 0, scalar @$reqs, undef, pack_requests($reqs), 0];
}

# The requests of a queued run not batched yet.
sub unbatched { $_[0][RUN_LEFT] }

# The callbacks of a queued run of submit's not batched yet.
sub unbatched_calls {
    my ($run) = @_;
    return () unless ref $run->[RUN_SINK] eq 'ARRAY';
    return @{ $run->[RUN_SINK] }[$run->[RUN_BASE] .. $run->[RUN_BASE] + $run->[RUN_LEFT] - 1];
}

# The sink of one submit's request, answered by $cb.
sub calls_sink { [ $_[0] ] }

# Whether a queued run can take one more submit of a plain value: a run of
# submit's plain values of which nothing is batched yet (so that the
# callbacks of the batched part are not held longer), not full.
sub open_calls {
    my ($run) = @_;
    return ref $run->[RUN_SINK] eq 'ARRAY' && $run->[RUN_VALUES]
        && !$run->[RUN_BASE] && $run->[RUN_LEFT] < CALLS_RUN_MAX;
}

# Takes up to $want requests off the front of the queue @$queue (runs) as
# one batch.  Returns the batch, or undef when the queue is empty.
sub take_batch {
    my ($queue, $want) = @_;
    my (@segs, @pieces);
    my $count = 0;
    while ($want > 0 && @$queue) {
        my $run = $queue->[0];
        my ($take, $whole);
        if ($run->[RUN_VALUES]) {
            $take = $run->[RUN_LEFT] < $want ? $run->[RUN_LEFT] : $want;
            # the whole batch from one run (a map's): packed as the
            # payload itself, its count first, with no copy to join
            $whole = !@pieces && ($take == $want || @$queue == 1);
            push @pieces, $whole ? pack_payload($run->[RUN_VALUES], $run->[RUN_BASE], $take)
                                 : pack_requests($run->[RUN_VALUES], $run->[RUN_BASE], $take);
        } else {
            my $from = $run->[RUN_POS];
            ($take, my $end) = take_requests($run->[RUN_ITEMS], $from, $want);
            push @pieces, substr($run->[RUN_ITEMS], $from, $end - $from);
            $run->[RUN_POS] = $end;
        }
        push @segs, [$run->[RUN_SINK], $run->[RUN_BASE], $take, 0];
        $run->[RUN_BASE] += $take;
        shift @$queue unless $run->[RUN_LEFT] -= $take;
        return { kind => REQUESTS, pref => \$pieces[0], n => $take, segs => \@segs } if $whole;
        $count += $take;
        $want -= $take;
    }
    return undef unless $count;
    my $payload = requests_payload($count, @pieces);
    return { kind => REQUESTS, pref => \$payload, n => $count, segs => \@segs };
}

# The batch's requests as batches of one, each keeping its share's charges.
sub single_batches {
    my ($batch) = @_;
    my @one = split_requests(${ $batch->{pref} });
    my $k = 0;
    for my $seg (@{ $batch->{segs} }) {
        my ($sink, $base, $cnt, $charges) = @$seg[SHARE_SINK, SHARE_BASE, SHARE_COUNT, SHARE_CHARGES];
        for my $j (0 .. $cnt - 1) {
            my $payload = $one[$k];
            $one[$k] = { kind => REQUESTS, n => 1, pref => \$payload,
                         segs => [[$sink, $base + $j, 1, $charges]] };
            $k++;
        }
    }
    return @one;
}

# The sink of a call of map of $n requests.
sub map_sink {
    my ($n) = @_;
    return { out => [], err => {}, left => $n };
}

# Hands the batch's replies, from its reply $$pr, to its calls: map's are
# read straight into their sinks, submit's returned as [code, reply,
# error] for the caller to run.
sub deliver_replies {
    my ($batch, $pr) = @_;
    my $segs = $batch->{segs};
    if (@$segs == 1 && ref $segs->[0][SHARE_SINK] eq 'HASH') {
        my ($sink, $base) = @{ $segs->[0] }[SHARE_SINK, SHARE_BASE];
        return if $sink->{cancelled};
        $sink->{left} -= read_replies_into($$pr, $sink->{out}, $base, $sink->{err});
        return;
    }
    return deliver_values($batch, read_replies($$pr));
}

# Hands the batch's replies @$v (and failures, index => message) to its
# calls, as deliver_replies does.
sub deliver_values {
    my ($batch, $v, $err) = @_;
    my $o = 0;
    my @calls;
    for my $seg (@{ $batch->{segs} }) {
        my ($sink, $base, $cnt) = @$seg[SHARE_SINK, SHARE_BASE, SHARE_COUNT];
        if (ref $sink eq 'ARRAY') {
            push @calls, map { [$sink->[$base + $_ - $o], $v->[$_], $err->{$_}] } $o .. $o + $cnt - 1;
        } elsif (!$sink->{cancelled}) {
            @{ $sink->{out} }[$base .. $base + $cnt - 1] = @{$v}[$o .. $o + $cnt - 1];
            for my $i (keys %$err) {
                $sink->{err}{ $base + $i - $o } = $err->{$i} if $i >= $o && $i < $o + $cnt;
            }
            $sink->{left} -= $cnt;
        }
        $o += $cnt;
    }
    return @calls;
}

# Fails every request of the batch with $msg; returns the callbacks to run,
# as deliver does.
sub fail_requests {
    my ($batch, $msg) = @_;
    return deliver_values($batch, [ (undef) x $batch->{n} ], { map { ($_ => $msg) } 0 .. $batch->{n} - 1 });
}

# The submit callbacks the batch owes, one per request.
sub callbacks_owed {
    my ($batch) = @_;
    return () if $batch->{kind} ne REQUESTS;
    return map {
        ref $_->[SHARE_SINK] eq 'ARRAY'
            ? @{ $_->[SHARE_SINK] }[$_->[SHARE_BASE] .. $_->[SHARE_BASE] + $_->[SHARE_COUNT] - 1] : ()
    } @{ $batch->{segs} };
}

# Whether every request of the batch is $sink's.
sub only_for {
    my ($batch, $sink) = @_;
    return $batch->{segs} && !grep { $_->[SHARE_SINK] != $sink } @{ $batch->{segs} };
}

1;
