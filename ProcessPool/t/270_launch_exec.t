# Programs run by exec: the parent-side pipe ends (wfd, rfd, efd) are
# close-on-exec, so a program the parent runs holds none of them, nor
# does a program a later worker runs; a worker keeps descriptors 0 and 1
# and its own pipe ends, the error pipe's write end among them, across an
# exec it does itself.
use strict;
use warnings;
use Test::More;
use File::Temp qw(tempdir);
use POSIX ();
use lib 't/lib';
use WorkerTest qw(read_to_eof);
use TestUtil qw(slurp);
use Brindlecove::ProcessPool;

alarm 60;
my $dir = tempdir(CLEANUP => 1);

# A program that lists its descriptors, one "N=target" line each.
my @lister = ($^X, '-e', <<'PERL');
opendir my $d, "/proc/self/fd" or die "no /proc/self/fd: $!";
print map { "$_=" . (readlink("/proc/self/fd/$_") // '?') . "\n" } grep { /^\d+\z/ } readdir $d;
PERL

# The listing as { target => [descriptors] }.
sub by_target {
    my ($text) = @_;
    my %t;
    for (split /\n/, $text) {
        my ($fd, $target) = /^(\d+)=(.*)\z/ or next;
        push @{ $t{$target} }, $fd;
    }
    $_ = [ sort { $a <=> $b } @$_ ] for values %t;
    return \%t;
}

# The pipe a descriptor of this process is an end of ("pipe:[inode]").
sub pipe_of { my ($fd) = @_; return readlink("/proc/self/fd/$fd") }

my $p = Brindlecove::ProcessPool->new(2);

# Slot 0: a worker that reads its input to end-of-file, then leaves.
$p->start_long(0, sub { 1 while sysread STDIN, my $b, 4096; POSIX::_exit(0) });
my %slot0 = map { $_ => pipe_of($p->$_(0)) } qw(wfd rfd efd);

subtest 'a program the parent runs inherits no pipe of the pool' => sub {
    my @runs = (
        [ 'a pipe open', sub {
            open(my $fh, '-|', @lister) or die "run: $!";
            local $/;
            my $text = <$fh>;
            close $fh;
            return $text;
        } ],
        [ 'system', sub {
            open(my $saved, '>&', \*STDOUT) or die "dup: $!";
            open(STDOUT, '>', "$dir/system.out") or die "redirect: $!";
            system(@lister);
            open(STDOUT, '>&', $saved) or die "restore: $!";
            return slurp("$dir/system.out");
        } ],
    );
    for my $run (@runs) {
        my ($name, $code) = @$run;
        my $seen = by_target($code->());
        ok(keys %$seen, "$name: the program listed its descriptors");
        for my $end (sort keys %slot0) {
            ok(!$seen->{ $slot0{$end} }, "$name: the $end pipe is not in it")
                or diag("descriptors @{ $seen->{ $slot0{$end} } }");
        }
    }
};

subtest 'a worker keeps its own descriptors across an exec, and nothing of earlier workers' => sub {
    $p->start_long(1, sub { { no warnings qw(exec); exec @lister } POSIX::_exit(127) });
    my %slot1 = map { $_ => pipe_of($p->$_(1)) } qw(wfd rfd efd);
    my ($text, $eof) = read_to_eof($p->rfd(1), 20);
    ok($eof, 'the program ran in the worker and ended');
    my $seen = by_target($text);

    my ($in, $out, $err) = map { $seen->{ $slot1{$_} } || [] } qw(wfd rfd efd);
    is($in->[0], 0, 'descriptor 0 is the input pipe');
    is($out->[0], 1, 'descriptor 1 is the output pipe');
    ok(@$in == 2 && $in->[1] > 2, 'the input pipe stays open under its own number too')
        or diag("input pipe on @$in");
    ok(@$out == 2 && $out->[1] > 2, 'the output pipe stays open under its own number too')
        or diag("output pipe on @$out");
    ok(@$err == 1 && $err->[0] > 2, "the error pipe's write end stays open")
        or diag("error pipe on @$err");
    for my $end (sort keys %slot0) {
        ok(!$seen->{ $slot0{$end} }, "slot 0's $end pipe, inherited at the fork, is gone at the exec")
            or diag("descriptors @{ $seen->{ $slot0{$end} } }");
    }
    is_deeply([ $p->stop(1) ], [0, 0], 'the program exited with status 0');
};

$p->stop(0);
$p->_free;
done_testing;
