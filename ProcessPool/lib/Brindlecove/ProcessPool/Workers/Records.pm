package Brindlecove::ProcessPool::Workers::Records;

# Where records end in a string of bytes, for map_lines' blocks: found as
# reading with $/ = $sep finds it, from a record's start, left to right,
# each separator searched for after the one before.  For a separator that
# can overlap itself ("\n\n", "aa") that is not every match: "xaaay" is
# "xaa" and "ay", and "aaa" does not end with a separator though it ends
# with "aa".  Every sub here takes a string that starts where a record
# starts (a block, or the rest of the input).  No state.

use strict;
use warnings;
use Exporter 'import';
use Brindlecove::ProcessPool ();

our $VERSION = '1.00';
our @EXPORT_OK = qw(count_separators count_records split_records overlaps);

# The separators in $s (a list): how many, and whether the last of them
# ends $s.  A one-byte separator is counted natively, eight bytes a step
# (tr/// took a third of a worker's time on a cheap map).
sub count_separators {
    my $sep = $_[1];
    my $n;
    if (length $sep == 1) {
        $n = Brindlecove::ProcessPool::Frame::count_byte($_[0], $sep);
    } else {
        my ($p, $l, $end) = (0, length $sep, -1);
        $n = 0;
        while (($p = index($_[0], $sep, $p)) >= 0) { $n++; $end = $p += $l }
        return ($n, $end == length $_[0]);
    }
    # one byte: every match is a separator
    return ($n, $n && substr($_[0], -1) eq $sep);
}

# The records in $s (a list): how many (the last may lack its separator;
# none in an empty string), and whether $s ends with a separator.
sub count_records {
    my ($n, $tail) = count_separators($_[0], $_[1]);
    return ($n + (length $_[0] && !$tail ? 1 : 0), $tail);
}

# The records of $s without their separators (an array reference), and
# whether $s ends with a separator: split scans as reading does, and an
# empty last field is what follows a final separator.
sub split_records {
    my @rec = split /\Q$_[1]\E/, $_[0], -1;
    my $tail = @rec > 1 && $rec[-1] eq '';
    pop @rec if $tail;
    return (\@rec, $tail);
}

# Whether $sep can overlap itself: a proper prefix of it is also a suffix.
sub overlaps {
    my ($sep) = @_;
    for my $k (1 .. length($sep) - 1) {
        return 1 if substr($sep, 0, $k) eq substr($sep, -$k);
    }
    return 0;
}

1;
