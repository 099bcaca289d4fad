use strict;
use warnings;
use Test::More;
use lib 't/lib';
use PpmapRun;
use TestUtil qw(tmpdir spew children_of wait_gone poll_until killed_by);
use Time::HiRes qw(time);

# ppmap ended by a signal it does not handle (its default action, or
# SIGKILL) while its workers are in the middle of long records: the
# workers end with it instead of running their blocks to the end.
skip_without_ppmap();

alarm 200;
my $dir = tmpdir();
my $input = spew('slow', join '', map { "r$_\n" } 1 .. 4);
# each record announces that it runs, then takes 8 seconds
my $code = qq{open my \$f, ">", "$dir/busy.\$\$"; close \$f; sleep 8; \$_};
sub busy { my @m = glob("$dir/busy.*"); return scalar @m }

for my $sig (qw(USR1 ALRM KILL)) {
    unlink glob("$dir/busy.*");
    my $child = ppmap_spawn(['-j', 2, '-e', $code], stdin_file => $input);
    poll_until(30, \&busy);
    my @workers = children_of($child->pid);
    ok(@workers == 2 && busy(), "$sig: two workers, one busy at least")
        or diag('workers: ' . scalar(@workers) . ', stderr ' . $child->err);
    kill $sig, $child->pid;
    my $status = $child->wait(20);
    ok(killed_by($status, $sig), "$sig: ppmap ended by SIG$sig")
        or diag('status ' . ($status // 'undef'));
    my $t0 = time;
    ok(@workers && wait_gone(3, @workers), "$sig: no worker left")
        or diag(sprintf 'workers still there after %.1f s', time - $t0);
    kill 'KILL', @workers;
}

done_testing;
