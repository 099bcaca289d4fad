package PpmapRun;

# Runs script/ppmap as a separate program with the test's library path,
# every wait bounded: either to the end with files for its standard
# streams (ppmap_run), or as a child with pipes the test drives (ppmap_spawn).

use strict;
use warnings;
use IO::Handle;
use IO::Select;
use POSIX ();
use Test::More ();
use Time::HiRes qw(time);
use TestUtil qw(absolute perl_cmd exec_after_shell run_to_end bounded_wait tmpdir spew slurp);
use Exporter 'import';

our @EXPORT = qw(ppmap_run ppmap_piped ppmap_spawn skip_without_ppmap diag_run PMAP);

sub PMAP () { absolute('script/ppmap') }

# Skips the whole test file when it does not run where script/ppmap is.
sub skip_without_ppmap {
    Test::More::plan(skip_all => 'script/ppmap not found (run from the distribution directory)')
        unless -f PMAP;
}

# Shows how a ppmap_run ended, for a failed check.
sub diag_run {
    my ($r) = @_;
    Test::More::diag("rc $r->{rc}, sig " . ($r->{sig} // '-') . ", stderr: $r->{err}");
}

# ppmap_run(\@args, stdin => BYTES | stdin_file => PATH, stdout => PATH,
#          limit => SECONDS, shell => 'sh code run before exec')
# Returns { status (wait status), rc, sig, out, err, secs }.
sub ppmap_run {
    my ($args, %o) = @_;
    my $limit = $o{limit} || 60;
    my $out = $o{stdout} // tmpdir() . '/stdout';
    my $err = tmpdir() . '/stderr';
    my $t0 = time;
    my $status = run_to_end([ perl_cmd(PMAP, @$args) ],
                            stdin => $o{stdin_file} // spew('stdin', $o{stdin} // ''),
                            stdout => $out, stderr => $err, shell => $o{shell}, limit => $limit);
    my %r = (status => $status, secs => time - $t0, err => slurp($err),
             out => $o{stdout} ? '' : slurp($out));
    if (!defined $status) {
        $r{rc} = -1;
        $r{timeout} = 1;
        $r{err} .= "[killed after $limit s]";
    } else {
        $r{rc} = $status & 127 ? -1 : $status >> 8;
        $r{sig} = $status & 127;
    }
    return \%r;
}

# ppmap_piped(\@args, $bytes, limit => SECONDS): as ppmap_run, with
# standard input a pipe that a child of the test fills with $bytes and
# closes, so that ppmap itself reads the input (its workers read a
# regular file themselves).  Returns { status, rc, sig, out, err }.
sub ppmap_piped {
    my ($args, $bytes, %o) = @_;
    my $limit = $o{limit} || 60;
    my $child = ppmap_spawn($args);
    my $writer = fork;
    die "fork: $!" unless defined $writer;
    if ($writer == 0) {
        # the output is read meanwhile, so a large input can't block both
        $child->write($bytes);
        POSIX::_exit(0);
    }
    $child->close_in;
    $child->read_all($limit);
    my $status = $child->wait($limit);
    # it ends once ppmap has read everything or is gone (EPIPE)
    bounded_wait($writer, 10);
    my %r = (status => $status, out => $child->got, err => $child->err);
    if (!defined $status) {
        @r{qw(rc timeout)} = (-1, 1);
        $r{err} .= "[killed after $limit s]";
    } else {
        $r{rc} = $status & 127 ? -1 : $status >> 8;
        $r{sig} = $status & 127;
    }
    $child->close_out;
    return \%r;
}

# ppmap_spawn(\@args, stdin_file => PATH, shell => CODE) starts ppmap with
# pipes on its standard input (unless stdin_file) and output, standard
# error to a file; returns an object with methods write, close_in,
# read_until(qr//, seconds), read_all(seconds), wait(seconds), pid, err.
sub ppmap_spawn {
    my ($args, %o) = @_;
    my ($in_r, $in_w);
    if (defined $o{stdin_file}) {
        open($in_r, '<', $o{stdin_file}) or die "$o{stdin_file}: $!";
    } else {
        pipe($in_r, $in_w) or die "pipe: $!";
    }
    pipe(my $out_r, my $out_w) or die "pipe: $!";
    my $err = tmpdir() . '/stderr-spawn';
    my $pid = fork;
    die "fork: $!" unless defined $pid;
    if ($pid == 0) {
        close $in_w if $in_w;
        close $out_r;
        open STDIN, '<&', $in_r or POSIX::_exit(126);
        open STDOUT, '>&', $out_w or POSIX::_exit(126);
        open STDERR, '>', $err or POSIX::_exit(126);
        exec_after_shell($o{shell}, perl_cmd(PMAP, @$args));
    }
    close $in_r;
    close $out_w;
    $in_w->autoflush(1) if $in_w;
    return bless { pid => $pid, in => $in_w, out => $out_r, got => '', errfile => $err }, 'PpmapRun::Child';
}

package PpmapRun::Child;

use Time::HiRes qw(time);
use TestUtil qw(bounded_wait children_of slurp);

sub pid { $_[0]{pid} }
sub got { $_[0]{got} }
sub err { slurp($_[0]{errfile}) }

sub write {
    my ($s, $bytes) = @_;
    local $SIG{PIPE} = 'IGNORE';
    print { $s->{in} } $bytes or return 0;
    return 1;
}

sub close_in { my ($s) = @_; close $s->{in} if $s->{in}; delete $s->{in} }
sub close_out { my ($s) = @_; close $s->{out} if $s->{out}; delete $s->{out} }

# One read of standard output by the time $end: 1 when it gave bytes, 0
# at its end, undef when the time is up or the read failed.
sub _read_more {
    my ($s, $end) = @_;
    my $sel = IO::Select->new($s->{out});
    for (;;) {
        my $left = $end - time;
        return undef if $left <= 0;
        next unless $sel->can_read($left);
        my $n = sysread($s->{out}, $s->{got}, 65536, length $s->{got});
        next if !defined $n && $!{EINTR};
        return defined $n ? ($n ? 1 : 0) : undef;
    }
}

# Reads standard output until what was read matches $re or $limit
# seconds pass; returns true on a match.
sub read_until {
    my ($s, $re, $limit) = @_;
    my $end = time + $limit;
    while ($s->{got} !~ $re) {
        return 0 unless $s->_read_more($end);
    }
    return 1;
}

# Reads standard output to its end, at most $limit seconds.
sub read_all {
    my ($s, $limit) = @_;
    my $end = time + $limit;
    for (;;) {
        my $more = $s->_read_more($end);
        return 0 unless defined $more;
        return 1 unless $more;
    }
}

# The wait status, or undef after killing a ppmap that did not end within
# $limit seconds.
sub wait {
    my ($s, $limit) = @_;
    $s->close_in;
    return $s->{status} if exists $s->{status};
    return $s->{status} = bounded_wait($s->{pid}, $limit);
}

sub DESTROY {
    my ($s) = @_;
    return if exists $s->{status} || !$s->{pid};
    kill 'KILL', children_of($s->{pid}), $s->{pid};
    waitpid($s->{pid}, 0);
}

1;
