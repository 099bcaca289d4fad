# Records and requests as bytes and as records, whatever comes: character
# layers and character-returning objects never reach a frame; records are
# those of reading with $/ = separator, wherever blocks are cut; a block
# handler's count and characters are taken per record; blocks split again
# and again stay flat; a few slow records spread over the workers.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use TestUtil qw(fds tmpdir slurp file_guard bounded);
use ServiceTest qw(pipe_from_child map_to_string nothing_left);
use POSIX ();
use Brindlecove::ProcessPool::Workers;

my $W = 'Brindlecove::ProcessPool::Workers';
my $fds0 = fds();
file_guard(300);    # the whole file, started again after each bounded call

# map_lines from an input handle to a string, bounded; returns the output
# (and the stats, in list context).
sub to_string {
    my ($w, $in, %opt) = @_;
    return bounded(30, sub { map_to_string($w, $in, %opt) });
}

my $handler = sub { $_[0] eq 'smile' ? "\x{263a}" : "<$_[0]>" };
my $w = $W->new(workers => 2, handler => $handler);

# An input handle with a character layer is refused before anything is
# read; the service stays usable.
for my $layer (':utf8', ':encoding(UTF-8)') {
    my $text = "caf\xc3\xa9\nsmile\n";
    open my $mem, "<$layer", \$text or die;
    my ($pipe, $pid) = pipe_from_child(sub { print {$_[0]} $text });
    binmode $pipe, $layer;
    for my $case ([ 'an in-memory file', $mem ], [ 'a pipe', $pipe ]) {
        my ($what, $fh) = @$case;
        my $w2 = $W->new(workers => 2, handler => $handler);
        my $ok = eval { to_string($w2, $fh); 1 };
        like($ok ? 'no error' : $@, qr/^map_lines: the input handle has a character layer \((?:utf8|encoding\(utf-8-strict\))\): .*binmode/,
             "$layer on $what: refused, saying to binmode it");
        my @r = eval { bounded(30, sub { $w2->map('x') }) };
        is_deeply(\@r, ['<x>'], "$layer on $what: the service goes on") or diag $@;
        eval { bounded(30, sub { $w2->shutdown }) };
    }
    is(tell($mem), 0, "$layer: nothing was read");
    close $pipe;
    waitpid $pid, 0;
}

# A layer that changes bytes (:crlf) was passed by, reading and writing:
# records kept their "\r", outputs went without the layer's "\r\n".
# The input is refused as for a character layer; the output goes through
# the layer, as print's.
{
    my $path = tmpdir() . '/crlf';
    open my $fh, '>:raw', $path or die;
    print {$fh} "a\r\nb\r\n";
    close $fh;
    open my $in, '<:crlf', $path or die;
    my $ok = eval { to_string($w, $in); 1 };
    like($ok ? 'no error' : $@, qr/^map_lines: the input handle has a layer that changes its bytes \(crlf\).*binmode/,
         ':crlf input: refused, saying to binmode it');
    open $in, '<', \"x\ny\n" or die;
    my $out = tmpdir() . '/crlf-out';
    open my $ofh, '>:crlf', $out or die;
    eval { bounded(30, sub { $w->map_lines($in, $ofh) }) };
    close $ofh or die;
    is(slurp($out), "<x>\r\n<y>\r\n", ':crlf output: written through the layer') or diag $@;
}

# An output handle with a character layer gets what print writes of the
# output bytes through the same layer.
{
    my $input = "caf\xc3\xa9\nsmile\n\xff\n";
    my $want_bytes = "<caf\xc3\xa9>\n\xe2\x98\xba\n<\xff>\n";
    my $path = tmpdir() . '/output';
    my $written = sub {
        my ($fill) = @_;
        open my $fh, '>:encoding(UTF-8)', $path or die;
        $fill->($fh);
        close $fh or die;
        return slurp($path);
    };
    my $want = $written->(sub { print {$_[0]} $want_bytes });
    open my $ifh, '<', \$input or die;
    my $got = eval { $written->(sub { my $fh = shift; bounded(30, sub { $w->map_lines($ifh, $fh) }) }) };
    is($got, $want, ':encoding(UTF-8) output file: the bytes print writes') or diag $@;
}

