# A service's workers end soon after the process that owns it is gone,
# however it went: by exec, by an exit that cleans up nothing while a
# program it started runs on in the background, or by a signal while the
# workers are busy with long requests.  A program the owner started holds
# none of the workers' pipes.
use strict;
use warnings;
use Test::More;
use POSIX ();
use Time::HiRes qw(time);
use lib 't/lib';
use TestUtil qw(perl_cmd bounded_wait tmpdir wait_gone poll_until);
use Brindlecove::ProcessPool::Workers ();

alarm 200;
my $dir = tmpdir();

# The owner: a service of two workers, then the end given by its
# argument.  It prints its workers' pids, the pipes of the service's pool,
# and the pid of the program that outlives it (its own after an exec).
my $owner = <<'PERL';
use strict;
use warnings;
use POSIX ();
use Time::HiRes ();
use Brindlecove::ProcessPool::Workers;
my ($end, $dir) = @ARGV;
$| = 1;
my $w = Brindlecove::ProcessPool::Workers->new(workers => 2, handler => sub {
    return $_[0] if $_[0] eq 'warm';
    open(my $f, '>', "$dir/busy.$$") or die "marker: $!";
    close $f;
    sleep 30;
});
$w->map(('warm') x 4);
my $pool = $w->{pool};
my @pipes = map { my $s = $_; map { readlink("/proc/self/fd/" . $pool->$_($s)) } qw(wfd rfd efd) } $pool->slots;
print "pids @{[ $w->pids ]}\npipes @pipes\n";
if ($end eq 'exec') {
    print "bg $$\nready\n";
    exec('sleep', '30') or POSIX::_exit(127);
}
if ($end eq 'background') {
    my $bg = fork // die "fork: $!";
    exec('sleep', '30') or POSIX::_exit(127) if !$bg;
    print "bg $bg\nready\n";
    POSIX::_exit(0);
}
if ($end eq 'system') {
    my $bg = `sleep 30 </dev/null >/dev/null 2>&1 & echo \$!`;
    chomp $bg;
    print "bg $bg\nready\n";
    POSIX::_exit(0);
}
# Busy workers: once one runs a long request, the owner ends as asked,
# from inside the wait for the replies.
my $limit = Time::HiRes::time() + 20;
$SIG{ALRM} = sub {
    my @busy = glob("$dir/busy.*");
    if (!@busy && Time::HiRes::time() < $limit) {
        Time::HiRes::ualarm(50_000);
        return;
    }
    print "busy ", scalar(@busy), "\nready\n";
    kill 'KILL', $$ if $end eq 'SIGKILL';
    POSIX::_exit(0);
};
$w->submit($_, sub { }) for 1 .. 4;
Time::HiRes::ualarm(50_000);
$w->wait;
PERL

# Runs the owner; returns its pid and what it printed up to "ready".
sub start_owner {
    my ($end) = @_;
    unlink glob("$dir/busy.*");
    pipe(my $r, my $wr) or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        open(STDOUT, '>&', $wr) or POSIX::_exit(126);
        exec(perl_cmd(), '-e', $owner, $end, $dir) or POSIX::_exit(127);
    }
    close $wr;
    my ($got, $deadline) = ('', time + 60);
    while ($got !~ /^ready$/m && time < $deadline) {
        vec(my $rin = '', fileno $r, 1) = 1;
        next unless select(my $rout = $rin, undef, undef, 0.5) > 0;
        sysread($r, $got, 4096, length $got) or last;
    }
    close $r;
    my %said = map { /^(\w+) ?(.*)\z/ ? ($1 => $2) : () } split /\n/, $got;
    return ($pid, \%said);
}

# Whether process $pid runs the program sleep by now.
sub running_sleep {
    my ($pid) = @_;
    open(my $fh, '<', "/proc/$pid/cmdline") or return 0;
    my $cmd = <$fh> // '';
    return $cmd =~ /^sleep\0/;
}

# The pipes among a process's descriptors.
sub pipes_of {
    my ($pid) = @_;
    opendir(my $d, "/proc/$pid/fd") or return;
    return grep { defined && /^pipe:/ } map { readlink("/proc/$pid/fd/$_") } readdir $d;
}

for my $case (
    [ 'execs a long-running program',                      'exec' ],
    [ 'starts one in the background and _exits',           'background' ],
    [ 'starts one with system("... &") and _exits',        'system' ],
) {
    my ($name, $end) = @$case;
    my ($pid, $said) = start_owner($end);
    my @pids = split ' ', $said->{pids} // '';
    my $bg = $said->{bg};
    is(scalar @pids, 2, "owner that $name: it had two workers");
    ok($bg && kill(0, $bg), "owner that $name: the program runs on");
    my %pool = map { $_ => 1 } split ' ', $said->{pipes} // '';
    # "ready" may come before the exec of the program: what a process holds
    # is looked at once it runs the program
    poll_until(10, sub { !$bg || running_sleep($bg) });
    my @held = grep { $pool{$_} } pipes_of($bg);
    is("@held", '', "owner that $name: the program holds no pipe of the workers");
    ok(@pids && wait_gone(5, @pids), "owner that $name: its workers end");
    kill 'KILL', grep { $_ } $bg, @pids;
    bounded_wait($pid, 10);
}

for my $case (
    [ 'is killed by SIGKILL', 'SIGKILL' ],
    [ 'ends by POSIX::_exit', '_exit' ],
) {
    my ($name, $end) = @$case;
    my ($pid, $said) = start_owner($end);
    my @pids = split ' ', $said->{pids} // '';
    ok(@pids == 2 && $said->{busy}, "owner that $name while its workers are busy: they were busy")
        or diag(explain($said));
    bounded_wait($pid, 10);
    my $t0 = time;
    ok(@pids && wait_gone(5, @pids), "owner that $name while its workers are busy: they end")
        or diag(sprintf 'still there after %.1f s', time - $t0);
    kill 'KILL', @pids;
}

# The workers' prctl number is the system's own, where syscall.ph knows it.
SKIP: {
    my $ph = `$^X -e 'print eval { require "syscall.ph"; SYS_prctl() } // ""' 2>/dev/null`;
    skip 'no syscall.ph with SYS_prctl', 1 unless $ph =~ /^\d+\z/;
    is(Brindlecove::ProcessPool::Workers::Worker::_sys_prctl(), $ph, "prctl is system call $ph");
}

done_testing;
