# map_lines over a regular file: the workers read their ranges of it
# themselves, and the output is byte for byte what reading it through the
# parent gives, wherever the ranges are cut; a worker that can't read its
# range gets the bytes sent instead; a range whose worker dies or times
# out is retried record by record as any block.  And skip_undef: an undef
# output leaves its record out, separator and all.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TestUtil qw(fds spew);
use ServiceTest qw(pipe_from_child map_to_string nothing_left);
use POSIX ();
use Brindlecove::ProcessPool::Workers;

alarm 300;
my $W = 'Brindlecove::ProcessPool::Workers';
my $fds0 = fds();

sub rule {
    my ($r) = @_;
    die "bad record\n" if $r =~ /^bad/;
    return scalar reverse $r;
}

# map_lines over the file $path from byte $from: (output, stats, errors).
sub over_file {
    my ($w, $path, $from, %opt) = @_;
    open my $in, '<:raw', $path or die "$path: $!";
    sysseek($in, $from, 0) if $from;
    my @errors;
    my ($out, $st) = map_to_string($w, $in, on_error => sub { push @errors, "$_[0]: $_[1]" }, %opt);
    my $end = sysseek($in, 0, 1) + 0;
    return ($out, $st, \@errors, $end);
}

srand 7;
my $w = $W->new(workers => 2, handler => \&rule);
my $long = join '', map { chr(97 + rand 26) } 1 .. 300_000;    # past a block and a window
my %fixture = (
    'short lines, newline at the end' => [ "\n", join('', map { "line $_\n" } 1 .. 20_000) ],
    'last record without its newline' => [ "\n", join("\n", map { "r$_" } 1 .. 5000) ],
    'empty records and a long one'    => [ "\n", "\n\nx\n$long\n\nbad one\ny" ],
    'one long record alone'           => [ "\n", $long ],
    'an empty file'                   => [ "\n", '' ],
    'NUL-ended records'               => [ "\0", join('', map { "z$_\n\0" } 1 .. 3000) ],
    'a two-byte separator'            => [ "\r\n", join('', map { "w\r$_\r\n" } 1 .. 3000) . "bad\r\nend" ],
);
for my $name (sort keys %fixture) {
    my ($sep, $input) = @{ $fixture{$name} };
    my $path = spew('input', $input);
    open my $ref_in, '<', \$input or die;
    my @ref_errors;
    my ($want, $want_st) = map_to_string($w, $ref_in, separator => $sep,
                                         on_error => sub { push @ref_errors, "$_[0]: $_[1]" });
    my ($got, $st, $errors, $end) = over_file($w, $path, 0, separator => $sep);
    ok($got eq $want, "$name: the same output as through the parent")
        or diag(length($got) . ' bytes against ' . length($want));
    is_deeply($errors, \@ref_errors, "$name: the same failures");
    is_deeply([ @$st{qw(records bytes_in)} ], [ @$want_st{qw(records bytes_in)} ], "$name: the same counts");
    is($st->{bytes_read_by_workers}, length $input, "$name: every byte read by the workers");
    is($end, length $input, "$name: the handle left at the end");
}

{
    # From where the descriptor is; a file unlinked while open is mapped
    # all the same (the workers reopen what the parent holds).
    my $input = join '', map { "n$_\n" } 1 .. 1000;
    my $path = spew('input', $input);
    open my $in, '<:raw', $path or die;
    unlink $path or die;
    sysseek($in, 6, 0);    # after "n1\nn2\n"
    my $out = map_to_string($w, $in);
    is($out, join('', map { reverse("n$_") . "\n" } 3 .. 1000), 'an unlinked file, from the handle\'s position');
}

# A header line read with readline first: the records after it are mapped
# (the sysread or the ranges started at the end of the handle's buffer,
# and the whole rest was lost without a word), and the handle is left at
# the end, tell agreeing.
for my $workers_read (1, 0) {
    my $input = "header\n" . join('', map { "row$_\n" } 1 .. 3000);
    my $path = spew('input', $input);
    open my $in, '<', $path or die;
    my $header = <$in>;
    my ($out, $st) = map_to_string($w, $in, workers_read => $workers_read);
    is($out, join('', map { reverse("row$_") . "\n" } 1 .. 3000),
       "a header read first, workers_read => $workers_read: the rows after it mapped");
    is_deeply([ tell($in), sysseek($in, 0, 1) + 0 ], [ (length $input) x 2 ],
              "workers_read => $workers_read: the handle at the end, tell agreeing");
}

