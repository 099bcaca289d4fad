use strict;
use warnings;
use Test::More;
use lib 't/lib';
use PpmapRun;
use TestUtil qw(spew);

# script/ppmap's controls of the service, end to end: --timeout, --retries,
# --max-requests, -B (code run once in each worker) and -g (records
# kept or dropped).
skip_without_ppmap();

sub lines_of { my ($n) = @_; join '', map { "$_\n" } 1 .. $n }

# The output of an EXPR giving "PID COUNT" per record: for each worker
# pid, its counts in output order.
sub counts_by_pid {
    my ($out) = @_;
    my %by;
    for my $line (split /\n/, $out) {
        my ($pid, $n) = $line =~ /^(\d+) (\d+)\z/ or return;
        push @{ $by{$pid} }, $n;
    }
    return \%by;
}

# True when each pid's counts are 1, 2, 3... with no gap or repeat: its
# own variable, set once by -B and never reset within the worker.
sub counted_from_one {
    my ($by) = @_;
    for my $c (values %$by) {
        return 0 if join(',', @$c) ne join(',', 1 .. @$c);
    }
    return 1;
}

# Runs ppmap with standard input a pipe that nobody writes or closes:
# an error found before any input is read ends it with status 2 and one
# message, which must match $re.
sub fails_before_input {
    my ($args, $re, $name) = @_;
    my $child = ppmap_spawn($args);
    my $status = $child->wait(20);
    my $err = $child->err;
    my @lines = grep { /^ppmap: / } split /\n/, $err;
    ok(defined $status && $status >> 8 == 2 && $err =~ $re && @lines == 1, $name)
        or diag(explain([ $status, $err ]));
    $child->close_out;
}

