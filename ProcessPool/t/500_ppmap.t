use strict;
use warnings;
use Test::More;
use POSIX ();
use lib 't/lib';
use PpmapRun;
use TestUtil qw(tmpdir spew);

# script/ppmap as a program: what it maps, its options, its failures.
skip_without_ppmap();

subtest 'output keeps input order whatever the workers take' => sub {
    # records take 0, 1 or 2 ms, so blocks come back out of order
    my $input = join '', map { "$_\n" } 1 .. 3000;
    my $r = ppmap_run(['-j', 3, '-e', 'select(undef, undef, undef, 0.001 * ($_ % 3)) if $_ % 7 == 0; "<$_>"'],
                     stdin => $input);
    is($r->{rc}, 0, 'exit status 0') or diag_run($r);
    ok($r->{out} eq join('', map { "<$_>\n" } 1 .. 3000), 'results in input order');
    is($r->{err}, '', 'nothing on stderr');

    # enough records for many blocks in flight on every worker
    my $big = join '', map { "r$_\n" } 1 .. 200_000;
    $r = ppmap_run(['-j', 4, '-t', 'cat'], stdin => $big);
    ok($r->{rc} == 0 && $r->{out} eq $big, '200000 records come back identical and in order') or diag_run($r);
};

subtest 'any bytes go through unharmed, separators as given' => sub {
    my @cases = (
        [ 'every byte value, one per record',
          join('', map { chr($_) . "\n" } grep { $_ != 10 } 0 .. 255) ],
        [ 'all bytes in one record', join('', map { chr } grep { $_ != 10 } 0 .. 255) . "\n" ],
        [ 'codec-special text', "a=b c\n?q?x\n?\n_ _\n=41\n\x{00}\n=\n" ],
        [ 'CR LF and bare CR', "dos\r\nmac\rline\r\n\r\n" ],
        [ 'empty records', "\n\n\nx\n\n" ],
        [ 'no final newline', "one\ntwo\nthree" ],
        [ 'a single record without newline', "\x{ff}\x{00}\t" ],
        [ 'empty input', '' ],
        [ 'long records', ('x' x 300_000) . "\tend\n" . ('y=' x 70_000) ],
        [ 'a 3 MB record among short ones', "a\n" . ('z' x 3_000_000) . "\nb\n" ],
    );
    for my $c (@cases) {
        my ($name, $input) = @$c;
        my $r = ppmap_run(['-j', 2, '-t', 'cat'], stdin => $input);
        ok($r->{rc} == 0 && $r->{out} eq $input, "cat: $name") or diag_run($r);
    }
    my $input = join '', map { $_->[1] } @cases[0 .. 6];
    my $r = ppmap_run(['-j', 2, '-e', 'uc'], stdin => $input);
    (my $want = $input) =~ s/([^\n]*)/uc $1/ge;
    ok($r->{rc} == 0 && $r->{out} eq $want, '-e uc maps every record and keeps its newline');

    # a file without final newline followed by another: records stay apart
    # and no newline is invented between them, as cat would not add one
    my $f1 = spew('f1', "a\x{00}\nb");
    my $f2 = spew('f2', "c\n");
    $r = ppmap_run(['-e', '"[$_]"', $f1, '-', $f2], stdin => "in\n");
    is($r->{out}, "[a\x{00}]\n[b][in]\n[c]\n", 'files and - in order, each last line as it was');
};

