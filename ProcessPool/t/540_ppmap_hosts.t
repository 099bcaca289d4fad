use strict;
use warnings;
use Test::More;
use lib 't/lib';
use PpmapRun;
use TestUtil qw(absolute tmpdir spew slurp children_of file_guard);
use IO::Socket::INET ();
use POSIX ();
use Time::HiRes ();

# ppmap across hosts as its manual's ACROSS HOSTS section runs it: GNU
# parallel --pipepart cuts a file into parts and sends them over ssh to a
# ppmap on each host, the output kept in order by -k.  The hosts are a real
# sshd of this test's own on 127.0.0.1 (its own host key, a key made for
# the test as the only authorized one), under two names, and the local
# machine (the sshlogin ':').
my $MAIN = $$;
my $SSHD;     # the pid of the timeout that runs sshd, while it runs
my %RUNNING;  # the other children, while they run

skip_without_ppmap();
# It starts a login daemon (as root, it makes /run/sshd too): only when
# asked for, as the repository's test.sh and CI do, never in a CPAN
# install's make test.
plan skip_all => 'starts an sshd on 127.0.0.1: set EXTENDED_TESTING=1 to run it'
    unless $ENV{EXTENDED_TESTING};
plan skip_all => 'runs sshd, /proc and GNU parallel as on Linux only' unless $^O eq 'linux';
# The remote ppmaps would load a sanitized module without the sanitizer's
# runtime (ssh passes no LD_PRELOAD), and valgrind would trace sshd.
plan skip_all => 'not under ASan or valgrind (the remote ppmaps get no LD_PRELOAD)'
    if $ENV{PROCPOOL_SANITIZED} || $ENV{PROCPOOL_VALGRIND};

# A log for a skip reason: its first and last lines (sshd repeats itself).
sub first_and_last {
    my @l = grep { length } split /\n/, $_[0] // '';
    return join '; ', @l > 2 ? ($l[0], '...', $l[-1]) : @l;
}

# The programs it needs, found on PATH (sshd also in the sbin folders).
sub program {
    my ($name, @more) = @_;
    for my $d (split(/:/, $ENV{PATH} // ''), @more) {
        return "$d/$name" if length $d && $d =~ m{^/} && -f "$d/$name" && -x _;
    }
    return undef;
}
my %prog = (sshd => program('sshd', qw(/usr/sbin /usr/local/sbin /sbin)),
            map { $_ => program($_) } qw(ssh ssh-keygen parallel timeout));
if (my @missing = grep { !$prog{$_} } sort keys %prog) {
    plan skip_all => "needs @missing (Debian: openssh-server, openssh-client, parallel)";
}

my $dir = tmpdir();

# ------------------------------------------------ processes, all bounded

# Every process under the processes @_: their children, theirs, and so on.
sub descendants {
    my @all;
    my @queue = @_;
    while (defined(my $p = shift @queue)) {
        my @kids = children_of($p);
        push @all, @kids;
        push @queue, @kids;
    }
    return @all;
}

# Ends the child $pid and everything under it: TERM, up to $grace
# seconds for them to go, then KILL; reaps $pid.  Returns its wait status.
sub stop_tree {
    my ($pid, $grace) = @_;
    my @under = descendants($pid);
    kill 'TERM', $pid, @under;
    my $end = Time::HiRes::time() + $grace;
    while (Time::HiRes::time() < $end) {
        return $? if waitpid($pid, POSIX::WNOHANG()) == $pid;
        Time::HiRes::sleep(0.05);
    }
    kill 'KILL', $pid, descendants($pid), @under;
    waitpid($pid, 0);
    return $?;
}

# Runs @cmd with its output and errors on files, in its own child; waits
# at most $limit seconds, after which it and all it started are ended.
# Returns the wait status, or undef after a time-out.
sub run_bounded {
    my ($limit, $out, $err, @cmd) = @_;
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        open(STDIN, '<', '/dev/null') && open(STDOUT, '>', $out) && open(STDERR, '>', $err)
            or POSIX::_exit(126);
        { no warnings 'exec'; exec @cmd }
        POSIX::_exit(127);
    }
    $RUNNING{$pid} = 1;
    my $end = Time::HiRes::time() + $limit;
    while (Time::HiRes::time() < $end) {
        if (waitpid($pid, POSIX::WNOHANG()) == $pid) {
            delete $RUNNING{$pid};
            return $?;
        }
        Time::HiRes::sleep(0.02);
    }
    stop_tree($pid, 5);
    delete $RUNNING{$pid};
    return undef;
}