# An object as a request travels as the object: its overloading never runs
# in the parent, and the handler's copy stringifies to the same text.
{
    package CountedString;
    our $calls = 0;
    use overload '""' => sub { $calls++; $_[0]{s} }, fallback => 1;
    sub new { bless { s => $_[1] }, $_[0] }
}
{
    my $w2 = $W->new(workers => 2, handler => sub { [ ref $_[0], "$_[0]" ] });
    my $upgraded = "caf\x{e9}";
    utf8::upgrade($upgraded);
    for my $case ([ 'an upgraded string of bytes', $upgraded ], [ 'wide characters', "\x{263a}!" ],
                  [ 'bytes', "ab\xff" ]) {
        my ($name, $s) = @$case;
        local $CountedString::calls = 0;
        my @got = eval { bounded(30, sub { $w2->map(CountedString->new($s), 'plain', CountedString->new($s)) }) };
        is_deeply(\@got, [ [ 'CountedString', $s ], [ '', 'plain' ], [ 'CountedString', $s ] ],
            "map, an object giving $name: the object arrives") or diag $@;
        my @replies;
        eval {
            bounded(30, sub {
                $w2->submit(CountedString->new($s), sub { push @replies, $_[0] }) for 1 .. 3;
                $w2->wait;
            });
        };
        is_deeply(\@replies, [ ([ 'CountedString', $s ]) x 3 ], "submit, an object giving $name: the object arrives")
            or diag $@;
        is($CountedString::calls, 0, "$name: not made a string in the parent");
    }
    $w2->shutdown;
}

