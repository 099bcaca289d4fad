# map_lines: records of any bytes under any separator come back in order,
# byte for byte; failed records are reported in order and leave no output;
# a record that ends its worker fails alone; slow input is answered as it
# comes; memory stays bounded; output errors are told apart.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TestUtil qw(fds tmpdir spew status_kb);
use ServiceTest qw(pipe_from_child map_to_string nothing_left);
use Errno qw(EPIPE);
use POSIX ();
use Time::HiRes qw(time);
use Brindlecove::ProcessPool::Workers;

alarm 300;
my $W = 'Brindlecove::ProcessPool::Workers';
my $fds0 = fds();

# What map_lines must produce: the handler's rule applied in one process.
sub rule {
    my ($r) = @_;
    die "bad record\n" if $r =~ /^bad/;
    return undef if $r eq 'undef';
    return scalar reverse $r;
}

sub expected {
    my ($input, $sep) = @_;
    my @rec = split /\Q$sep\E/, $input, -1;
    my $tail = length $input && substr($input, -length $sep) eq $sep;
    pop @rec if $tail || !length $input;
    my ($out, @failed) = ('');
    for my $i (0 .. $#rec) {
        my $r = eval { rule($rec[$i]) };
        if ($@) { push @failed, $i + 1; next }
        $out .= defined $r ? $r : '';
        $out .= $sep if $i < $#rec || $tail;
    }
    return ($out, scalar @rec, @failed);
}

# Runs map_lines over $input fed through a real pipe by a child process.
sub through_pipe {
    my ($w, $input, %opt) = @_;
    my ($r, $pid) = pipe_from_child(sub { print {$_[0]} $input });
    my @errors;
    my ($out, $st) = map_to_string($w, $r, on_error => sub { push @errors, [@_] }, %opt);
    close $r;
    waitpid $pid, 0;
    return ($out, $st, \@errors);
}

srand 11;
my @bytes = map { chr } 0 .. 255;
my $w = $W->new(workers => 2, handler => \&rule);

