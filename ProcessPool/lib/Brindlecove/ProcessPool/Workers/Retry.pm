package Brindlecove::ProcessPool::Workers::Retry;

# What becomes of the batch a worker was running when it ended: several
# requests (or records) are retried one by one, uncharged until one of
# them ends a worker alone; a lone request is charged, and fails once it
# has ended more than `retries` workers (or at once, when it timed out).
# No I/O: the service requeues what is returned and fails the rest
# through the $fail it gives.

use strict;
use warnings;
use Brindlecove::ProcessPool::Workers::Protocol qw(REQUESTS BLOCK);
use Brindlecove::ProcessPool::Workers::Records qw(split_records);
use Brindlecove::ProcessPool::Workers::Batch qw(single_batches SHARE_CHARGES);
use Brindlecove::ProcessPool::Workers::Lines ();

our $VERSION = '1.00';

# The batches to run again for $batch, whose worker ended as $how.
# $policy: { retries, timeout, fail => sub { my ($batch, $message) } }.
# $at: the index in the batch of the request that timed out, when the
# worker said so: it fails at once, and only the others are retried.
sub retry {
    my ($policy, $batch, $how, $timed_out, $at) = @_;
    if ($batch->{n} > 1 && $timed_out && defined $at && $at < $batch->{n}) {
        my @one = retry($policy, $batch, $how, 0);
        retry($policy, splice(@one, $at, 1), $how, 1) if $at < @one;
        return @one;
    }
    return single_batches($batch) if $batch->{kind} eq REQUESTS && $batch->{n} > 1;
    if ($batch->{kind} eq BLOCK) {
        my $sep = $batch->{sep};
        my ($rec, $tail) = split_records(${ $batch->{pref} }, $sep);
        if (@$rec > 1) {
            my $last = $#$rec;
            return Brindlecove::ProcessPool::Workers::Lines::split_block($batch, map {
                my $data = $rec->[$_] . ($_ < $last || $tail ? $sep : '');
                [\$data, 1];
            } 0 .. $last);
        }
        my $job = $batch->{job};
        return charge($policy, $batch, \$job->{charges}, 'record', $how, $timed_out);
    }
    my $seg = $batch->{segs}[0];
    return charge($policy, $batch, \$seg->[SHARE_CHARGES], 'request', $how, $timed_out);
}

# Charges a lone request (or record) for the worker it ended: returned to
# run again while it has ended no more than `retries` workers, failed
# after that.  Only the workers it ended alone count: which request of a
# batch ended its worker is not known (a second request that crashes
# once, in the same batch, was taken for the first's culprit and failed).
sub charge {
    my ($policy, $batch, $charges, $what, $how, $timed_out) = @_;
    my $c = ++$$charges;
    my $msg;
    if ($timed_out) {
        $msg = "timed out after $policy->{timeout} seconds (its worker $how)";
    } elsif ($c > $policy->{retries}) {
        $msg = "$what ended its worker " . ($c > 1 ? "$c times" : 'once') . " (pid $how)";
    } else {
        return $batch;
    }
    $policy->{fail}->($batch, $msg);
    return;
}

1;