# Records are what reading the input with $/ = $sep gives, for every
# separator and wherever blocks are cut.  Random inputs over a small
# alphabet put separators that overlap themselves ("\n\n", "aa", "axa")
# against each other and against every cut.
{
    # each record in brackets, so that a record cut elsewhere shows
    my $bracket = sub { "<$_[0]>" };
    my $by_readline = sub {
        my ($input, $sep) = @_;
        open my $fh, '<', \$input or die;
        local $/ = $sep;
        my @rec = <$fh>;
        my $out = join '', map { my $had = chomp; "<$_>" . ($had ? $sep : '') } @rec;
        return ($out, scalar @rec);
    };
    my $split = sub { length $_[0] ? split(/\Q$_[1]\E/, $_[0], -1) : ('') };
    my %svc = (
        'handler'                => $W->new(workers => 2, handler => $bracket),
        'block handler'          => $W->new(workers => 2, handler => $bracket,
            block_handler => sub { join $_[1], map { "<$_>" } $split->(@_) }),
        'block handler, counted' => $W->new(workers => 2, handler => $bracket,
            block_handler => sub { my @r = $split->(@_); [ join($_[1], map { "<$_>" } @r), scalar @r ] }),
        # records that cost time make blocks of a few bytes, cut anywhere
        'slow handler'           => $W->new(workers => 2,
            handler => sub { select undef, undef, undef, 0.0005; "<$_[0]>" }),
    );
    # Feeds $input through a pipe in pieces of a few bytes with pauses:
    # workers go idle between them, and blocks end wherever a piece does.
    my $trickled = sub {
        my ($input) = @_;
        return pipe_from_child(sub {
            my $at = 0;
            while ($at < length $input) {
                my $n = 1 + int rand 40;
                syswrite $_[0], $input, $n, $at;
                $at += $n;
                select undef, undef, undef, 0.002;
            }
        });
    };
    my $show = sub { join '', map { $_ eq "\n" ? '\n' : $_ } split //, $_[0] };
    # What is wrong with mapping $input from $fh, or nothing.
    my $mismatch = sub {
        my ($svc, $input, $sep, $fh) = @_;
        my ($want, $n) = $by_readline->($input, $sep);
        my ($out, $st) = eval { bounded(60, sub { map_to_string($svc, $fh, separator => $sep) }) };
        return "died: $@" unless $st;
        return if $out eq $want && $st->{records} == $n;
        return length $input < 200
            ? "input '${\ $show->($input)}': got '${\ $show->($out)}', want '${\ $show->($want)}'"
            : "input of ${\ length $input} bytes: $st->{records} records, want $n";
    };
    my $check = sub {
        my ($name, $svc, $sep, @inputs) = @_;
        my @bad;
        for my $input (@inputs) {
            open my $ifh, '<', \$input or die;
            push @bad, $mismatch->($svc, $input, $sep, $ifh);
        }
        ok(!@bad, "$name: the records of \$/ = '${\ $show->($sep)}'") or diag $bad[0];
    };

    for my $case (["a\n\n\n", "\n\n", "<a>\n\n<\n>"], ['xaaa', 'aa', '<x>aa<a>'], ['xaaay', 'aa', '<x>aa<ay>']) {
        my ($input, $sep, $want) = @$case;
        is(($by_readline->($input, $sep))[0], $want, "reading '${\ $show->($input)}' with \$/ = '${\ $show->($sep)}'");
        $check->("'${\ $show->($input)}', $_", $svc{$_}, $sep, $input) for 'handler', 'block handler';
    }

    srand 740;
    my @alphabet = ('a', "\n", 'x');
    my $random = sub { join '', map { $alphabet[rand @alphabet] } 1 .. $_[0] };
    for my $sep ("\n", "\n\n", 'aa', 'aaa', 'axa', "a\n") {
        # small inputs, whole or nearly so in one block, and larger ones
        # that are cut into several
        my @inputs = map { $random->($_) } (map { int rand 24 } 1 .. 12), 5000, 20000;
        $check->("random inputs, $_", $svc{$_}, $sep, @inputs)
            for 'handler', 'block handler', 'block handler, counted';
        $check->('random input in blocks of a few records', $svc{'slow handler'}, $sep, $random->(1000));
        my $input = $random->(1500);
        my ($r, $pid) = $trickled->($input);
        my $bad = $mismatch->($svc{'block handler, counted'}, $input, $sep, $r);
        ok(!$bad, "random input trickling through a pipe: the records of \$/ = '${\ $show->($sep)}'") or diag $bad;
        close $r;
        waitpid $pid, 0;
    }
    $_->shutdown for values %svc;
}

# A block handler's count is checked against the block's records, empty
# ones included: a count as from split without a limit (which drops
# trailing empty fields) sends the block record by record, so that
# `records` and the numbers of failed records stay right.
{
    my $w2 = $W->new(workers => 2,
        handler       => sub { die "bad record\n" if $_[0] eq 'bad'; uc $_[0] },
        block_handler => sub {
            die "bad block\n" if $_[0] =~ /^bad$/m;
            my @r = split /\Q$_[1]\E/, $_[0];
            [ join($_[1], map { uc } @r), scalar @r ];
        });
    for my $input ("\n", "\n\n", "a\n\nb\n", "a\n\n" x 3000 . "bad\nc\n\n") {
        my @rec = split /\n/, $input, -1;
        pop @rec;
        my $want = join '', map { $_ eq 'bad' ? '' : uc($_) . "\n" } @rec;
        my @want_errors = grep { $rec[$_ - 1] eq 'bad' } 1 .. @rec;
        open my $ifh, '<', \$input or die;
        my @errors;
        my ($out, $st) = to_string($w2, $ifh, on_error => sub { push @errors, $_[0] });
        (my $name = $input) =~ s/\n/\\n/g;
        $name = substr($name, 0, 20) . '...' if length $name > 20;
        ok($out eq $want, "count as from split, '$name': output");
        is($st->{records}, scalar @rec, "count as from split, '$name': records");
        is_deeply(\@errors, \@want_errors, "count as from split, '$name': failed records numbered") if @want_errors;
    }
    $w2->shutdown;
}

# A block handler's characters come out as the handler's do, record by
# record (bytes when every character fits in one, else UTF-8), however
# the records fall into blocks.
{
    my %map = (e => "\x{e9}", w => "\x{263a}");
    my $f = sub { exists $map{$_[0]} ? $map{$_[0]} : $_[0] };
    my $split = sub { length $_[0] ? split(/\Q$_[1]\E/, $_[0], -1) : ('') };
    my $input = join '', map { ('e', 'x', 'w', "\xff")[$_ % 4] . "\n" } 1 .. 3000;
    my $want = $input;
    $want =~ s/^w$/\xe2\x98\xba/mg;    # e stays the byte \xe9, as the handler path has it
    $want =~ s/^e$/\xe9/mg;
    for my $case (
        [ 'handler', undef ],
        [ 'block handler', sub { join $_[1], map { $f->($_) } $split->(@_) } ],
        [ 'block handler, counted', sub { my @r = $split->(@_); [ join($_[1], map { $f->($_) } @r), scalar @r ] } ],
    ) {
        my ($name, $bh) = @$case;
        my $w2 = $W->new(workers => 2, handler => $f, $bh ? (block_handler => $bh) : ());
        open my $ifh, '<', \$input or die;
        ok(to_string($w2, $ifh) eq $want, "characters from the $name, many records: each as bytes alone");
        open $ifh, '<', \"e\nw\n" or die;
        is(to_string($w2, $ifh), "\xe9\n\xe2\x98\xba\n", "characters from the $name, two records: each as bytes alone");
        $w2->shutdown;
    }
}

# Recycled workers split blocks again and again (a worker takes only what
# it has left of max_requests), and a record that ends its worker splits
# its block record by record: the pieces of a piece stay beside it, so
# that no nesting (and no "Deep recursion" warning) grows with the input.
for my $max (1, 2, 3) {
    my @warnings;
    local $SIG{__WARN__} = sub { push @warnings, $_[0] };
    my $w2 = $W->new(workers => 2, max_requests => $max,
                     handler => sub { POSIX::_exit(7) if $_[0] eq '1234'; "<$_[0]>" });
    my $input = join '', map { "$_\n" } 1 .. 2000;
    open my $ifh, '<', \$input or die;
    my @errors;
    my ($out, $st) = bounded(120, sub { map_to_string($w2, $ifh, on_error => sub { push @errors, $_[0] }) });
    ok($out eq join('', map { "<$_>\n" } grep { $_ != 1234 } 1 .. 2000), "max_requests $max: output in order");
    is_deeply(\@errors, [1234], "max_requests $max: the record that ends its worker fails alone");
    my $sum = 0;
    $sum += $_ for @{ $st->{per_worker} };
    # all but the record that no worker lived to answer
    is($sum, $st->{records} - 1, "max_requests $max: the workers' records add up");
    is($st->{records}, 2000, "max_requests $max: records");
    is_deeply([ grep { /Deep recursion/ } @warnings ], [], "max_requests $max: no deep recursion");
    $w2->shutdown;
}

# A few slow records spread over the workers: until their cost is known a
# block is one record, and a block may stay one record once it is known.
# (An input that fitted in the first block went to one worker alone.)
# Each input is there whole before the first block is cut.
{
    my $input = join '', map { "$_\n" } 1 .. 40;
    for my $case (
        [ 'an in-memory file', sub { open my $fh, '<', \$input or die; $fh } ],
        [ 'a pipe written before the call', sub {
              pipe(my $r, my $wr) or die;
              syswrite $wr, $input;
              close $wr;
              $r;
          } ],
    ) {
        my ($name, $open) = @$case;
        # a new service: nothing measured yet
        my $w2 = $W->new(workers => 2, handler => sub { select undef, undef, undef, 0.05; $_[0] });
        my ($out, $st) = to_string($w2, $open->());
        is($out, $input, "40 slow records from $name: output");
        my ($first, $second) = @{ $st->{per_worker} };
        ok($first >= 10 && $second >= 10,
           "40 slow records from $name: both workers mapped a fair part ($first and $second)");
        $w2->shutdown;
    }
}

$w->shutdown;
nothing_left($fds0);
done_testing;
