# Records as bytes, whatever the handles and the requests are: character
# layers and character-returning objects never reach a frame.
use strict;
use warnings;
use Test::More;
use lib 't/lib';
use ServiceTest qw(children fds);
use POSIX ();
use Brindlecove::ProcessPool::Workers;

my $W = 'Brindlecove::ProcessPool::Workers';
my $fds0 = fds();
my $GUARD = 300;    # seconds: the whole file, re-armed after each bounded call
alarm $GUARD;

# Runs $code under its own alarm, so that a call that never returns fails
# its case instead of hanging the file.  Returns the value of $code, or
# dies with what it died of.
sub bounded {
    my ($secs, $code) = @_;
    my @r;
    my $ok = eval {
        local $SIG{ALRM} = sub { die "no answer in $secs seconds\n" };
        alarm $secs;
        @r = $code->();
        1;
    };
    my $e = $@;
    alarm $GUARD;
    die $e unless $ok;
    return wantarray ? @r : $r[0];
}

# map_lines from an input handle to a string; returns the output.
sub to_string {
    my ($w, $in, %opt) = @_;
    my $out = '';
    open my $ofh, '>', \$out or die;
    bounded(30, sub { $w->map_lines($in, $ofh, %opt) });
    close $ofh;
    return $out;
}

sub pipe_with {
    my ($bytes) = @_;
    pipe(my $r, my $wr) or die;
    my $pid = fork // die;
    if (!$pid) { close $r; binmode $wr; print {$wr} $bytes; close $wr; POSIX::_exit(0) }
    close $wr;
    return ($r, $pid);
}

my $handler = sub { $_[0] eq 'smile' ? "\x{263a}" : "<$_[0]>" };
my $w = $W->new(workers => 2, handler => $handler);

# An input handle with a character layer is refused before anything is
# read; the service stays usable.
for my $layer (':utf8', ':encoding(UTF-8)') {
    my $text = "caf\xc3\xa9\nsmile\n";
    open my $mem, "<$layer", \$text or die;
    my ($pipe, $pid) = pipe_with($text);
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

# An output handle with a character layer gets what print writes of the
# output bytes through the same layer.
{
    my $input = "caf\xc3\xa9\nsmile\n\xff\n";
    my $want_bytes = "<caf\xc3\xa9>\n\xe2\x98\xba\n<\xff>\n";
    my $path = "/tmp/740_out.$$";
    my $written = sub {
        my ($fill) = @_;
        open my $fh, '>:encoding(UTF-8)', $path or die;
        $fill->($fh);
        close $fh or die;
        open $fh, '<:raw', $path or die;
        local $/;
        return scalar <$fh>;
    };
    my $want = $written->(sub { print {$_[0]} $want_bytes });
    open my $ifh, '<', \$input or die;
    my $got = eval { $written->(sub { my $fh = shift; bounded(30, sub { $w->map_lines($ifh, $fh) }) }) };
    is($got, $want, ':encoding(UTF-8) output file: the bytes print writes') or diag $@;
    unlink $path;
}

# An object as a request is made a string once; characters in it go as
# print would write them, never as a frame of characters.
{
    package CountedString;
    our $calls = 0;
    use overload '""' => sub { $calls++; $_[0]{s} }, fallback => 1;
    sub new { bless { s => $_[1] }, $_[0] }
}
{
    my $w2 = $W->new(workers => 2, handler => sub { (utf8::is_utf8($_[0]) ? 'chars:' : 'bytes:') . unpack 'H*', $_[0] });
    my $upgraded = "caf\x{e9}";
    utf8::upgrade($upgraded);
    my @cases = (
        [ 'an upgraded string of bytes', $upgraded,   'bytes:636166e9' ],
        [ 'wide characters',             "\x{263a}!", 'bytes:e298ba21' ],
        [ 'bytes',                       "ab\xff",    'bytes:6162ff' ],
    );
    for my $case (@cases) {
        my ($name, $s, $want) = @$case;
        local $CountedString::calls = 0;
        my @got = eval { bounded(30, sub { $w2->map(CountedString->new($s), 'plain', CountedString->new($s)) }) };
        is_deeply(\@got, [ $want, 'bytes:706c61696e', $want ], "map, an object giving $name: the bytes arrive")
            or diag $@;
        is($CountedString::calls, 2, "map, an object giving $name: made a string once per request");

        local $CountedString::calls = 0;
        my @replies;
        eval {
            bounded(30, sub {
                $w2->submit(CountedString->new($s), sub { push @replies, $_[0] }) for 1 .. 3;
                $w2->wait;
            });
        };
        is_deeply(\@replies, [ ($want) x 3 ], "submit, an object giving $name: the bytes arrive") or diag $@;
        is($CountedString::calls, 3, "submit, an object giving $name: made a string once per request");
    }
    $w2->shutdown;
}

$w->shutdown;
is(join(',', children()), '', 'no child left');
is(fds(), $fds0, 'no descriptor left');
done_testing;