subtest '--timeout: a record over the limit fails alone, at the limit' => sub {
    my $r = ppmap_run(['-j', 2, '--timeout', 0.5, '-e', 'sleep 20 if /slow/; "<$_>"'],
                      stdin => "a\nslow\nb\nc\n", limit => 30);
    is($r->{rc}, 1, 'exit status 1') or diag_run($r);
    is($r->{out}, "<a>\n<b>\n<c>\n", 'the other records are written, in order');
    my @failed = $r->{err} =~ /^ppmap: record (\d+): failed: (.*)$/mg;
    is(scalar @failed, 2, 'one record failed');
    is($failed[0], 2, 'the slow one');
    like($failed[1], qr/^timed out after 0\.5 seconds \(.*SIGALRM/, 'with the limit in its message');
    cmp_ok($r->{secs}, '<', 10, 'the slow record was cut off, not waited for');

    # the limit is each record's, not the run's or a block's: the workers
    # take far longer than it in all
    $r = ppmap_run(['-j', 2, '--timeout', 0.3, '-e', 'select(undef, undef, undef, 0.01); $_'],
                   stdin => lines_of(100), limit => 30);
    ok($r->{rc} == 0 && $r->{out} eq lines_of(100) && $r->{err} eq '',
       '100 records of 10 ms under a 0.3 s limit all pass') or diag_run($r);

    # nor a block's when EXPR could map a block in one call: a record
    # over the limit is cut off though its block's records have time left
    $r = ppmap_run(['-j', 2, '--timeout', 0.3, '-e', 'sleep 4 if $_ == 50; $_'],
                   stdin => join('', map { "$_\n" } 1 .. 100), limit => 30);
    ok($r->{rc} == 1 && $r->{out} eq join('', map { "$_\n" } 1 .. 49, 51 .. 100)
       && $r->{err} =~ /^ppmap: record 50: failed: timed out/m,
       'a record over the limit fails alone, in a block-mapped EXPR') or diag_run($r);

    $r = ppmap_run(['--timeout', 0, '-e', 'select(undef, undef, undef, 0.3); $_'],
                   stdin => "a\n", limit => 30);
    ok($r->{rc} == 0 && $r->{out} eq "a\n", '--timeout 0: no limit') or diag_run($r);

    # a reader that stops for 4 s (a pager at a full screen): ppmap waits
    # on its output meanwhile, and that is no time of the workers' (they
    # were ended as overdue, exit status 1)
    my $input = join '', map { "$_ " . ('x' x 1000) . "\n" } 1 .. 20_000;
    my $file = spew('paged', $input);
    my $c = ppmap_spawn(['-j', 2, '--timeout', 1, '-g', 1, $file]);
    $c->close_in;
    sleep 4;
    $c->read_all(60);
    my $status = $c->wait(60);
    ok(defined $status && $status == 0 && $c->got eq $input && $c->err eq '',
       'a reader that stops: every record, no worker ended, exit status 0')
        or diag(($status // 'no status') . ', ' . length($c->got) . ' bytes, stderr: ' . $c->err);
};

subtest '--retries: how many workers a record may end before it fails' => sub {
    # [ arguments, workers ended ]: a record alone is tried retries + 1
    # times.  (One that shares a block with others is first retried
    # alone, uncharged, so the counts are only exact for a lone record.)
    my @cases = ([ [], 2 ], [ ['--retries', 0], 1 ], [ ['--retries', 1], 2 ], [ ['--retries', 3], 4 ]);
    for my $c (@cases) {
        my ($args, $ended) = @$c;
        my $r = ppmap_run(['-s', '-j', 2, @$args, '-t', 'die-on:^x$'], stdin => "x\n", limit => 30);
        my $name = @$args ? "@$args" : 'default';
        my $times = $ended == 1 ? 'once' : "$ended times";
        ok($r->{rc} == 1 && $r->{out} eq ''
           && $r->{err} =~ /^ppmap: record 1: failed: record ended its worker $times \(pid \d+ exited with status 3\)$/m
           && $r->{err} =~ /^ppmap: 1 failed, .* $ended workers ended abnormally$/m,
           "$name: the record fails after ending $ended worker(s)") or diag_run($r);
    }
    # among other records, which are all written; with the worker ended by
    # EXPR itself
    for my $retries (0, 1) {
        my $r = ppmap_run(['-j', 2, '--retries', $retries, '-M', 'POSIX', '-e', 'POSIX::_exit(5) if /x/; uc'],
                          stdin => "a\nx\nb\n", limit => 30);
        ok($r->{rc} == 1 && $r->{out} eq "A\nB\n"
           && $r->{err} =~ /^ppmap: record 2: failed: record ended its worker (?:once|\d times) \(pid \d+ exited with status 5\)$/m,
           "--retries $retries: a record calling POSIX::_exit fails, the others pass") or diag_run($r);
    }
};

subtest '--max-requests: workers replaced, each after N records, state fresh' => sub {
    # Several runs: a worker recycled just before the end must not be
    # taken for one that ended abnormally
    for my $run (1 .. 3) {
        my $r = ppmap_run(['-j', 2, '--max-requests', 5, '-B', 'my $n = 0', '-e', '"$$ " . ++$n'],
                          stdin => lines_of(40), limit => 30);
        ok($r->{rc} == 0 && $r->{err} eq '', "run $run: exit status 0, nothing on stderr") or diag_run($r);
        my $by = counts_by_pid($r->{out});
        ok($by && (() = $r->{out} =~ /\n/g) == 40, "run $run: 40 records") or diag($r->{out});
        my @over = grep { @{ $by->{$_} } > 5 } keys %$by;
        ok(!@over, "run $run: no worker mapped more than 5 records") or diag(explain($by));
        cmp_ok(scalar keys %$by, '>=', 8, "run $run: so at least 8 workers took part");
        ok(counted_from_one($by), "run $run: each new worker ran -B afresh") or diag(explain($by));
    }
    # without it the same workers map everything
    my $r = ppmap_run(['-j', 2, '-B', 'my $n = 0', '-e', '"$$ " . ++$n'], stdin => lines_of(40));
    my $by = counts_by_pid($r->{out});
    ok($r->{rc} == 0 && $by && keys %$by <= 2, 'without --max-requests: no more pids than workers')
        or diag_run($r);
};

subtest '-B: run once in each worker, its variables seen by EXPR' => sub {
    my @cases = (
        # [ name, args, input, expected output ]: one worker, so its state
        # covers every record
        [ 'a my counter with -e', ['-B', 'my $n = 0', '-e', '++$n . " $_"'], "a\nb\nc\n", "1 a\n2 b\n3 c\n" ],
        [ 'a my counter with -p', ['-B', 'my $n = 0', '-p', '$_ = ++$n . ":$_"'], "a\nb\n", "1:a\n2:b\n" ],
        [ 'a my hash', ['-B', 'my %seen', '-e', '$seen{$_}++ ? "again" : "new"'], "x\ny\nx\n", "new\nnew\nagain\n" ],
        [ 'a my array', ['-B', 'my @w = qw(zero one two)', '-e', '$w[$_]'],
          "2\n0\n", "two\nzero\n" ],
        [ 'an our variable', ['-B', 'our $k = 7', '-e', '$k * $_'], "2\n3\n", "14\n21\n" ],
        [ 'a trailing comment', ['-B', 'my $n = 10 # base', '-e', '$n + $_'], "1\n", "11\n" ],
        [ 'several statements', ['-B', 'my ($a, $b) = (1, 2); my $s = $a + $b;', '-e', '$s . $_'], "x\n", "3x\n" ],
        [ 'under -M strict, with an import', ['-M', 'strict', '-M', 'List::Util=sum', '-B', 'my $k = sum(1, 2)',
          '-e', '$k * $_'], "5\n", "15\n" ],
        [ 'EXPR leaving early (record by record)', ['-B', 'my $n = 0', '-e', 'return "-" unless length; ++$n'],
          "a\n\nb\n", "1\n-\n2\n" ],
        # blocks of records mapped inline share the same variables
        [ 'over many blocks', ['-B', 'my $n = 0', '-e', '++$n'], lines_of(20_000), lines_of(20_000) ],
        [ 'over many blocks, with -p', ['-B', 'my $n = 0', '-p', '$_ = ++$n'], lines_of(20_000), lines_of(20_000) ],
    );
    for my $c (@cases) {
        my ($name, $args, $input, $want) = @$c;
        my $r = ppmap_run(['-j', 1, @$args], stdin => $input);
        ok($r->{rc} == 0 && $r->{out} eq $want, $name)
            or do { diag_run($r); diag(explain(substr($r->{out}, 0, 200))) };
    }

    # per worker: each worker counts its own records from 1
    my $r = ppmap_run(['-j', 2, '-B', 'my $n = 0', '-e', '"$$ " . ++$n'], stdin => lines_of(3000));
    my $by = counts_by_pid($r->{out});
    my $total = 0;
    $total += @$_ for values %{ $by || {} };
    ok($r->{rc} == 0 && $by && $total == 3000 && keys %$by <= 2 && counted_from_one($by),
       'two workers: each has its own counter, from 1') or diag_run($r);

    # once in each worker, not in ppmap, whether the worker maps records
    $r = ppmap_run(['-j', 3, '-B', 'print STDERR "begin $$ " . getppid() . "\n"', '-e', '$$'], stdin => "a\n");
    my @begin = $r->{err} =~ /^begin (\d+) (\d+)$/mg;
    my %pid = @begin;
    my %parent = map { $_ => 1 } values %pid;
    ok($r->{rc} == 0 && @begin == 6 && keys %pid == 3 && keys %parent == 1 && !$pid{ (keys %parent)[0] },
       'three workers: -B ran three times, once in each, none in ppmap') or diag_run($r);
    chomp(my $mapper = $r->{out});
    ok(exists $pid{$mapper}, 'the worker that mapped the record ran it');
};

subtest '-B errors' => sub {
    my @before = (
        # [ args, stderr pattern ]
        [ ['-B', 'my $n = ', '-e', '1'], qr/^ppmap: in -B 'my \$n = ': syntax error at -B line 1\b/ ],
        [ ['-M', 'strict', '-B', '$n = 1', '-e', '1'], qr/^ppmap: in -B '\$n = 1': Global symbol "\$n"/ ],
        [ ['-B', 'my $n = 0', '-e', '$n +'], qr/^ppmap: in -e '\$n \+': syntax error at -e line 1\b/ ],
        [ ['-M', 'strict', '-B', 'my $n = 0', '-e', '$m'], qr/^ppmap: in -e '\$m': Global symbol "\$m"/ ],
        [ ['-B', 'my $n = 0', '-t', 'cat'], qr/^ppmap: -B needs -e, -p or -g$/m ],
        [ ['-B', 'my $n = 0'], qr/^ppmap: -B needs -e, -p or -g$/m ],
    );
    for my $c (@before) {
        my ($args, $re) = @$c;
        fails_before_input($args, $re, "@$args: status 2 before any input");
    }

    # at run time, in the workers: the run ends, saying so
    my @run = (
        [ 'die "no config\n"', qr/^ppmap: in -B 'die "no config\\n"': died in a worker: no config$/m ],
        [ 'die "no config"', qr/^ppmap: in -B 'die "no config"': died in a worker: no config at -B line 1\.$/m ],
        [ 'exit 3', qr/^ppmap: in -B 'exit 3': a worker exited with status 3 during init$/m ],
        [ 'return', qr/^ppmap: in -B 'return': died in a worker: -B must not return$/m ],
    );
    for my $c (@run) {
        my ($code, $re) = @$c;
        my $r = ppmap_run(['-j', 2, '-B', $code, '-e', '$_'], stdin => lines_of(100), limit => 30);
        ok($r->{rc} == 2 && $r->{err} =~ $re && $r->{out} eq '', "-B '$code': status 2, told")
            or diag_run($r);
    }
};

subtest '-g: the matching records, as read, in order' => sub {
    my $bytes = join('', map { chr($_) . "\n" } grep { $_ != 10 } 0 .. 255);
    my @cases = (
        # [ name, args, input, expected output ]
        [ 'a pattern', ['-g', '/b/'], "a\nbx\nc\nbb\n", "bx\nbb\n" ],
        [ 'a last record kept stays without newline', ['-g', '/b/'], "a\nbx\nc\nbb", "bx\nbb" ],
        [ 'a last record dropped: no newline added', ['-g', '/b/'], "b\nx", "b\n" ],
        [ 'nothing kept', ['-g', '/z/'], "a\nb\n", '' ],
        [ 'empty records kept, as empty lines', ['-g', '!length'], "a\n\nb\n\n", "\n\n" ],
        [ 'empty input', ['-g', '1'], '', '' ],
        [ 'every byte value kept whole', ['-g', '1'], $bytes, $bytes ],
        [ 'high bytes and CR LF kept as read', ['-g', '/\xff|\r/'], "\xff\xfe\na\ndos\r\n", "\xff\xfe\ndos\r\n" ],
        [ 'EXPR changing $_: the record as read', ['-g', 's/a/X/g'], "abc\nxyz\naa", "abc\naa" ],
        [ 'EXPR leaving with return', ['-g', 'return 0 if /skip/; 1'], "a\nskip\nb\n", "a\nb\n" ],
        [ 'under -M, with an import', ['-M', 'List::Util=sum', '-g', 'sum(split //) > 8'], "123\n45\n99\n", "45\n99\n" ],
        [ '-0: NUL-separated records', ['-0', '-g', '/a/'], "a\nb\0c\0\0xa", "a\nb\0xa" ],
        [ '-0: a kept last record ending in NUL', ['-0', '-g', '/c/'], "a\0c\0", "c\0" ],
        [ 'many blocks', ['-g', '$_ % 3 == 0'], lines_of(50_000),
          join('', map { "$_\n" } grep { $_ % 3 == 0 } 1 .. 50_000) ],
        [ '-B my %seen, one worker: first occurrences', ['-j', 1, '-B', 'my %seen', '-g', '!$seen{$_}++'],
          "b\na\nb\nc\na\n", "b\na\nc\n" ],
    );
    # a file is read by the workers, a pipe by ppmap: both are filtered
    for my $c (@cases) {
        my ($name, $args, $input, $want) = @$c;
        for my $how ('file', 'pipe') {
            my $r = $how eq 'file' ? ppmap_run(['-j', 2, @$args], stdin => $input)
                                   : ppmap_piped(['-j', 2, @$args], $input);
            ok($r->{rc} == 0 && $r->{out} eq $want && $r->{err} eq '', "$name ($how)")
                or do { diag_run($r); diag(explain(substr($r->{out}, 0, 200))) };
        }
    }

    # %seen per worker: each worker drops the repeats it saw itself
    my @input = map { $_ % 50 } 1 .. 5000;
    my $r = ppmap_run(['-j', 2, '-B', 'my %seen', '-g', '!$seen{$_}++'], stdin => join '', map { "$_\n" } @input);
    my @out = split /\n/, $r->{out};
    my %times;
    $times{$_}++ for @out;
    my ($i, $in_order) = (0, 1);
    for my $o (@out) {    # a subsequence of the input
        $i++ while $i < @input && $input[$i] ne $o;
        $in_order = 0, last if $i++ >= @input;
    }
    ok($r->{rc} == 0 && keys %times == 50 && !grep({ $_ > 2 } values %times) && $in_order,
       'two workers: every value kept once or twice (once per worker), in input order') or diag_run($r);

    # a record for which EXPR dies fails, the others are kept or dropped
    $r = ppmap_run(['-j', 2, '-g', 'die "bad\n" if /x/; /k/'], stdin => "k1\nx\nd\nk2");
    ok($r->{rc} == 1 && $r->{out} eq "k1\nk2" && $r->{err} eq "ppmap: record 2: failed: bad\n",
       'a record that dies fails; the others as usual') or diag_run($r);

    fails_before_input($_->[0], $_->[1], "@{ $_->[0] }: status 2 before any input")
        for [ ['-g', '/(/'], qr/^ppmap: in -g '\/\(\/': Unmatched \(/ ],
            [ ['-g', '1', '-e', '1'], qr/exclude each other/ ],
            [ ['-g', '1', '-t', 'cat'], qr/exclude each other/ ];
};

subtest 'numeric options: bad values refused, good ones taken' => sub {
    for my $c (
        (map { [ '--timeout', $_, 'a number of seconds (0: none)' ] } ('-1', 'abc', '', '1s', ' 1', '1e999', 'inf', 'nan', '0x10')),
        (map { [ '--retries', $_, 'a whole number (0: none)' ] } ('-1', '1.5', 'x', '', '+1')),
        (map { [ '--max-requests', $_, 'a whole number (0: never)' ] } ('-5', '2.5', 'ten', '')),
    ) {
        my ($opt, $v, $what) = @$c;
        fails_before_input([$opt, $v, '-e', '1'], qr/^ppmap: \Q$opt must be $what, not '$v'\E$/m,
                           "$opt '$v': status 2, told");
    }
    for my $args (['--timeout', '.5'], ['--timeout', '2.'], ['--timeout', '1e-3'], ['--timeout', '0'],
                  ['--retries', '0'], ['--retries', '10'], ['--max-requests', '0'], ['--max-requests', '1'],
                  ['--timeout=3', '--retries=2', '--max-requests=100']) {
        my $r = ppmap_run([@$args, '-j', 2, '-e', 'uc'], stdin => "a\nb\nc\n", limit => 30);
        ok($r->{rc} == 0 && $r->{out} eq "A\nB\nC\n" && $r->{err} eq '', "@$args: taken") or diag_run($r);
    }
};

subtest '--help tells the controls' => sub {
    my $r = ppmap_run(['--help']);
    for my $opt ('-g, --grep', '-B, --begin', '--timeout', '--retries', '--max-requests') {
        like($r->{out}, qr/^\s+\Q$opt\E\b/m, "documents $opt");
    }
    like($r->{out}, qr/^FAILURES\n(?:.*\n)*?.*timed out after/m, 'FAILURES shows a timed-out record');
    like($r->{out}, qr/^EXAMPLES\n(?:.*\n)*?.*-B 'my %seen' -g/m, 'an example of -B with -g');
};

done_testing;
