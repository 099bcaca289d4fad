package ChildPerl;

# Runs a Perl program in a child process, for what can only be seen in a
# fresh interpreter: the bootstrap runs once per process, the open-file
# limit is a process attribute, taint mode is chosen when perl starts, and
# a crash must end a child, not the test.  The child gets the same library
# path as the test; its output is captured in files and the wait is
# bounded, so a child that hangs is killed and reported.

use strict;
use warnings;
use Config;
use File::Temp qw(tempfile);
use TestUtil qw(absolute perl_cmd run_to_end slurp);
use Exporter 'import';

our @EXPORT_OK = qw(run_perl shared_object);

my $TIMEOUT = 30;

# The module's shared object, as the loader would find it on @INC.
sub shared_object {
    my $rel = "auto/Brindlecove/ProcessPool/ProcessPool.$Config{dlext}";
    for my $dir (@INC) {
        next if ref $dir;
        my $path = absolute("$dir/$rel");
        return $path if -f $path;
    }
    return;
}

# run_perl(code => $perl, args => [...], switches => ['-T'],
#          shell => 'ulimit ...', timeout => $secs)
# switches go to perl before the script; shell, when given, is run by
# /bin/sh before exec'ing perl.  The child's standard input is /dev/null.
# Returns a hash ref: status (the wait status), out, err.
sub run_perl {
    my %o = @_;
    my ($sfh, $script) = tempfile('childperl-XXXXXX', TMPDIR => 1, SUFFIX => '.pl', UNLINK => 1);
    print {$sfh} $o{code};
    close $sfh or die "write $script: $!";
    my (undef, $out) = tempfile(TMPDIR => 1, UNLINK => 1);
    my (undef, $err) = tempfile(TMPDIR => 1, UNLINK => 1);
    my $limit = $o{timeout} || $TIMEOUT;

    my $status = run_to_end([ perl_cmd(@{ $o{switches} || [] }, $script, @{ $o{args} || [] }) ],
                            stdin => '/dev/null', stdout => $out, stderr => $err,
                            shell => $o{shell}, limit => $limit);
    if (!defined $status) {
        $status = 9;    # killed by SIGKILL
        open my $e, '>>', $err;
        print {$e} "\nChildPerl: killed after ${limit}s\n";
        close $e;
    }
    return { status => $status, out => slurp($out), err => slurp($err) };
}

1;