sub stop_sshd {
    return unless $SSHD && $$ == $MAIN;
    stop_tree($SSHD, 5);
    undef $SSHD;
}

# sshd and the rest go on every way out: the end, a die, plan skip_all, a
# signal, the file's time limit (and if this process is killed outright,
# the timeouts they run under end them).
END {
    local $?;    # the test's exit status, which waitpid would change
    if ($$ == $MAIN) {
        stop_tree($_, 5) for keys %RUNNING;
        stop_sshd();
    }
}
$SIG{$_} = sub { die "killed by SIG$_[0]\n" } for qw(INT TERM HUP);
$SIG{ALRM} = sub { die "540_ppmap_hosts: out of time\n" };
file_guard(300);

# ------------------------------------------------------------ the sshd

sub keygen {
    my ($file) = @_;
    my $st = run_bounded(30, "$dir/keygen.out", "$dir/keygen.err",
                         $prog{'ssh-keygen'}, '-q', '-t', 'ed25519', '-N', '', '-C', 'ppmap-test', '-f', $file);
    plan skip_all => "ssh-keygen failed: " . slurp("$dir/keygen.err") unless defined $st && $st == 0;
}
keygen("$dir/host_key");
keygen("$dir/user_key");
spew("$dir/authorized_keys", slurp("$dir/user_key.pub"));

# sshd as root separates privileges into an empty folder it expects.
if ($> == 0 && !-d '/run/sshd') {
    mkdir '/run/sshd', 0755 or diag("/run/sshd: $!");
}

my $user = getpwuid($<) // plan(skip_all => "no passwd entry for uid $<");
my $log = "$dir/sshd.log";

# A free port now (sshd binds it a moment later).
sub free_port {
    my $s = IO::Socket::INET->new(Listen => 1, LocalAddr => '127.0.0.1', LocalPort => 0, ReuseAddr => 1)
        or return undef;
    return $s->sockport;
}

# Starts sshd on $port; true when it is still running a moment later.
sub start_sshd {
    my ($port) = @_;
    spew("$dir/sshd_config", <<"EOF");
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
AllowUsers $user
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
UseDNS no
PrintMotd no
X11Forwarding no
AllowTcpForwarding no
MaxStartups 30
EOF
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        open(STDIN, '<', '/dev/null') && open(STDOUT, '>>', $log) && open(STDERR, '>>', $log)
            or POSIX::_exit(126);
        # at most 10 minutes, whatever becomes of this test
        { no warnings 'exec'; exec $prog{timeout}, '-k', '5', '600', $prog{sshd}, '-D', '-e', '-f', "$dir/sshd_config" }
        POSIX::_exit(127);
    }
    $SSHD = $pid;
    Time::HiRes::sleep(0.3);
    return 1 if waitpid($pid, POSIX::WNOHANG()) == 0;
    undef $SSHD;
    return 0;
}

my $port;
for (1 .. 3) {
    $port = free_port() // next;
    last if start_sshd($port);
    undef $port;
}
plan skip_all => "sshd does not start: " . first_and_last(slurp($log)) unless $port;

spew("$dir/ssh_config", <<"EOF");
Host pp-host-a pp-host-b
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  IdentityAgent none
  BatchMode yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  GlobalKnownHostsFile /dev/null
  LogLevel ERROR
  ConnectTimeout 5
  ControlMaster no
  ControlPath none
EOF
my @ssh = ($prog{ssh}, '-F', "$dir/ssh_config");

# A login has to work within 10 s.
my $logged_in;
my $until = Time::HiRes::time() + 10;
while (!$logged_in && Time::HiRes::time() < $until && $SSHD) {
    my $st = run_bounded(8, "$dir/login.out", "$dir/login.err", @ssh, 'pp-host-a', 'echo', 'in');
    $logged_in = defined $st && $st == 0 && slurp("$dir/login.out") eq "in\n";
    Time::HiRes::sleep(0.2) unless $logged_in;
}
unless ($logged_in) {
    my ($ssh_err, $sshd_err) = map { first_and_last(slurp($_)) } "$dir/login.err", $log;
    plan skip_all => "no ssh login to the test sshd within 10 s: $ssh_err"
        . (length $sshd_err ? " (sshd: $sshd_err)" : '');
}

# ----------------------------------------------------------- the runs

# The hosts: the sshd under two names, and this machine.
my @hosts = ('pp-host-a', 'pp-host-b', ':');
# The remote ppmaps find the module as the manual says: PERL5LIB
# exported here, copied by --env PERL5LIB; ppmap by its absolute path.
my $perl5lib = join ':', map { absolute($_) } grep { !ref && -d } @INC;
my $ppmap = PMAP;

