package TestUtil;

# What the tests of every area share: command lines for child perls and
# programs run to a bounded end, temporary files, calls and waits bounded
# in time, and the state of processes and descriptors as /proc shows it.
# Each helper is here once; the per-area modules (ChildPerl, PmapRun,
# ServiceTest, WorkerTest) build on these.

use strict;
use warnings;
use Cwd ();
use File::Temp ();
use POSIX ();
use Time::HiRes ();
use Exporter 'import';

our @EXPORT_OK = qw(absolute perl_cmd exec_after_shell run_to_end bounded_wait killed_by
                    tmpdir spew slurp with_stderr_to filled_pipe drain errno_text croaked_with
                    file_guard bounded poll_until
                    children children_of wait_gone fd_count fds open_fds_upto
                    nofile_limits status_kb rss_steady);

# ------------------------------------------------------------ programs

# A path made absolute against the current folder (it need not exist).
sub absolute { my ($p) = @_; $p =~ m{^/} ? $p : Cwd::getcwd() . "/$p" }

# A command line that runs perl with this process's module path, then
# @args (switches, a script, its arguments).
sub perl_cmd { return ($^X, (map { '-I' . absolute($_) } grep { !ref } @INC), @_) }

# In a forked child: replaces it by @cmd, run by /bin/sh after the shell
# code $shell (a limit, a redirection, a trap) when one is given; never
# returns.
sub exec_after_shell {
    my ($shell, @cmd) = @_;
    {
        no warnings 'exec';
        if (defined $shell) {
            exec '/bin/sh', '-c', "$shell && exec \"\$@\"", 'sh', @cmd;
        } else {
            exec @cmd;
        }
    }
    POSIX::_exit(127);
}

# run_to_end(\@cmd, stdin => PATH, stdout => PATH, stderr => PATH,
#            shell => CODE, dir => PATH, limit => SECONDS)
# Runs @cmd in a child, in dir when given, with the standard streams that
# are given on those files (the others are this process's), after the
# shell code when given.  Returns the wait status, or undef when it was
# still running after limit seconds (default 60) and was killed.
sub run_to_end {
    my ($cmd, %o) = @_;
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        chdir $o{dir} or POSIX::_exit(126) if defined $o{dir};
        open(STDIN, '<', $o{stdin}) or POSIX::_exit(126) if defined $o{stdin};
        open(STDOUT, '>', $o{stdout}) or POSIX::_exit(126) if defined $o{stdout};
        open(STDERR, '>', $o{stderr}) or POSIX::_exit(126) if defined $o{stderr};
        exec_after_shell($o{shell}, @$cmd);
    }
    return bounded_wait($pid, $o{limit} || 60);
}

# Waits for the child $pid at most $limit seconds; kills it and its own
# children (and returns undef) when it is still running then.
sub bounded_wait {
    my ($pid, $limit) = @_;
    my $end = Time::HiRes::time() + $limit;
    while (Time::HiRes::time() < $end) {
        my $r = waitpid($pid, POSIX::WNOHANG());
        return $? if $r == $pid;
        return undef if $r < 0;
        Time::HiRes::sleep(0.02);
    }
    kill 'KILL', $pid;
    kill 'KILL', children_of($pid);
    waitpid($pid, 0);
    return undef;
}

# True when the wait status $status says its process was ended by the
# signal $name ('INT', 'PIPE', ...).
sub killed_by {
    my ($status, $name) = @_;
    return defined $status && ($status & 127) == POSIX->can("SIG$name")->();
}

# --------------------------------------------------------------- files

# A folder of this test's own, removed at its end.
my $DIR;
sub tmpdir () { $DIR //= File::Temp::tempdir(CLEANUP => 1) }

# Writes $bytes to $name (in tmpdir unless it is a path); returns the path.
sub spew {
    my ($name, $bytes) = @_;
    my $path = $name =~ m{/} ? $name : tmpdir() . "/$name";
    open my $fh, '>:raw', $path or die "$path: $!";
    print $fh $bytes;
    close $fh or die "$path: $!";
    return $path;
}

# The bytes of a file; '' for one that cannot be read.
sub slurp {
    my ($path) = @_;
    open my $fh, '<:raw', $path or return '';
    local $/;
    my $s = <$fh>;
    return defined $s ? $s : '';
}

# Runs $code with descriptor 2 on $file, so that workers launched inside
# inherit it as their standard error; returns what $code returns.
sub with_stderr_to {
    my ($file, $code) = @_;
    open(my $saved, '>&', \*STDERR) or die "dup stderr: $!";
    open(STDERR, '>', $file) or die "redirect stderr: $!";
    my @r = eval { $code->() };
    my $err = $@;
    open(STDERR, '>&', $saved) or die "restore stderr: $!";
    die $err if $err;
    return @r;
}

# A pipe whose read end holds $data; its writer is closed when $eof.
sub filled_pipe {
    my ($data, $eof) = @_;
    pipe(my $r, my $w) or die "pipe: $!";
    binmode $_ for $r, $w;
    syswrite($w, $data) == length $data or die "syswrite: $!" if length $data;
    close $w if $eof;
    return ($r, $w);
}

# What is left in a pipe: its writer closed, its reader read to the end.
sub drain {
    my ($r, $w) = @_;
    close $w if $w;
    my ($all, $buf) = ('', '');
    $all .= $buf while sysread($r, $buf, 65536);
    return $all;
}

# ------------------------------------------------------------- messages

# The text of the error number $errno, as $! gives it.
sub errno_text { local $! = shift; return "$!" }

# An exception text as the module raises it: no newline of its own, so the
# interpreter's location suffix (the calling test's file and a line)
# follows.
sub croaked_with {
    my ($msg) = @_;
    my $file = (caller)[1];
    return qr/\A\Q$msg\E at \Q$file\E line \d+\.\n\z/;
}

# ------------------------------------------------------- bounded calls

# The alarm that guards a whole test file; bounded() starts it again after
# each call it bounds.
my $GUARD = 0;
sub file_guard { ($GUARD) = @_; alarm $GUARD }

# Runs $code under an alarm of $secs of its own, so that a call that never
# returns fails its case instead of hanging the file; then the file's
# guard runs again (none unless file_guard set one).  Returns the value of
# $code, or dies with what it died of.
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

# Calls $cond every 50 ms until it returns true or $secs pass; returns
# its last value.
sub poll_until {
    my ($secs, $cond) = @_;
    my $end = Time::HiRes::time() + $secs;
    for (;;) {
        my $r = $cond->();
        return $r if $r || Time::HiRes::time() > $end;
        Time::HiRes::sleep(0.05);
    }
}

# ---------------------------------------------------- processes and fds

# The children of process $pid with their state letters (Z: ended, not
# yet reaped).
sub _child_states {
    my ($pid) = @_;
    my %state;
    opendir(my $d, '/proc') or die "no /proc: $!";
    for my $p (grep { /^\d+\z/ } readdir $d) {
        open(my $fh, '<', "/proc/$p/stat") or next;
        my $st = <$fh>;
        next unless defined $st && $st =~ /\)\s+(\S)\s+(\d+)/;
        $state{$p} = $1 if $2 == $pid;
    }
    return %state;
}

