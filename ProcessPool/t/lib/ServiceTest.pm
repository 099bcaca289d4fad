package ServiceTest;

# What the tests of the worker service share: input fed to map_lines
# through a real pipe by a child process, map_lines into a string, and
# the check that the services of a test left nothing behind.

use strict;
use warnings;
use POSIX ();
use Test::More ();
use TestUtil qw(children fds);
use Exporter 'import';

our @EXPORT_OK = qw(pipe_from_child map_to_string nothing_left);

# A pipe whose write end a child process fills with $fill->($handle),
# then closes; returns the read end and the child's pid, for the caller
# to reap.
sub pipe_from_child {
    my ($fill) = @_;
    pipe(my $r, my $w) or die "pipe: $!";
    my $pid = fork // die "fork: $!";
    if (!$pid) {
        close $r;
        binmode $w;
        $fill->($w);
        close $w;
        POSIX::_exit(0);
    }
    close $w;
    return ($r, $pid);
}

# map_lines of $w from the handle $in into a string: the output, and in
# list context the stats too.
sub map_to_string {
    my ($w, $in, %opt) = @_;
    my $out = '';
    open my $ofh, '>', \$out or die "in-memory output: $!";
    my $st = $w->map_lines($in, $ofh, %opt);
    close $ofh;
    return wantarray ? ($out, $st) : $out;
}

# Checks that no child of this process is left, and that its descriptors
# are $fds0 again (as fds() gave them before the first service).
sub nothing_left {
    my ($fds0) = @_;
    local $Test::Builder::Level = $Test::Builder::Level + 1;
    Test::More::is(join(',', children()), '', 'no child left');
    Test::More::is(fds(), $fds0, 'no descriptor left');
}

1;