# parallel --pipepart over @hosts, one ppmap at a time on each (-j1), on
# $file cut into $block parts, then @opts; the command is @cmd after
# this perl and ppmap.  Returns { rc, out, err, hosts => { host => parts } }.
sub across_hosts {
    my (%o) = @_;
    my $home = "$dir/home";    # parallel's ~/.parallel goes there
    mkdir $home;
    unlink "$dir/joblog";
    local $ENV{HOME} = $home;
    local $ENV{PERL5LIB} = $perl5lib;
    my $t0 = Time::HiRes::time();
    my $st = run_bounded(150, "$dir/par.out", "$dir/par.err",
        $prog{timeout}, '-k', '5', '120',
        $prog{parallel}, '--will-cite', '--pipepart', '-a', $o{file}, '-k', '--block', $o{block},
        '-j1', '--ssh', "@ssh", '-S', join(',', @hosts), '--env', 'PERL5LIB',
        '--joblog', "$dir/joblog", @{ $o{opts} || [] }, $^X, $ppmap, @{ $o{cmd} });
    my %r = (status => $st, out => slurp("$dir/par.out"), err => slurp("$dir/par.err"),
             secs => Time::HiRes::time() - $t0);
    $r{rc} = !defined $st ? 'time-out' : $st & 127 ? 'signal ' . ($st & 127) : $st >> 8;
    for (split /\n/, slurp("$dir/joblog")) {
        my @f = split /\t/;
        next if $f[0] eq 'Seq';
        my ($host) = grep { $f[1] eq $_ || $f[1] =~ /\Q$_\E\z/ } @hosts;
        $r{hosts}{ $host // $f[1] }++;
    }
    return \%r;
}

sub show {
    my ($r) = @_;
    diag("exit $r->{rc}, " . sprintf('%.1f s', $r->{secs}) . ', parts '
         . join(' ', map { "$_=$r->{hosts}{$_}" } sort keys %{ $r->{hosts} || {} })
         . ", stderr: $r->{err}");
}

# Records of any bytes but $sep (empty ones, CR, tabs, NUL or newline
# bytes, high bytes, long ones), from a fixed seed.
sub records {
    my ($n, $sep) = @_;
    my $x = 12345;
    my $rand = sub { $x = ($x * 1103515245 + 12345) % 2**31; ($x >> 8) % $_[0] };
    my @r;
    for my $i (1 .. $n) {
        my $len = $rand->(9) == 0 ? 0 : $rand->(10) == 0 ? 200 + $rand->(300) : $rand->(40);
        my $rec = join '', map { chr $rand->(256) } 1 .. $len;
        $rec =~ s/\Q$sep\E/-/g;
        $rec .= "\r" if $i % 97 == 0;
        push @r, $rec;
    }
    return @r;
}

my $n = 20_000;
my @recs = records($n, "\n");
my $lines = spew("$dir/lines.txt", join('', map { "$_\n" } @recs));
my $rev = join '', map { scalar(reverse $_) . "\n" } @recs;

# the parts go to every host, and more than once: -j1 and the number of
# parts as the joblog counts them
sub spread_ok {
    my ($r, $name) = @_;
    my $parts = 0;
    $parts += $_ for values %{ $r->{hosts} || {} };
    ok(!grep({ !$r->{hosts}{$_} } @hosts) && $parts >= 2 * @hosts,
       "$name: $parts parts, on every host") or show($r);
}

subtest 'the output is the input order over three hosts, byte for byte' => sub {
    my $alone = ppmap_run(['-t', 'rev'], stdin_file => $lines, limit => 60);
    ok($alone->{rc} == 0 && $alone->{out} eq $rev, 'ppmap alone maps the file') or diag_run($alone);

    my $r = across_hosts(file => $lines, block => '16k', cmd => ['-t', 'rev']);
    is($r->{rc}, 0, 'exit status 0') or show($r);
    ok($r->{out} eq $alone->{out}, "$n records, the same bytes as ppmap alone") or show($r);
    # (what the login's own shell start-up prints, the machine's and not
    # ours, is let be: a profile's pyenv rehash, say)
    unlike($r->{err}, qr/cite|citation|^Warning|^ppmap:|^parallel:/mi,
           'nothing on standard error from parallel, ssh or ppmap: no notice, no warning');
    spread_ok($r, '16k blocks');

    # one part per job slot, as --block -1 makes them: one per host
    $r = across_hosts(file => $lines, block => '-1', cmd => ['-t', 'rev']);
    ok($r->{rc} == 0 && $r->{out} eq $rev, '--block -1: the same output') or show($r);
    is_deeply($r->{hosts}, { map { $_ => 1 } @hosts }, '--block -1: one part on each host') or show($r);
};

subtest 'an expression quoted by -q; a last record without its newline' => sub {
    # the last record is long and has no newline: it must come out last,
    # without one
    my $file = spew("$dir/open.txt", join('', map { "$_\n" } @recs) . ('tail' x 300));
    my @all = (@recs, 'tail' x 300);
    my $expr = q{length($_) . " '" . scalar(reverse $_) . "' \"$_\""};
    my $want = join("\n", map { length($_) . " '" . reverse($_) . "' \"$_\"" } @all);

    my $alone = ppmap_run(['-e', $expr], stdin_file => $file, limit => 60);
    ok($alone->{rc} == 0 && $alone->{out} eq $want, 'ppmap alone') or diag_run($alone);
    my $r = across_hosts(file => $file, block => '24k', opts => ['-q'], cmd => ['-e', $expr]);
    is($r->{rc}, 0, 'exit status 0') or show($r);
    ok($r->{out} eq $want, 'the same bytes, the last record without newline') or show($r);
    spread_ok($r, '24k blocks');
};

subtest 'NUL records: --recend \0 with ppmap -0' => sub {
    # records holding newlines: a part cut at a newline splits a record
    my @nul = map { $_ % 5 ? "$recs[$_]\n$_" : $recs[$_] } 0 .. 7999;
    s/\0/./g for @nul;
    my $file = spew("$dir/nul.bin", join('', map { "$_\0" } @nul));
    my $want = join '', map { scalar(reverse $_) . "\0" } @nul;
    my $r = across_hosts(file => $file, block => '16k', opts => ['--recend', '\0'], cmd => ['-0', '-t', 'rev']);
    is($r->{rc}, 0, 'exit status 0') or show($r);
    ok($r->{out} eq $want, 'every record whole, in order') or show($r);
    spread_ok($r, '16k blocks');
};

subtest 'failed records: parallel exits non-zero, the others come out' => sub {
    my @bad = (2_000, 15_000);    # record numbers, in two different parts
    my @in = @recs;
    $in[$_ - 1] = "FAIL $_" for @bad;
    my $file = spew("$dir/bad.txt", join('', map { "$_\n" } @in));
    my $expr = q{die "bad record\n" if /^FAIL/; scalar reverse $_};
    my %failed = map { $_ - 1 => 1 } @bad;
    my $want = join '', map { scalar(reverse $in[$_]) . "\n" } grep { !$failed{$_} } 0 .. $#in;

    my $r = across_hosts(file => $file, block => '16k', opts => ['-q'], cmd => ['-e', $expr]);
    is($r->{rc}, 2, 'exit status: the number of parts that failed') or show($r);
    ok($r->{out} eq $want, 'every other record, in order') or show($r);
    my @n = $r->{err} =~ /^ppmap: record (\d+): failed: bad record$/mg;
    ok(@n == 2 && $n[1] < 15_000, 'each failure reported, numbered within its part') or show($r);

    # --halt soon,fail=1: no part starts after the failure, the running
    # ones end and come out, in order, with the failing ppmap's messages
    my $prefix = sub {
        my ($out) = @_;
        return length $out < length $want && substr($want, 0, length $out) eq $out
            && ($out eq '' || $out =~ /\n\z/);
    };
    $r = across_hosts(file => $file, block => '16k', opts => ['-q', '--halt', 'soon,fail=1'],
                      cmd => ['-e', $expr]);
    is($r->{rc}, 1, '--halt soon,fail=1: the status of the ppmap that failed') or show($r);
    ok($prefix->($r->{out}) && length $r->{out} > 0,
       'the output stops after the parts that ran, in order') or show($r);
    like($r->{err}, qr/^ppmap: record \d+: failed: bad record$/m, 'the failure reported');

    # --halt now,fail=1 ends at once: under -k only the parts before the
    # first one unfinished come out (maybe none)
    $r = across_hosts(file => $file, block => '16k', opts => ['-q', '--halt', 'now,fail=1'],
                      cmd => ['-e', $expr]);
    is($r->{rc}, 1, '--halt now,fail=1: the status of the ppmap that failed') or show($r);
    ok($prefix->($r->{out}), 'whatever came out is the beginning, in order') or show($r);
};

stop_sshd();
ok(!IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Timeout => 5),
   'sshd stopped: its port is closed');

done_testing;