# The children of this process, zombies included, in order.
sub children {
    my %state = _child_states($$);
    return sort { $a <=> $b } keys %state;
}

# The children of $pid that still run (zombies left out).
sub children_of {
    my %state = _child_states($_[0]);
    return grep { $state{$_} ne 'Z' } keys %state;
}

# True while $pid runs code: it exists and is no zombie.
sub running {
    my ($pid) = @_;
    open(my $fh, '<', "/proc/$pid/stat") or return 0;
    my $st = <$fh>;
    return defined $st && $st =~ /\)\s+[^Z]/;
}

# True when none of @pids runs any more within $limit seconds (zombies of
# other parents count as gone: they run no code).
sub wait_gone {
    my ($limit, @pids) = @_;
    return poll_until($limit, sub { !grep { running($_) } @pids }) ? 1 : 0;
}

# This process's open descriptors, in order (not the listing's own).
sub _fd_numbers {
    opendir(my $d, '/proc/self/fd') or die "no /proc/self/fd: $!";
    my $mine = fileno $d;
    return sort { $a <=> $b } grep { /^\d+\z/ && $_ != $mine } readdir $d;
}

sub fd_count { return scalar(my @fds = _fd_numbers()) }

# This process's open descriptors, each with what it is ("N=target").
sub fds {
    return join ' ', map { "$_=" . (readlink("/proc/self/fd/$_") // '?') }
        grep { -e "/proc/self/fd/$_" } _fd_numbers();
}

# The open descriptors among 0 .. $top, joined by commas, found without
# opening one (lstat of /proc/self/fd/N): for a process whose descriptor
# table may be full.
sub open_fds_upto {
    my ($top) = @_;
    return join ',', grep { lstat "/proc/self/fd/$_" } 0 .. $top;
}

# This process's open-file limits, soft and hard, as the kernel reports
# them; the empty list where it does not.
sub nofile_limits {
    open my $fh, '<', '/proc/self/limits' or return;
    while (<$fh>) { return ($1, $2) if /^Max open files\s+(\S+)\s+(\S+)/ }
    return;
}

# A figure in kB of /proc/PID/status (VmRSS, VmHWM, ...) of process $pid
# (this one by default); undef where there is none.
# Runs $cycle 100 times (warming the allocator and perl's caches), then
# $cycles times, and checks that VmRSS grew by at most 1 MiB meanwhile: a
# scalar or buffer left behind per call grows it by megabytes.  Under ASan
# or valgrind, which hold freed blocks back, the cycles run (a tenth as
# many: they check the paths themselves) and the figure is not checked.
sub rss_steady {
    my ($cycles, $cycle) = @_;
    local $Test::Builder::Level = $Test::Builder::Level + 1;
    my $checked = !$ENV{PROCPOOL_SANITIZED} && !$ENV{PROCPOOL_VALGRIND};
    $cycles = int($cycles / 50) || 1 unless $checked;
    $cycle->() for 1 .. 100;
    my $rss0 = status_kb('VmRSS');
    $cycle->() for 1 .. $cycles;
    my $rss1 = status_kb('VmRSS');
    SKIP: {
        Test::More::skip("VmRSS under ASan or valgrind ($rss0 -> $rss1 KiB)", 1) unless $checked;
        Test::More::cmp_ok($rss1 - $rss0, '<=', 1024,
            "$cycles cycles: VmRSS grew by at most 1024 KiB ($rss0 -> $rss1 KiB)");
    }
}

sub status_kb {
    my ($field, $pid) = @_;
    open my $fh, '<', '/proc/' . ($pid // 'self') . '/status' or return undef;
    while (<$fh>) { return $1 if /^\Q$field\E:\s+(\d+)/ }
    return undef;
}

1;