subtest '-e, -p, -M and -0' => sub {
    my $words = "alpha\nbanana\ncab\n";
    my $nul = "a\nb\0\0c\xff\0tail";
    my @cases = (
        # [ name, args, input, expected output ]
        [ '-e: the value is the record', ['-e', 'length'], $words, "5\n6\n3\n" ],
        [ '-e: undef gives an empty record', ['-e', '/n/ ? $_ : undef'], $words, "\nbanana\n\n" ],
        [ '-e: $_ changed but value returned', ['-e', 's/a/X/g'], $words, "2\n3\n1\n" ],
        [ '-p: $_ afterwards is the record', ['-p', 's/a/X/g'], $words, "XlphX\nbXnXnX\ncXb\n" ],
        [ '-p: its value is ignored', ['-p', '$_ .= "!"; 0'], $words, "alpha!\nbanana!\ncab!\n" ],
        [ '-p: a trailing comment', ['-p', 'tr/a-z/A-Z/ # shout'], $words, "ALPHA\nBANANA\nCAB\n" ],
        [ '-p: several statements', ['-p', 'my $n = length; $_ = "$n:$_";'], $words,
          "5:alpha\n6:banana\n3:cab\n" ],
        [ '-M with imports', ['-M', 'List::Util=sum,max', '-e', 'sum(split //) . "/" . max(split //)'],
          "123\n909\n", "6/3\n18/9\n" ],
        [ '-M twice, long form', ['--module', 'Digest::MD5=md5_hex', '-M', 'POSIX=floor',
          '-e', 'floor(length(md5_hex($_)) / 3)'], "x\n", "10\n" ],
        [ "-M 'Mod qw(...)'", ['-M', 'Digest::SHA qw(sha1_hex)', '-e', 'sha1_hex($_)'], "abc\n",
          "a9993e364706816aba3e25717850c26c9cd0d89d\n" ],
        [ '-0: NUL-separated records', ['-0', '-e', 'length'], $nul, "3\x{00}0\x{00}2\x{00}4" ],
        [ '--null with -p', ['--null', '-p', '$_ = reverse'], $nul, "b\na\0\0\xffc\0liat" ],
        [ '-0: newlines are data', ['-0', '-t', 'cat'], $nul, $nul ],
        [ 'a print in the code stays out of the output',
          ['-e', 'print "noise " x 5000; print STDOUT "more\n"; uc'], $words, "ALPHA\nBANANA\nCAB\n" ],
    );
    for my $c (@cases) {
        my ($name, $args, $input, $want) = @$c;
        my $r = ppmap_run(['-j', 2, @$args], stdin => $input);
        ok($r->{rc} == 0 && $r->{out} eq $want, $name)
            or do { diag_run($r); diag(explain(substr($r->{out}, 0, 200))) };
    }
    my $r = ppmap_run(['-j', 2, '-e', 'print "said $_\n"; $_'], stdin => $words);
    like($r->{err}, qr/said banana/, "a worker's prints go to standard error");
};