# A handle opened for writing only is read by nobody, whoever would read
# it: the workers, opening the file anew, mapped it all the same.
for my $workers_read (1, 0) {
    my $path = spew('input', "x\ny\n");
    sysopen(my $in, $path, POSIX::O_WRONLY()) or die "$path: $!";
    local $SIG{__WARN__} = sub { };    # perl's "opened only for output"
    my $err = eval { map_to_string($w, $in, workers_read => $workers_read); 1 } ? '' : "$@";
    like($err, qr/^can't read input: Bad file descriptor/, "a write-only handle, workers_read => $workers_read: refused");
}

# Files of /proc and /sys say they are regular, with a size that is no
# measure of what they hold (0 for /proc's, 4096 for /sys's): mapped by
# that size, /proc/version gave nothing and reported success.  They are
# read as streams, and come out whole.
for my $path (grep { -r } '/proc/version', '/proc/self/mountinfo', '/sys/devices/system/cpu/online') {
    open my $fh, '<:raw', $path or die "$path: $!";
    my $want = do { local $/; <$fh> };
    my ($out, $st, $errors) = over_file($w, $path, 0);
    # (mountinfo names its reader's mounts: the same in the workers)
    ok(length $want && $out eq join('', map { reverse($_) . "\n" } split /\n/, $want),
       "$path: mapped whole, as its reader sees it") or diag("got " . length($out) . " bytes");
    is_deeply([ $errors, $st->{bytes_read_by_workers} ], [ [], 0 ], "$path: read by the parent, without an error");
}

{
    # workers_read => 0: the parent reads, as for a pipe.
    my $path = spew('input', "a\nb\n");
    my ($out, $st) = over_file($w, $path, 0, workers_read => 0);
    is_deeply([ $out, $st->{bytes_read_by_workers} ], [ "a\nb\n", 0 ], 'workers_read => 0: read by the parent');
}

{
    # A worker that ends on a record, and one over its time limit, in the
    # middle of a range: only that record fails, the rest comes out.
    my $input = join '', map { "k$_\n" } 1 .. 3000;
    $input =~ s/^k1500$/crash/m;
    $input =~ s/^k2500$/slow/m;
    my $path = spew('input', $input);
    my $w2 = $W->new(workers => 2, retries => 1, timeout => 1, handler => sub {
        POSIX::_exit(9) if $_[0] eq 'crash';
        sleep 5 if $_[0] eq 'slow';
        return uc $_[0];
    });
    my ($out, $st, $errors) = over_file($w2, $path, 0);
    (my $want = uc $input) =~ s/^(?:CRASH|SLOW)\n//mg;
    ok($out eq $want, 'a crash and a time-out inside a range: the other records all come out');
    is(scalar @$errors, 2, 'two failures');
    like($errors->[0], qr/^1500: record ended its worker 2 times/, 'the crash fails its record');
    like($errors->[1], qr/^2500: timed out after 1 seconds/, 'the slow one times out');
    $w2->shutdown;
}

SKIP: {
    # Workers that can't open what the parent holds (another user now):
    # their ranges come back unread and go again as bytes.
    skip 'needs root, to make the workers another user', 3 if $> != 0;
    my $input = join '', map { "u$_\n" } 1 .. 5000;
    my $path = spew('input', $input);
    chmod 0600, $path;
    my $w3 = $W->new(workers => 2, handler => \&rule,
                     init => sub { POSIX::setgid(65534); POSIX::setuid(65534) or die "setuid: $!" });
    my ($out, $st) = over_file($w3, $path, 0);
    ok($out eq join('', map { reverse("u$_") . "\n" } 1 .. 5000), 'unreadable by the workers: the same output');
    is($st->{bytes_read_by_workers}, 0, 'every byte sent by the parent');
    is($st->{records}, 5000, 'every record counted');
    $w3->shutdown;
}

{
    # skip_undef: the handler's undef drops its record and separator; a
    # kept last record keeps what it had; a block handler is not asked.
    my $keep = sub { $_[0] =~ /k/ ? $_[0] : undef };
    my $w4 = $W->new(workers => 2, handler => sub { die "boom\n" if $_[0] eq 'kbad'; $keep->(@_) },
                     block_handler => sub { join $_[1], map { 'B' } split /\Q$_[1]\E/, $_[0], -1 });
    my @cases = (
        [ "ka\nb\nkc\n",  "ka\nkc\n" ],
        [ "ka\nb",        "ka\n" ],
        [ "a\nkb",        "kb" ],
        [ "a\nb\n",       '' ],
        [ "\n\nk\n",      "k\n" ],
        [ "ka\nkbad\nc\nkd", "ka\nkd" ],
    );
    for my $c (@cases) {
        my ($in, $want) = @$c;
        my $path = spew('input', $in);
        my ($from_file) = over_file($w4, $path, 0, skip_undef => 1);
        my ($r, $pid) = pipe_from_child(sub { print {$_[0]} $in });
        my $from_pipe = map_to_string($w4, $r, skip_undef => 1, on_error => sub {});
        close $r;
        waitpid $pid, 0;
        (my $shown = $in) =~ s/\n/\\n/g;
        is_deeply([ $from_file, $from_pipe ], [ $want, $want ], "skip_undef over '$shown', from a file and a pipe");
    }
    my ($plain) = over_file($w4, spew('input', "ka\nb\n"), 0);
    is($plain, "B\nB\n", 'without skip_undef the block handler answers');
    $w4->shutdown;
}

$w->shutdown;
nothing_left($fds0);
done_testing;