for my $sep ("\n", "\0", "\r\n", "ab") {
    my @rec = map { join '', map { $bytes[rand 256] } 1 .. rand 30 } 1 .. 5000;
    s/\Q$sep\E//g for @rec;
    $rec[$_] = 'undef' for 10, 11;
    $rec[$_] = "bad$_" for 77, 4000;
    push @rec, ('') x 3;
    for my $tail (1, 0) {
        my $input = join($sep, @rec) . ($tail ? $sep : '');
        my ($want, $n, @failed) = expected($input, $sep);
        my ($out, $st, $errors) = through_pipe($w, $input, separator => $sep);
        my $name = sprintf 'separator %s, %s final separator', join('', map { sprintf '\\x%02x', ord } split //, $sep),
                           $tail ? 'with' : 'without';
        ok($out eq $want, "$name: output byte for byte");
        is($st->{records}, $n, "$name: records counted");
        is_deeply([ map { $_->[0] } @$errors ], \@failed, "$name: failures reported in record order");
        is($st->{failed}, scalar @failed, "$name: failures counted");
        is($st->{bytes_in}, length $input, "$name: bytes in");
        is($st->{bytes_out}, length $out, "$name: bytes out");
    }
}

# Edge inputs, through an in-memory handle too.
for my $case (
    [ 'empty input',          '' ],
    [ 'one empty record',     "\n" ],
    [ 'no separator at all',  'abc' ],
    [ 'only separators',      "\n\n\n" ],
    [ 'one long record',      ('y' x 3_000_000) . "\n" ],
    # records on both sides of the block size, so that blocks are cut
    # inside a record again and again and its rest moves on
    [ 'records around the block size',
      join('', map { ('r' x ($_ % 7 ? $_ * 37 % 1000 : 150_000 + $_ * 9973 % 400_000)) . "\n" } 1 .. 140) . 'end' ],
) {
    my ($name, $input) = @$case;
    my ($want, $n) = expected($input, "\n");
    my ($out, $st) = through_pipe($w, $input);
    ok($out eq $want, "$name: output");
    is($st->{records}, $n, "$name: $n records");
    open my $ifh, '<', \$input or die;
    ok(map_to_string($w, $ifh) eq $want, "$name: the same through in-memory handles");
    open $ifh, '<', spew('input', $input) or die;
    ok(map_to_string($w, $ifh) eq $want, "$name: the same from a regular file");
}

# on_error comes after the output of the records before it; numbering
# continues from first_recno; the default reports with warn.
{
    my $input = join '', map { "$_\n" } 1 .. 30000;
    my $w2 = $W->new(workers => 2, handler => sub { die "no $_[0]\n" if $_[0] % 9000 == 0; $_[0] });
    my $file = tmpdir() . '/output';
    open my $ofh, '>', $file or die;
    open my $ifh, '<', \$input or die;
    my @seen;
    $w2->map_lines($ifh, $ofh, first_recno => 101,
                   on_error => sub { push @seen, [$_[0], $_[1], -s $file] });
    close $ofh;
    my $len_before = sub { length join '', map { "$_\n" } grep { $_ % 9000 } 1 .. $_[0] - 1 };
    is_deeply(\@seen, [ map { [100 + $_, "no $_\n", $len_before->($_)] } 9000, 18000, 27000 ],
              'on_error: numbered from first_recno, after the output before it');
    my $warned = '';
    local $SIG{__WARN__} = sub { $warned .= $_[0] };
    open $ifh, "<", \"1\n9000\n2\n" or die;
    my $o = map_to_string($w2, $ifh);
    is($warned, "record 2: no 9000\n", 'default on_error warns "record N: error"');
    is($o, "1\n2\n", "a failed record leaves no output");

    # what on_error prints to the output handle itself comes out in its
    # place, between the outputs: it waited in the handle's buffer while
    # the outputs were written past it, and came out at the end
    open $ofh, '>', $file or die;
    open $ifh, '<', \$input or die;
    $w2->map_lines($ifh, $ofh, on_error => sub { print {$ofh} "# record $_[0] failed\n" });
    close $ofh;
    open my $back, '<', $file or die;
    my $got = do { local $/; <$back> };
    is($got, join('', map { $_ % 9000 ? "$_\n" : "# record $_ failed\n" } 1 .. 30000),
       'on_error printing to the output handle: in record order');
    $w2->shutdown;
}

# A record that ends its worker, in the middle of a large block: only it
# fails, its neighbours are answered, the worker is replaced.
{
    my $w2 = $W->new(workers => 2, handler => sub { POSIX::_exit(7) if $_[0] eq '12345'; "<$_[0]>" });
    my $input = join '', map { "$_\n" } 1 .. 50000;
    my ($out, $st, $errors) = through_pipe($w2, $input);
    ok($out eq join('', map { "<$_>\n" } grep { $_ != 12345 } 1 .. 50000), 'killer record: neighbours answered in order');
    is(scalar @$errors, 1, 'killer record: one failure');
    is($errors->[0][0], 12345, 'killer record: its number');
    like($errors->[0][1], qr/^record ended its worker 2 times \(pid \d+ exited with status 7\)/,
         'killer record: the error names how the worker ended');
    is($st->{abnormal_exits}, 3, 'killer record: three workers ended, its block\'s and two alone');
    is(scalar(() = $w2->pids), 2, 'killer record: the service keeps its workers');
    $w2->shutdown;
}

# A block handler maps whole blocks; a block it dies on, or gives back with
# another number of records, is mapped record by record by the handler.
{
    my $input = join '', map { "r$_\n" } 1 .. 20000;
    $input .= "bad one\nlast";
    for my $case (
        [ 'maps blocks',           sub { die "bad\n" if $_[0] =~ /^bad/m; join $_[1], map { uc } split /\Q$_[1]\E/, $_[0], -1 } ],
        [ 'dies',                  sub { die "no\n" } ],
        [ 'returns undef',         sub { undef } ],
        # (a block of one record that comes back empty cannot be told from
        # one empty output record: only blocks of several lose one here,
        # and a block that is the bad record alone fails as it should)
        [ 'loses a record',        sub { die "bad\n" if $_[0] =~ /^bad/m;
                                         my @r = split /\Q$_[1]\E/, $_[0], -1; pop @r if @r > 1; join $_[1], map { uc } @r } ],
        [ 'adds a separator',      sub { uc($_[0]) . $_[1] } ],
        [ 'gives its count',       sub { die "bad\n" if $_[0] =~ /^bad/m; my @r = split /\Q$_[1]\E/, $_[0], -1;
                                         [ join($_[1], map { uc } @r), scalar @r ] } ],
        [ 'gives undef and a count', sub { [ undef, 5 ] } ],
    ) {
        my ($name, $bh) = @$case;
        my $w2 = $W->new(workers => 2, block_handler => $bh,
                         handler => sub { die "bad record\n" if $_[0] =~ /^bad/; uc $_[0] });
        my ($out, $st, $errors) = through_pipe($w2, $input);
        my $want = join '', map { "R$_\n" } 1 .. 20000;
        $want .= 'LAST';
        ok($out eq $want, "block handler that $name: output as record by record");
        is_deeply([ map { $_->[0] } @$errors ], [20001], "block handler that $name: the failed record reported");
        $w2->shutdown;
    }
}

# With its count given, a block's outputs may hold the separator: they are
# taken as they are, and the records are numbered by the count.
{
    my $w2 = $W->new(workers => 2, handler => sub { die "bad $_[0]\n" if $_[0] eq '777'; "$_[0]\n$_[0]" },
                     block_handler => sub {
                         die "no\n" if $_[0] =~ /^777$/m;
                         my @r = split /\n/, $_[0], -1;
                         [ join("\n", map { "$_\n$_" } @r), scalar @r ];
                     });
    my $input = join '', map { "$_\n" } 1 .. 30000;
    my ($out, $st, $errors) = through_pipe($w2, $input);
    ok($out eq join('', map { "$_\n$_\n" } grep { $_ != 777 } 1 .. 30000), 'given count: two lines a record, in order');
    is($st->{records}, 30000, 'given count: records counted');
    is_deeply([ map { $_->[0] } @$errors ], [777], 'given count: a later failure keeps its record number');
    $w2->shutdown;
}

# Character strings from the handler come out as UTF-8, other records as
# their bytes.
{
    my $w2 = $W->new(workers => 1, handler => sub { $_[0] eq 'smile' ? "\x{263a}" : $_[0] });
    open my $ifh, '<', \"\xe9\nsmile\n\xff\n" or die;
    is(map_to_string($w2, $ifh), "\xe9\n\xe2\x98\xba\n\xff\n", 'character output as UTF-8, bytes untouched');
    my ($r) = $w2->map("\x{e9}\x{263a}");
    is($r, "\x{e9}\x{263a}", 'map: a character request arrives as the same characters');
    my $up = "\xe9";
    utf8::upgrade($up);
    ($r) = $w2->map($up);
    is($r, "\xe9", 'map: an upgraded string of bytes arrives as those bytes');
    $w2->shutdown;
}

# Slow input: the first record is answered before the second arrives.
{
    my ($r, $pid) = pipe_from_child(sub { syswrite $_[0], "1\n"; sleep 2; syswrite $_[0], "2\n" });
    my $t0 = time;
    my @at;
    my $o = map_to_string($w, $r, progress => sub { push @at, [$_[0], time - $t0] });
    waitpid $pid, 0;
    is($o, "1\n2\n", 'slow input: output');
    ok(@at && $at[0][0] == 1 && $at[0][1] < 1.5, 'slow input: the first record is out before the second comes')
        or diag explain \@at;
}

# progress: once at the end, as said, with no input too (it was never
# called), and never twice with the same figures (a short input got its
# last ones twice)
for my $case ([ 'no input', '', [ '0 0' ] ], [ 'one record', "a\n", [ '1 2' ] ]) {
    my ($name, $input, $want) = @$case;
    open my $ifh, '<', \$input or die;
    my @calls;
    map_to_string($w, $ifh, progress => sub { push @calls, "@_" });
    is_deeply(\@calls, $want, "progress, $name: once at the end");
}

# Small blocks of input read ahead (slow records, the whole input in one
# read): every worker is kept busy.  A loop that cut one block per reply
# kept a single block in flight, and the first worker did all the work.
{
    my $w2 = $W->new(workers => 2, handler => sub { select undef, undef, undef, 0.01; $_[0] });
    my $input = join '', map { sprintf "%-99d\n", $_ } 1 .. 160;    # 16 KB
    open my $ifh, '<', \$input or die;
    my $t0 = time;
    my ($o, $st) = map_to_string($w2, $ifh);
    my $dt = time - $t0;
    is($o, $input, 'read ahead: output');
    my ($a, $b) = @{ $st->{per_worker} };
    ok($a >= 40 && $b >= 40, "read ahead: both workers mapped a fair part ($a and $b of 160 records)");
    cmp_ok($dt, '<', 1.4, 'read ahead: in less time than one worker would take (1.6 s of sleeps)');
    $w2->shutdown;

    # The same with workers that retire every 3 records: a block that no
    # worker can take yet is waited for, not polled for.  (The parent's
    # CPU time also holds the 33 forks that replace the workers, costly
    # under a sanitizer: the records sleep long enough to outweigh them.)
    my $w3 = $W->new(workers => 2, max_requests => 3,
                     handler => sub { select undef, undef, undef, 0.04; $_[0] });
    my $in3 = join '', map { sprintf "%-99d\n", $_ } 1 .. 100;
    open $ifh, '<', \$in3 or die;
    my @c0 = times;
    $t0 = time;
    $o = map_to_string($w3, $ifh);
    $dt = time - $t0;
    my @c1 = times;
    my $cpu = $c1[0] + $c1[1] - $c0[0] - $c0[1];
    is($o, $in3, 'read ahead, recycled workers: output');
    cmp_ok($cpu, '<', 0.5 * $dt, "read ahead, recycled workers: the parent used ${\sprintf '%.2f', $cpu} s of CPU in ${\sprintf '%.2f', $dt} s");
    $w3->shutdown;
}

# Memory bound: while one record holds its block, reading pauses instead
# of buffering the whole input.
{
    my $w2 = $W->new(workers => 2, handler => sub { sleep 4 if $_[0] eq 'slow'; $_[0] });
    my $before = status_kb('VmHWM') || 0;
    my ($r, $pid) = pipe_from_child(sub {
        my $line = ('z' x 999) . "\n";
        syswrite $_[0], "slow\n";
        my $chunk = $line x 1000;
        print {$_[0]} $chunk for 1 .. 150;    # 150 MB
    });
    open my $ofh, '>', '/dev/null' or die;
    my $st = $w2->map_lines($r, $ofh);
    waitpid $pid, 0;
    is($st->{records}, 150_001, 'bounded: all records mapped');
    my $grew = ((status_kb('VmHWM') || 0) - $before) / 1024;
  SKIP: {
        # the sanitizer's allocator holds freed blocks back for a while
        skip 'peak memory is not measured under the sanitizer', 1 if $ENV{PROCPOOL_SANITIZED};
        cmp_ok($grew, '<', 75, "bounded: the parent grew by ${\int $grew} MB for 150 MB of input");
    }
    $w2->shutdown;
}

# Output errors: a closed reader gives an error object with EPIPE (SIGPIPE
# ignored by the caller); the service stays usable.
{
    local $SIG{PIPE} = 'IGNORE';
    pipe(my $r, my $wr) or die;
    close $r;
    open my $ifh, '<', \"a\nb\n" or die;
    eval { $w->map_lines($ifh, $wr) };
    my $e = $@;
    isa_ok($e, 'Brindlecove::ProcessPool::Workers::Error', 'write failure');
    is(ref $e && $e->errno, EPIPE, 'the error carries EPIPE');
    like("$e", qr/^can't write output: /, 'and says what failed');
    is_deeply([ $w->map('x') ], ['x'], 'the service goes on after an output error');
}

# Tied handles: one whose class has no FILENO (as Tie::Handle's) is read
# or written through its methods, like one without a descriptor (map_lines
# died with perl's "Can't locate object method"); a PRINT that returns
# false with no errno is still said to have failed.
{
    package NoFileno {
        sub TIEHANDLE { my ($c, @lines) = @_; bless { out => '', in => [@lines] }, $c }
        sub READLINE { my $s = shift; wantarray ? splice(@{ $s->{in} }) : shift @{ $s->{in} } }
        sub READ { my $s = $_[0]; my $l = shift @{ $s->{in} } // return 0; $_[1] .= $l; length $l }
        sub EOF { !@{ $_[0]{in} } }
        sub PRINT { my $s = shift; $s->{out} .= join '', @_; 1 }
        sub WRITE { my ($s, $d, $len, $off) = @_; $s->{out} .= substr($d, $off // 0, $len); $len }
    }
    package FalsePrint { our @ISA = ('NoFileno'); sub PRINT { $! = 0; 0 } }
    my $out = tie *TIED_OUT, 'NoFileno';
    open my $in, '<', \"ab\ncd\n" or die;
    ok(eval { $w->map_lines($in, \*TIED_OUT); 1 }, 'a tied output without FILENO') or diag($@);
    is($out->{out}, "ba\ndc\n", '... gets the outputs');
    tie *TIED_IN, 'NoFileno', "ef\n", "gh\n";
    my $text = '';
    open my $to, '>', \$text or die;
    ok(eval { $w->map_lines(\*TIED_IN, $to); 1 }, 'a tied input without FILENO') or diag($@);
    is($text, "fe\nhg\n", '... is read');
    tie *TIED_FALSE, 'FalsePrint';
    open $in, '<', \"e\n" or die;
    ok(!eval { $w->map_lines($in, \*TIED_FALSE); 1 }, 'a PRINT that returns false fails the run');
    is("$@", "can't write output: print returned false\n", '... saying so, though errno is 0');
}

eval { $w->map_lines(\*STDIN, \*STDOUT, separator => '') };
like($@, qr/^separator must be a non-empty string/, 'an empty separator is refused');
# perl's $/ = \4 (records of 4 bytes) was taken for the separator "SCALAR(0x...)"
for my $ref (\4, ["\n"]) {
    eval { $w->map_lines(\*STDIN, \*STDOUT, separator => $ref) };
    like($@, qr/^separator must be a non-empty string, not a reference/, 'a reference as separator is refused: ' . ref $ref);
}
eval { $w->map_lines(\*STDIN, \*STDOUT, bogus => 1) };
like($@, qr/^unknown option bogus at \Q${\__FILE__}/, 'an unknown option is refused, at the caller');
{
    my @warned;
    local $SIG{__WARN__} = sub { push @warned, @_ };
    eval { $w->map_lines(\*STDIN, \*STDOUT, 5) };
    like($@, qr/^map_lines takes its options as NAME => VALUE pairs at \Q${\__FILE__}/,
         'an odd option list is refused');
    is("@warned", '', '... with no warning from inside');
}

$w->shutdown;
nothing_left($fds0);
done_testing;