subtest 'whole blocks are mapped as record by record would be' => sub {
    # cheap code runs inline over a block of records; what it gives must
    # not differ from calling it once per record
    use Digest::MD5 qw(md5_hex);
    use Digest::SHA qw(sha256_hex);
    my @recs = ('a1', '', 'b22', "\xe9\x00", 'x' x 100);
    my $in = join('', map { "$_\n" } (@recs) x 400);
    my $out = sub { my ($f) = @_; join '', map { $f->($_) . "\n" } (@recs) x 400 };
    my @cases = (
        [ 'scalar context, not a list', ['-e', '/(\d+)/'], "1\n" x 2000, join('', map { "a$_\n" } 1 .. 2000) ],
        [ 'empty records are records', ['-e', '"<$_>"'], $out->(sub { "<$_[0]>" }) ],
        [ 'a block of one empty record', ['-e', '"<$_>"'], "<>\n", "\n" ],
        [ 'code reading @_', ['-e', '"$_[0]!"'], $out->(sub { "$_[0]!" }) ],
        [ 'code that returns early', ['-e', 'return "-" unless length; $_'],
          $out->(sub { length $_[0] ? $_[0] : '-' }) ],
        [ 'a wide character beside bytes', ['-e', '/b/ ? "\x{263a}" : $_'],
          $out->(sub { $_[0] =~ /b/ ? "\xe2\x98\xba" : $_[0] }) ],
        # each record is made bytes on its own, as print makes it: the
        # narrow character stays one byte beside wide ones in its block
        [ 'characters: each record made bytes alone', ['-e', '/b/ ? "\x{263a}" : "\x{e9}$_"'],
          $out->(sub { $_[0] =~ /b/ ? "\xe2\x98\xba" : "\xe9$_[0]" }) ],
        [ 'a bare block is a block, not a hash', ['-e', '{ uc }'], $out->(sub { uc $_[0] }) ],
        [ 'a my variable is fresh for each record', ['-e', 'my $x .= "$_."; $x'],
          $out->(sub { "$_[0]." }) ],
        [ 'a list gives its last value', ['-e', 'lc, uc'], $out->(sub { uc $_[0] }) ],
        [ 'an expression ending in a comment', ['-e', 'uc # shout'], $out->(sub { uc $_[0] }) ],
        [ 'a statement modifier', ['-e', '"[$_]" if /b/'],
          $out->(sub { $_[0] =~ /b/ ? "[$_[0]]" : '' }) ],
        [ '-t md5', ['-t', 'md5'], $out->(sub { md5_hex($_[0]) }) ],
        [ '-t sha256', ['-t', 'sha256'], $out->(sub { sha256_hex($_[0]) }) ],
        [ '-t length', ['-t', 'length'], $out->(sub { length $_[0] }) ],
        [ '-t rev', ['-t', 'rev'], $out->(sub { scalar reverse $_[0] }) ],
        [ '-t upper', ['-t', 'upper'], $out->(sub { uc $_[0] }) ],
    );
    for my $c (@cases) {
        my ($name, $args, $want, $input) = @$c;
        my $r = ppmap_run(['-j', 2, @$args], stdin => $input // $in);
        ok($r->{rc} == 0 && $r->{out} eq $want, $name) or diag_run($r);
    }
    # a record that dies fails alone; its block's other records are mapped
    my $r = ppmap_run(['-j', 2, '-e', 'die "no b\n" if /b/; uc'], stdin => $in);
    is($r->{out}, $out->(sub { uc $_[0] }) =~ s/^B22\n//mgr, 'a dying record: only it is missing');
    is(scalar(() = $r->{err} =~ /^ppmap: record \d+: failed: no b$/mg), 400, 'and each is reported');
    # a loop control leaving EXPR fails its record, as dying would: it
    # must not end or shift the others
    $r = ppmap_run(['-j', 2, '-e', 'next if /b/; uc'], stdin => $in);
    is($r->{out}, $out->(sub { uc $_[0] }) =~ s/^B22\n//mgr, 'next leaving EXPR: only its record is missing');
    is(scalar(() = $r->{err} =~ /^ppmap: record \d+: failed: left the handler through a loop control/mg), 400,
       'and each is reported');
};

subtest 'EXPR as perl -e would run it' => sub {
    my $csv = "a,b,c\nd,e\n";
    # [ name, args, input, expected output, expected status, stderr like ]
    my @cases = (
        # its variables are its own and main's, never ppmap's: $sep, @r
        # and $expr were ppmap's lexicals, seen by EXPR
        [ 'a variable named as one of ppmap\'s', ['-e', '$sep //= "+"; join $sep, split /,/'], $csv,
          "a+b+c\nd+e\n", 0 ],
        [ 'an array named as the block\'s', ['-e', '@r = split /,/; join "-", reverse @r'], $csv,
          "c-b-a\ne-d\n", 0 ],
        [ 'one declared nowhere, under -M strict', ['-M', 'strict', '-e', '$expr'], $csv,
          '', 2, qr/Global symbol "\$expr" requires explicit package name/ ],
        # -g: the value of a do block that ends in a constant was folded
        # to that constant, and a die before it never ran
        [ '-g: a die before a constant', ['-g', 'die "not a number: $_\n" unless /^\d+$/; 1'], "12\nab\n7\n",
          "12\n7\n", 1, qr/^ppmap: record 2: failed: not a number: ab$/m ],
        [ '-g: a warn before a constant', ['-g', 'warn "saw $_\n" if /b/; 1'], "ab\ncd\n",
          "ab\ncd\n", 0, qr/^saw ab$/m ],
        [ '-g: records come out as read, whatever EXPR did to $_[0]', ['-g', '$_[0] =~ s/a/X/; 1'], "ab\ncd\n",
          "ab\ncd\n", 0 ],
        # -0: $/ is the separator in the workers, as perl -0 sets it
        [ '-0: chomp by the separator', ['-0', '-p', 'chomp'], "a\n\0b\0", "a\n\0b\0", 0 ],
        # warnings of a one-line EXPR mapped a block at a time: its line 1
        [ 'a warning names line 1 of -e', ['-M', 'warnings', '-e', 'undef . $_'], "x\n", "x\n", 0,
          qr/^Use of uninitialized value in concatenation \(\.\) or string at -e line 1\.$/m ],
        # A child that EXPR forks comes back from it when its exec fails:
        # it ends with its error, as a plain perl child would, and never
        # answers in its worker's place.
        [ 'a forked child whose exec fails',
          ['-e', 'my $p = fork // die; if (!$p) { exec "/nonexistent/ppmap-test" or die "exec: $!\n" }'
                 . ' waitpid $p, 0; "$_ " . ($? >> 8)'],
          "1\n2\n3\n", "1 2\n2 2\n3 2\n", 0, qr/\A(?:exec: No such file or directory\n){3}\z/ ],
        [ 'a forked child that returns', ['-e', 'fork // die or return "child"; wait; "$_ $?"'],
          "1\n2\n", "1 65280\n2 65280\n", 0,
          qr/\A(?:a handler of the service returned in a child it forked \(process \d+\): the child must exit or exec\n)+\z/ ],
        # several -e (-p, -g, -B) are the lines of one program, as perl
        # joins its -e's; all but the last were dropped
        [ 'several -e', ['-e', 'my $x = $_ * 2;', '-e', '$x + 1'], "1\n2\n", "3\n5\n", 0 ],
        [ 'several -p', ['-p', 's/1/one/;', '-p', 's/2/two/'], "1\n2\n", "one\ntwo\n", 0 ],
        [ 'several -g', ['-g', '$_ > 1 and', '-g', '$_ < 3'], "1\n2\n3\n", "2\n", 0 ],
        [ 'several -B', ['-B', 'my $a = 1;', '-B', 'my $b = 2;', '-e', '$a + $b + $_'], "1\n", "4\n", 0 ],
        [ 'two -t', ['-t', 'upper', '-t', 'lower'], "a\n", '', 2, qr/^ppmap: -t can be given once$/m ],
        # perl's -00 (paragraphs) ran quietly as NUL records
        [ '-00', ['-00', '-e', '"[$_]"'], "p1\nl2\n\n\np2\n", '', 2, qr/^ppmap: -0 can be given once \(paragraph mode/m ],
        # a here-document's terminator ends EXPR's (or -B's) last line:
        # the code that follows EXPR went on that line, and perl found no
        # terminator
        [ 'a here-document ends EXPR', ['-e', "<<EOT . \$_\nhi:\nEOT"], "x\n", "hi:\nx\n", 0 ],
        [ 'a here-document ends -B', ['-B', "my \$h = <<EOT\nhi:\nEOT", '-e', '$h . $_'], "x\n", "hi:\nx\n", 0 ],
        # an EXPR with no statement of its own has no value: empty records
        # both ways (one record a call gave the record itself)
        [ 'an empty EXPR', ['-e', ''], "a\nb\n", "\n\n", 0 ],
        [ 'an EXPR of a pragma only', ['-e', 'use strict;'], "a\nb\n", "\n\n", 0 ],
    );
    for my $c (@cases) {
        my ($name, $args, $input, $want, $rc, $err) = @$c;
        for my $per_record (0, 1) {
            # (--timeout maps one record a call, not a block at a time)
            my @t = $per_record ? ('--timeout', 30) : ();
            my $r = ppmap_run(['-j', 2, @t, @$args], stdin => $input);
            my $how = $per_record ? ' (one record a call)' : '';
            ok($r->{out} eq $want && $r->{rc} == $rc, "$name$how: output and status") or diag_run($r);
            like($r->{err}, $err, "$name$how: standard error") if $err;
        }
    }
    # under perl -CA the arguments come decoded: EXPR is code over the
    # records' bytes all the same, as perl -e's is
    my $utf8 = "caf\xc3\xa9\nna\xc3\xafve\n";
    for my $c ([ ['-p', "s/\xc3\xa9/E/"], "cafE\nna\xc3\xafve\n" ],
               [ ['-g', "/\xc3\xaf/"], "na\xc3\xafve\n" ],
               [ ['-e', "\"\$_:\xc3\xa9\""], "caf\xc3\xa9:\xc3\xa9\nna\xc3\xafve:\xc3\xa9\n" ]) {
        my ($args, $want) = @$c;
        my $r = ppmap_run([@$args, spew('utf8.txt', $utf8)], shell => 'PERL_UNICODE=SDA; export PERL_UNICODE');
        is($r->{out}, $want, "PERL_UNICODE=SDA: $args->[0] as without it") or diag_run($r);
    }
    # a file of /proc: its size (0) is no measure of what it holds
    my $r = ppmap_run(['-e', '$_', '/proc/version']);
    open my $v, '<', '/proc/version' or die;
    is($r->{out}, do { local $/; <$v> }, 'a file of /proc: mapped whole') or diag_run($r);
};

subtest 'errors found before any input is read' => sub {
    # standard input is a pipe that nobody writes or closes: ppmap must not
    # wait for it
    my @cases = (
        # [ args, stderr pattern ]
        [ ['-e', '1 +'], qr/^ppmap: in -e '1 \+': syntax error at -e line 1\b/ ],
        [ ['-p', 's/a/'], qr/^ppmap: in -p 's\/a\/': Substitution replacement not terminated/ ],
        [ ['-M', 'strict', '-e', '$undeclared'], qr/^ppmap: in -e '\$undeclared': Global symbol/ ],
        [ ['-M', 'No::Such::Module', '-e', '1'], qr/^ppmap: in -M No::Such::Module: Can't locate No\/Such\/Module.pm/ ],
        [ ['-t', 'nosuch'], qr/^ppmap: unknown task 'nosuch'/ ],
        [ ['-t', 'spin:x'], qr/^ppmap: -t spin:x: spin rounds must be a positive integer/ ],
        [ ['-t', 'fail-on'], qr/^ppmap: -t fail-on: fail-on needs a regular expression/ ],
        # a bad pattern named ppmap's own line; an argument that no task
        # reads was ignored
        [ ['-t', 'fail-on:('], qr/^ppmap: -t fail-on:\(: not a regular expression: Unmatched \( in regex; marked by <-- HERE in m\/\( <-- HERE \/$/m ],
        [ ['-t', 'upper:x'], qr/^ppmap: -t upper:x: upper takes no argument$/m ],
        [ ['-e', '1', '-t', 'cat'], qr/exclude each other/ ],
        [ ['-e', '1', '-p', '1'], qr/exclude each other/ ],
        [ ['-M', 'POSIX'], qr/-M needs -e, -p or -g/ ],
        [ ['-j', 0], qr/--workers must be at least 1/ ],
        [ ['--bogus'], qr/bad option/ ],
        [ ['-w', 4], qr/bad option/ ],
        [ [tmpdir() . '/does-not-exist'], qr/^ppmap: \S+does-not-exist: No such file or directory$/m ],
        [ ['-t', 'cat', '-', tmpdir()], qr/^ppmap: \S+: Is a directory$/m ],
    );
    for my $c (@cases) {
        my ($args, $re) = @$c;
        my $child = ppmap_spawn($args);
        my $status = $child->wait(20);
        my $err = $child->err;
        my @lines = grep { /^ppmap: / } split /\n/, $err;
        ok(defined $status && $status >> 8 == 2 && $err =~ $re && @lines == 1,
           "@$args: status 2, one message") or diag(explain([ $status, $err ]));
        $child->close_out;
    }
};

subtest 'failed records: reported in record order, the others go on' => sub {
    my $r = ppmap_run(['-j', 2, '-t', 'fail-on:^bad'], stdin => "ok1\nbad\nok3\nbad again\nok5\n");
    is($r->{rc}, 1, 'exit status 1');
    is($r->{out}, "ok1\nok3\nok5\n", 'the other records, in order');
    is($r->{err}, "ppmap: record 2: failed: record matches /^bad/\n"
                . "ppmap: record 4: failed: record matches /^bad/\n", 'each failure, by number');

    # record 1 fails late, the last one at once: the reports still come in
    # record order
    my $n = 300_000;
    my $input = join '', map { "$_\n" } 1 .. $n;
    $r = ppmap_run(['-j', 2, '-e', "if (\$_ == 1) { select(undef, undef, undef, 1.5); die \"first\\n\" }"
                              . " die \"last\\n\" if \$_ == $n; \$_"], stdin => $input);
    is($r->{rc}, 1, 'exit status 1');
    is($r->{err}, "ppmap: record 1: failed: first\nppmap: record $n: failed: last\n",
       'failures in record order, not in completion order');
    ok($r->{out} eq join('', map { "$_\n" } 2 .. $n - 1), 'every other record written');

    # numbering runs over all the inputs
    my $f = spew('three', "a\nb\nc\n");
    $r = ppmap_run(['-t', 'fail-on:b', $f, $f], stdin => '');
    like($r->{err}, qr/\Appmap: record 2: failed: .*\nppmap: record 5: failed: .*\n\z/,
         'record numbers count over every FILE');
};

subtest 'a record that ends its worker: only it fails, the worker is replaced' => sub {
    my $input = join '', map { "$_\n" } 1 .. 2000;
    my $r = ppmap_run(['-j', 2, '-t', 'die-on:^17$'], stdin => $input);
    is($r->{rc}, 1, 'exit status 1');
    ok($r->{out} eq join('', map { "$_\n" } grep { $_ != 17 } 1 .. 2000), 'every other record mapped')
        or diag_run($r);
    my @failed = $r->{err} =~ /^ppmap: record (\d+): failed/mg;
    is("@failed", '17', 'record 17 and no other is reported');
    like($r->{err}, qr/^ppmap: record 17: failed: .*(?:exit|status|3)/m, 'how its worker ended');

    # more such records than workers: the run keeps its workers to the end
    $r = ppmap_run(['-j', 2, '-t', 'die-on:^\d*7$'], stdin => $input);
    is($r->{rc}, 1, 'many deaths: exit status 1');
    my @dead = grep { /7\z/ } 1 .. 2000;
    ok($r->{out} eq join('', map { "$_\n" } grep { !/7\z/ } 1 .. 2000), 'every other record mapped');
    @failed = $r->{err} =~ /^ppmap: record (\d+): failed/mg;
    is("@failed", "@dead", 'each record that ended a worker is reported, in order');

    # the worker dies by a signal
    $r = ppmap_run(['-j', 2, '-e', 'kill "KILL", $$ if $_ eq "x"; $_'], stdin => "a\nx\nb\n");
    is($r->{rc}, 1, 'killed worker: exit status 1');
    is($r->{out}, "a\nb\n", 'killed worker: the neighbours are answered');
    like($r->{err}, qr/^ppmap: record 2: failed: .*(?:signal|KILL|9)/m, 'the signal named');
};

subtest '--stats' => sub {
    my $r = ppmap_run(['-s', '-j', 3, '-t', 'md5'], stdin => join '', map { "$_\n" } 1 .. 999);
    is($r->{rc}, 0, 'exit status 0');
    like($r->{out}, qr/\A(?:[0-9a-f]{32}\n){999}\z/, '999 digests');
    like($r->{err}, qr/^ppmap: 999 records, 3 workers, [\d.]+ seconds, \d+ records\/second$/m,
         'summary line');
    like($r->{err}, qr/^ppmap: 0 failed, 3888 bytes in, 32967 bytes out, 0 workers ended abnormally$/m,
         'counts line');
    my @used = $r->{err} =~ /^ppmap: worker \d: (\d+) records$/mg;
    my $sum = 0;
    $sum += $_ for @used;
    ok(@used == 3 && $sum == 999, 'records per worker, adding up') or diag($r->{err});
};

subtest 'a regular file is read by the workers, a pipe by ppmap: the same output' => sub {
    my $in = join '', map { "line $_ " . ('z' x ($_ % 50)) . "\n" } 1 .. 20_000;
    $in .= 'last, no newline';
    my $file = spew('ranges', $in);
    my $want = join("\n", map { scalar reverse } split /\n/, $in);
    my $read_by_workers = sub { $_[0]{err} =~ /^ppmap: (\d+) bytes in read by the workers themselves$/m ? $1 : -1 };
    my $fifo = sub {
        my $path = "$file.$_[0]";
        unlink $path;
        POSIX::mkfifo($path, 0600) or die "mkfifo: $!";
        return $path;
    };
    my @ways = (
        # [ name, run, bytes the workers read, copies of the input ]
        [ 'a FILE argument',          ppmap_run(['-s', '-t', 'rev', $file]),                 length $in, 1 ],
        [ 'standard input from a file', ppmap_run(['-s', '-t', 'rev'], stdin_file => $file), length $in, 1 ],
        [ 'two FILEs, one twice',     ppmap_run(['-s', '-t', 'rev', $file, $file]),          2 * length $in, 2 ],
        [ 'a pipe',                   ppmap_piped(['-s', '-t', 'rev'], $in),                 0, 1 ],
        [ 'a file with --max-requests', ppmap_run(['-s', '--max-requests', 1000, '-t', 'rev', $file]), 0, 1 ],
        # a named pipe given as FILE: opened once (a second open waited for
        # a writer that had gone, its bytes lost with the first)
        [ 'a named pipe as FILE',     do {
            my $p = $fifo->('fifo');
            ppmap_run(['-s', '-t', 'rev', $p], shell => "{ cat '$file' > '$p' & }", limit => 30);
        },                                                                                  0, 1 ],
        # named pipes opened in turn, as cat does: one writer filling
        # them one after the other waited on the first, full, while ppmap
        # waited to open the second before reading any
        [ 'two named pipes that one writer fills in turn', do {
            my ($p, $q) = ($fifo->('fifo1'), $fifo->('fifo2'));
            ppmap_run(['-s', '-t', 'rev', $p, $q], shell => "{ { cat '$file' > '$p'; cat '$file' > '$q'; } & }",
                      limit => 30);
        },                                                                                  0, 2 ],
    );
    for my $way (@ways) {
        my ($name, $r, $by_workers, $copies) = @$way;
        # each FILE is mapped alone: its last record ends without a newline
        my $expect = $want x $copies;
        ok($r->{rc} == 0 && $r->{out} eq $expect, "$name: the output") or diag_run($r);
        is($read_by_workers->($r), $by_workers, "$name: bytes the workers read");
    }
};

# A FILE that became a directory after the check, before its turn (a
# named pipe before it holds the run there): the run stopped at it; now it
# is reported and the FILEs after it are mapped, as when one vanishes.
subtest 'a FILE made a directory before its turn: reported, the others mapped' => sub {
    my $dir = tmpdir() . '/turn';
    mkdir $dir;
    my ($p, $f2, $f3) = map { "$dir/$_" } qw(fifo f2 f3);
    unlink $p;
    POSIX::mkfifo($p, 0600) or die "mkfifo: $!";
    spew($_, "$_\n") for $f2, $f3;
    my $r = ppmap_run(['-t', 'cat', $p, $f2, $f3],
                      shell => "{ { sleep 1; rm '$f2'; mkdir '$f2'; echo first > '$p'; } & }", limit => 30);
    is($r->{rc}, 2, 'status 2');
    is($r->{out}, "first\n$f3\n", 'the FILEs before and after it mapped');
    like($r->{err}, qr/^ppmap: \Q$f2\E: Is a directory$/m, 'the directory named');
};

subtest 'a FILE cut while the workers read it: status 2, the file named, a clean prefix' => sub {
    my $in = join '', map { "$_\n" } 1 .. 1_000_000;
    my $file = spew('cut', $in);
    my $r = ppmap_run(['-e', "truncate '$file', 1000 if \$_ == 100000; \$_", $file], limit => 60);
    is($r->{rc}, 2, 'status 2');
    like($r->{err}, qr/^ppmap: \Q$file\E: the file was cut while it was mapped \(it ends before byte \d+\)$/m,
         'the message names the file');
    ok(substr($in, 0, length $r->{out}) eq $r->{out} && $r->{out} =~ /(?:\A|\n)\z/,
       'the output is records of the start, whole') or diag_run($r);
};

subtest '--help' => sub {
    my $r = ppmap_run(['--help']);
    is($r->{rc}, 0, 'exit status 0');
    for my $opt ('-e, --expr', '-p, --edit', '-t, --task', '-M, --module', '-0, --null',
                 '-j, --workers', '-s, --stats', '--progress', '--no-progress', '-h, --help') {
        like($r->{out}, qr/^\s+(?:\S+, )?\Q$opt\E\b/m, "documents $opt");
    }
    like($r->{out}, qr/^\s+(?:\S+, )?\Q$_\E\b/m, "documents task $_")
        for qw(cat upper lower rev length md5 sha256 spin fail-on die-on);
    like($r->{out}, qr/^EXIT STATUS/m, 'exit statuses');
    like($r->{out}, qr/^EXAMPLES/m, 'examples');
    is($r->{err}, '', 'nothing on stderr');
    $r = ppmap_run(['--help'], stdout => '/dev/full');
    ok($r->{rc} == 2 && $r->{err} =~ /^ppmap: standard output: No space left on device$/m,
       '--help onto a full device: the write error is reported') or diag_run($r);
  SKIP: {
        skip 'podchecker not found', 1 unless -x '/usr/bin/podchecker';
        my $out = `/usr/bin/podchecker ${\ PMAP } 2>&1`;
        ok($? == 0 && $out !~ /WARNING/, 'the POD is well formed') or diag($out);
    }
};

subtest '--demo: the built-in workload' => sub {
    my $r = ppmap_run(['--demo'], limit => 120);
    is($r->{rc}, 0, 'exit status 0') or diag_run($r);
    like($r->{out}, qr/^demo: 6000 records .* spot checks ok$/m, 'short result');
    like($r->{err}, qr/^ppmap: 6000 records, \d+ workers, /m, 'summary line');
    $r = ppmap_run(['--demo', '-t', 'upper']);
    ok($r->{rc} == 2 && $r->{err} =~ /^ppmap: --demo takes no FILE, -e, -p, -g, -t, -M or -B$/m,
       'with a task: a usage error') or diag_run($r);
};

# With no arguments and its input piped or redirected, ppmap is a filter:
# it ran the built-in workload instead, its input ignored, with status 0.
# (From a terminal, no arguments still mean the workload.)
subtest 'no arguments, input not a terminal: the input copied' => sub {
    my $r = ppmap_run([], stdin => "a\nb\n");
    is_deeply([ @$r{qw(rc out)} ], [ 0, "a\nb\n" ], 'standard input is copied') or diag_run($r);
};

subtest '--version' => sub {
    my $r = ppmap_run(['--version']);
    ok($r->{rc} == 0 && $r->{out} =~ /^ppmap \d+\.\d+ \(Brindlecove::ProcessPool \d+\.\d+, perl v5\.\d+\.\d+\)$/,
       'says which ppmap, module and perl') or diag_run($r);
};

done_testing;
